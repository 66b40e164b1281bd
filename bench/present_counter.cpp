// Preloaded into the launcher by idle_bench (LD_PRELOAD): counts the frames
// the launcher presents, in an 8-byte counter shared through the file that
// IDLE_BENCH_FRAMES names, and passes each present on to SDL. Counting
// from outside leaves the launcher's own loop exactly as it ships.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

struct SDL_Renderer;

namespace {

using Counter = std::atomic<std::uint64_t>;
static_assert(sizeof(Counter) == 8 && Counter::is_always_lock_free);

Counter* SharedCounter() {
  static Counter* const counter = []() -> Counter* {
    const char* path = std::getenv("IDLE_BENCH_FRAMES");
    if (!path) return nullptr;
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void* p = ::mmap(nullptr, sizeof(Counter), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<Counter*>(p);
  }();
  return counter;
}

using PresentFn = void (*)(SDL_Renderer*);

}  // namespace

extern "C" __attribute__((visibility("default"))) void SDL_RenderPresent(SDL_Renderer* renderer) {
  static const PresentFn real = reinterpret_cast<PresentFn>(::dlsym(RTLD_NEXT, "SDL_RenderPresent"));
  if (Counter* c = SharedCounter()) c->fetch_add(1, std::memory_order_relaxed);
  if (real) real(renderer);
}

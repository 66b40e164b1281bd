// One GET through the launcher's HTTP request, for runs inside a network
// namespace: prints "status N after M ms".
#include <chrono>
#include <cstdio>

#include "http.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: http-probe URL\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const corvane::HttpResponse r = corvane::HttpSend({"GET", argv[1], {}, ""});
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::printf("status %d after %lld ms\n", r.status, static_cast<long long>(ms));
  return 0;
}

# Project-wide compile options, applied through one interface target so that
# every library and program is built the same way.
add_library(corvane_options INTERFACE)
target_compile_options(corvane_options INTERFACE -Wall -Wextra)
if(CORVANE_WERROR)
  target_compile_options(corvane_options INTERFACE -Werror)
endif()
if(CORVANE_SANITIZE)
  target_compile_options(corvane_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                   -fno-sanitize-recover=undefined)
  target_link_options(corvane_options INTERFACE -fsanitize=address,undefined)
endif()
if(CORVANE_TSAN)
  # Boost.Asio (under the WebSockets and the test services) uses
  # std::atomic_thread_fence, which g++ reports at every use under
  # ThreadSanitizer; the warning is about the sanitizer's coverage, not our code.
  target_compile_options(corvane_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(corvane_options INTERFACE -fsanitize=thread)
endif()

// libminiupnpc reads the HTTP headers of a gateway's answer with strtol on a
// buffer it does not terminate; strtol stops at the line's end, but the
// string checks of AddressSanitizer read on. Reports from inside that library
// are left to it; everything of ours is still checked.
extern "C" const char* __asan_default_options() {
  return "suppressions=" CORVANE_MINIUPNPC_ASAN_SUPPRESSIONS;
}

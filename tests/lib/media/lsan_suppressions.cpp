// libx265 keeps some of its encoder's allocations past x265_encoder_close;
// the leak checker is told so that it reports only what this project leaks.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}

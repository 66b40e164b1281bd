// GStreamer, GLib and the codecs behind them keep their type registrations,
// plugin registry and thread pools for the life of the process; the leak
// checker is told so that it reports only what this project leaks.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libgstreamer-1.0.so\n"
         "leak:libgst\n"
         "leak:libnice.so\n"
         "leak:libx264.so\n"
         "leak:libx265.so\n"
         "leak:libopus.so\n"
         "leak:libsrtp2.so\n";
}

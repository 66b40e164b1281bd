/*
 * Loads and stores a 32-byte key, hex-encoded, in the Secret Service through libsecret, under one
 * string attribute naming its scope. Each call runs its asynchronous request on a private main
 * context through ScopedCall. The completion callback fills the result fields and sets done, and a
 * timer cancels the request at the deadline.
 */
#include "secret_keyring.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <string_view>

#include "platform/files.h"
#include "platform/hex.h"
#include "platform/secret_vault.h"
#include "platform/secure_wipe.h"

namespace platform::keyring {

namespace {

const SecretSchema* key_schema() {
  // Built once on first use; being static, the schema stays alive for every call.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.corvane.DataProtectionKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"scope", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// One request on a private main context, abandoned at its deadline: the
// Secret Service may wait on a prompt nobody answers, and that must not hold
// up the launcher.
class ScopedCall {
 public:
  // Pushing the context as thread default makes the async request dispatch its callback there
  // rather than on the global context.
  ScopedCall() : ctx_(g_main_context_new()), cancel_(g_cancellable_new()) { g_main_context_push_thread_default(ctx_); }
  ScopedCall(const ScopedCall&) = delete;
  ScopedCall& operator=(const ScopedCall&) = delete;
  ~ScopedCall() {
    if (error) g_error_free(error);
    g_main_context_pop_thread_default(ctx_);
    g_object_unref(cancel_);
    g_main_context_unref(ctx_);
  }

  GCancellable* cancellable() { return cancel_; }

  // Runs the context until the request completes; a cancelled request still
  // completes (with an error), so this ends shortly after the deadline.
  void wait(int timeout_ms) {
    GSource* timer = g_timeout_source_new(static_cast<guint>(timeout_ms));
    g_source_set_callback(
        timer,
        [](gpointer c) -> gboolean {
          g_cancellable_cancel(static_cast<GCancellable*>(c));
          return G_SOURCE_REMOVE;
        },
        cancel_, nullptr);
    g_source_attach(timer, ctx_);
    while (!done) g_main_context_iteration(ctx_, TRUE);
    // Removes the timer if the request finished before it fired.
    g_source_destroy(timer);
    g_source_unref(timer);
  }

  bool done = false;
  GError* error = nullptr;
  gchar* value = nullptr;
  gboolean stored = FALSE;

 private:
  GMainContext* ctx_;
  GCancellable* cancel_;
};

}  // namespace

bool session_bus_present() {
  // A set bus address counts as present; otherwise the per-user bus socket under the runtime
  // directory must exist.
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  return run && *run && path_exists(std::string(run) + "/bus");
}

Lookup load_key(const std::string& scope, int timeout_ms, std::array<std::uint8_t, 32>& key) {
  ScopedCall call;
  secret_password_lookup(
      key_schema(), call.cancellable(),
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<ScopedCall*>(data);
        c->value = secret_password_lookup_finish(result, &c->error);
        c->done = true;
      },
      &call, "scope", scope.c_str(), nullptr);
  call.wait(timeout_ms);
  // Any error, including cancellation at the deadline, means unavailable; no error and no value
  // means nothing is stored for this scope.
  if (call.error) return Lookup::kUnavailable;
  if (!call.value) return Lookup::kMissing;

  const bool ok = hex_decode_exact(call.value, key);
  secret_password_free(call.value);  // wipes the copy
  // A malformed value leaves no partial key behind.
  if (!ok) secure_wipe(key);
  return ok ? Lookup::kFound : Lookup::kUnavailable;
}

bool store_key(const std::string& scope, int timeout_ms, const std::array<std::uint8_t, 32>& key) {
  char hex[65];
  hex_encode_to(key, hex);
  // 32 bytes encode to 64 hex digits, plus the terminator.
  hex[64] = '\0';

  ScopedCall call;
  secret_password_store(
      key_schema(), SECRET_COLLECTION_DEFAULT, "CORVANE data protection key", hex, call.cancellable(),
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<ScopedCall*>(data);
        c->stored = secret_password_store_finish(result, &c->error);
        c->done = true;
      },
      &call, "scope", scope.c_str(), nullptr);
  secure_wipe(hex, sizeof(hex));
  call.wait(timeout_ms);
  return !call.error && call.stored;
}

}  // namespace platform::keyring

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "platform/credstore/credstore.h"

namespace deck::platform::credstore {

namespace {

// A Secret Service that does not answer (a locked keyring waiting on a prompt,
// a bus that accepts but never replies) must not stall the caller.
constexpr std::chrono::seconds kCallLimit{5};
constexpr const char* kEnd = nullptr;  // varargs terminator of the libsecret calls

// libsecret keeps process-wide state; one call at a time keeps it simple.
std::mutex g_mu;
// The bus address whose Secret Service timed out once: later calls fail at
// once instead of waiting again, until the address changes.
std::string g_dead_bus;

const SecretSchema* Schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "io.kavra_deck.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Cancels the call's GCancellable when the limit passes first.
class Watchdog {
 public:
  explicit Watchdog(GCancellable* cancellable)
      : thread_([this, cancellable] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, kCallLimit, [this] { return done_; })) {
            fired_ = true;
            g_cancellable_cancel(cancellable);
          }
        }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() { Stop(); }

  // Returns whether the limit passed.
  bool Stop() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

// One bounded libsecret call: owns the cancellable, the watchdog and the GError.
class Call {
 public:
  Call() : cancellable_(g_cancellable_new()), watchdog_(cancellable_) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() {
    watchdog_.Stop();
    if (error_ != nullptr) g_error_free(error_);
    g_object_unref(cancellable_);
  }

  GCancellable* cancellable() { return cancellable_; }
  GError** error() { return &error_; }

  // Turns the outcome into an error; call once the libsecret call returned.
  std::optional<Error> Failure(std::string_view op, std::string_view target, const std::string& bus) {
    const bool timed_out = watchdog_.Stop();
    if (timed_out) {
      g_dead_bus = bus;
      return Error(Sprintf("credstore: unavailable: %s %q: secret service did not answer within %v", op, target,
                           std::chrono::duration_cast<std::chrono::nanoseconds>(kCallLimit)),
                   ErrUnavailable());
    }
    if (error_ == nullptr) return std::nullopt;
    std::string text = error_->message != nullptr ? error_->message : "unknown error";
    if (error_->domain == G_DBUS_ERROR || error_->domain == G_IO_ERROR) {
      return Error(Sprintf("credstore: unavailable: %s %q: %s", op, target, text), ErrUnavailable());
    }
    return Error(Sprintf("credstore: %s %q: %s", op, target, text));
  }

 private:
  GCancellable* cancellable_;
  GError* error_ = nullptr;
  Watchdog watchdog_;
};

// The session bus address, or the reason not to call into libsecret at all.
// Callers hold g_mu.
Result<std::string> Bus() {
  auto addr = Getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!addr || TrimSpace(*addr).empty()) {
    return Fail(Error("credstore: unavailable: no session bus", ErrUnavailable()));
  }
  if (*addr == g_dead_bus) {
    return Fail(Error("credstore: unavailable: secret service timed out before", ErrUnavailable()));
  }
  return *addr;
}

}  // namespace

const Error& ErrUnavailable() {
  static const Error& err = *new Error("credstore: unavailable");
  return err;
}

const Error& ErrNotFound() {
  static const Error& err = *new Error("credstore: element not found");
  return err;
}

std::string TargetName(std::string_view name) {
  std::string t(kServiceName);
  t += ':';
  t += name;
  return t;
}

bool HaveSessionBus() {
  auto addr = Getenv("DBUS_SESSION_BUS_ADDRESS");
  return addr && !TrimSpace(*addr).empty();
}

Result<void> SetTarget(std::string_view target, std::string_view user, std::string_view secret) {
  if (secret.size() > kMaxSecretBytes) {
    return Fail(Errorf("credstore: write %q: secret of %d bytes is longer than %d bytes", target, secret.size(),
                       kMaxSecretBytes));
  }
  std::lock_guard lock(g_mu);
  auto bus = Bus();
  if (!bus) return Fail(bus.error());
  const std::string t(target), u(user);
  SecretValue* value =
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream");
  Call call;
  gboolean ok = secret_password_store_binary_sync(Schema(), SECRET_COLLECTION_DEFAULT, t.c_str(), value,
                                                  call.cancellable(), call.error(), "target", t.c_str(),
                                                  "user", u.c_str(), kEnd);
  secret_value_unref(value);
  if (auto err = call.Failure("write", target, *bus)) return Fail(*err);
  if (!ok) return Fail(Errorf("credstore: write %q: refused", target));
  return {};
}

Result<std::string> GetTarget(std::string_view target) {
  std::lock_guard lock(g_mu);
  auto bus = Bus();
  if (!bus) return Fail(bus.error());
  const std::string t(target);
  Call call;
  SecretValue* value =
      secret_password_lookup_binary_sync(Schema(), call.cancellable(), call.error(), "target", t.c_str(), kEnd);
  auto err = call.Failure("read", target, *bus);
  if (err || value == nullptr) {
    if (value != nullptr) secret_value_unref(value);
    if (err) return Fail(*err);
    return Fail(Error(Sprintf("credstore: read %q: element not found", target), ErrNotFound()));
  }
  gsize len = 0;
  const gchar* bytes = secret_value_get(value, &len);
  std::string out(bytes != nullptr ? bytes : "", bytes != nullptr ? len : 0);
  secret_value_unref(value);
  return out;
}

Result<void> DeleteTarget(std::string_view target) {
  std::lock_guard lock(g_mu);
  auto bus = Bus();
  if (!bus) return Fail(bus.error());
  const std::string t(target);
  Call call;
  gboolean removed = secret_password_clear_sync(Schema(), call.cancellable(), call.error(), "target", t.c_str(), kEnd);
  if (auto err = call.Failure("delete", target, *bus)) return Fail(*err);
  if (!removed) return Fail(Error(Sprintf("credstore: delete %q: element not found", target), ErrNotFound()));
  return {};
}

Result<void> Set(std::string_view name, std::string_view secret) { return SetTarget(TargetName(name), name, secret); }

Result<std::string> Get(std::string_view name) { return GetTarget(TargetName(name)); }

Result<void> Delete(std::string_view name) { return DeleteTarget(TargetName(name)); }

}  // namespace deck::platform::credstore

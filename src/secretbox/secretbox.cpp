#include "secretbox/secretbox.h"

#include "base/encoding.h"
#include "platform/dpapi/dpapi.h"

namespace deck::secretbox {

namespace {

Result<std::string> Protect(std::string_view plaintext) { return platform::dpapi::Protect(plaintext); }

Result<std::string> Unprotect(std::string_view blob) { return platform::dpapi::Unprotect(blob); }

}  // namespace

const Error& ErrNotSealed() {
  static const Error& err = *new Error("secretbox: value is not sealed");
  return err;
}

bool IsSealed(std::string_view text) { return text.size() >= kPrefix.size() && text.starts_with(kPrefix); }

Result<std::string> Seal(std::string_view plaintext) {
  auto blob = Protect(plaintext);
  if (!blob) return Fail(blob.error());
  std::string out(kPrefix);
  out += StdEncoding.Encode(*blob);
  return out;
}

Result<std::string> Open(std::string_view text) {
  if (!IsSealed(text)) return Fail(ErrNotSealed());
  auto blob = StdEncoding.Decode(text.substr(kPrefix.size()));
  if (!blob) return Fail(blob.error());
  return Unprotect(*blob);
}

}  // namespace deck::secretbox

#include "keyringref/keyringref.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/fmt.h"
#include "datadir/datadir.h"
#include "platform/credstore/credstore.h"
#include "secretbox/secretbox.h"

namespace deck::keyringref {

namespace {

constexpr std::string_view kProbeName = "__probe__";
constexpr std::string_view kSuffix = ".secret";

bool NeedsEscape(char c) { return c == '/' || c == '\\' || c == '%' || c == '\0'; }

std::string FileName(std::string_view name) {
  bool plain = name.empty() || name.front() != '%';
  for (char c : name) {
    if (c != '%' && NeedsEscape(c)) plain = false;
  }
  std::string out;
  if (plain) {
    out = name;
  } else {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.push_back('%');
    for (char c : name) {
      if (NeedsEscape(c)) {
        const auto b = static_cast<unsigned char>(c);
        out.push_back('%');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      } else {
        out.push_back(c);
      }
    }
  }
  out += kSuffix;
  return out;
}

}  // namespace

Ring SystemRing() {
  Ring ring;
  ring.set = [](std::string_view name, std::string_view value) { return platform::credstore::Set(name, value); };
  ring.get = [](std::string_view name) { return platform::credstore::Get(name); };
  ring.del = [](std::string_view name) { return platform::credstore::Delete(name); };
  return ring;
}

std::unique_ptr<Store> Open(std::string fallback, Ring ring) {
  if (MkdirAll(fallback, 0700)) ::chmod(fallback.c_str(), 0700);
  std::unique_ptr<Store> store(new Store(std::move(fallback), std::move(ring)));
  if (store->ring_.set(kProbeName, "1")) {
    (void)store->ring_.del(kProbeName);
  } else {
    store->use_ring_ = false;
  }
  return store;
}

std::unique_ptr<Store> Open(std::string fallback) { return Open(std::move(fallback), SystemRing()); }

Store& AppKeyring() {
  static const std::unique_ptr<Store> store =
      Open(datadir::AppDataBaseDir() + "/" + std::string(kFallbackFolder));
  return *store;
}

std::string Store::File(std::string_view name) const { return fallback_ + "/" + FileName(name); }

bool Store::UsesRing() const {
  std::lock_guard lock(mu_);
  return use_ring_;
}

// Written under a temporary name and renamed into place, so a crash never
// leaves half a secret behind.
Result<void> Store::WriteFile(std::string_view name, std::string_view content) const {
  const std::string path = File(name);
  auto fail = [&](std::string_view step, int code) {
    return Fail(ErrnoError(Sprintf("keyringref: %s %q", step, path), code));
  };
  if (MkdirAll(fallback_, 0700)) ::chmod(fallback_.c_str(), 0700);
  std::string tmp = fallback_ + "/.keyring.tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return fail("write", errno);
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      int code = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail("write", code);
    }
    done += static_cast<std::size_t>(w);
  }
  const int synced = ::fsync(fd) == 0 ? 0 : errno;
  const int closed = ::close(fd) == 0 ? 0 : errno;
  if (synced != 0 || closed != 0) {
    ::unlink(tmp.c_str());
    return fail("write", synced != 0 ? synced : closed);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    return fail("write", code);
  }
  return {};
}

Result<void> Store::Set(std::string_view name, std::string_view value) {
  std::lock_guard lock(mu_);
  const std::string path = File(name);
  if (use_ring_ && ring_.set(name, value)) {
    ::unlink(path.c_str());
    return {};
  }
  auto sealed = secretbox::Seal(value);
  if (!sealed) return Fail(sealed.error());
  auto written = WriteFile(name, *sealed);
  if (!written) return written;
  // A copy left in the credential store would shadow the file on the next read.
  if (use_ring_) (void)ring_.del(name);
  return {};
}

Result<std::string> Store::Get(std::string_view name) {
  std::lock_guard lock(mu_);
  if (use_ring_) {
    if (auto value = ring_.get(name)) return std::move(*value);
  }
  auto content = ReadFile(File(name));
  if (!content) return Fail(Errorf("keyringref: %w", content.error()));
  if (!secretbox::IsSealed(*content)) return std::move(*content);
  auto plain = secretbox::Open(*content);
  if (!plain) return Fail(Errorf("keyringref: %w", plain.error()));
  return std::move(*plain);
}

Result<void> Store::Delete(std::string_view name) {
  std::lock_guard lock(mu_);
  if (use_ring_) (void)ring_.del(name);
  ::unlink(File(name).c_str());
  return {};
}

}  // namespace deck::keyringref

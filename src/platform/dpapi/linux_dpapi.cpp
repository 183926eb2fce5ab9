#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "platform/credstore/credstore.h"
#include "platform/dpapi/dpapi.h"

namespace deck::platform::dpapi {

namespace {

// Blob: magic "KDP", format version, key id, nonce, ciphertext, GCM tag. The
// first twelve bytes are authenticated as associated data, so neither the
// version nor the key id can be changed unnoticed.
constexpr std::string_view kMagic = "KDP";
constexpr char kVersion = 1;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kAadBytes = kMagic.size() + 1 + kKeyIdBytes;
constexpr std::size_t kOverhead = kAadBytes + kNonceBytes + kTagBytes;
// Well below INT_MAX, which bounds one OpenSSL update.
constexpr std::size_t kMaxData = std::size_t{1} << 30;

constexpr std::string_view kKeyFolder = "kavra-deck-keys";
constexpr std::string_view kKeyFile = "master.key";
// The Secret Service entry holding the key (standard base64 of the 32 bytes).
constexpr std::string_view kRingTarget = "kavra-deck-keys:master-key";
constexpr std::string_view kRingUser = "master-key";

// Serialises key creation inside this process, so threads never race to
// store two different keys.
std::mutex g_key_mu;

struct Key {
  std::string bytes;
  std::string id;

  Key() = default;
  explicit Key(std::string b) : bytes(std::move(b)) {
    const std::string tagged = std::string("kavra-deck key id") + '\0' + bytes;
    id = DigestBytes(Sha256(tagged)).substr(0, kKeyIdBytes);
  }
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  ~Key() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U(std::string& s, std::size_t at) { return reinterpret_cast<unsigned char*>(s.data() + at); }

Result<std::string> Encrypt(const Key& key, std::string_view data) {
  auto nonce = RandomBytes(kNonceBytes);
  if (!nonce) return Fail(Errorf("dpapi: protect: nonce: %w", nonce.error()));
  std::string out;
  out.reserve(kOverhead + data.size());
  out.append(kMagic);
  out.push_back(kVersion);
  out.append(key.id);
  out.append(*nonce);
  const std::size_t body = out.size();
  out.resize(body + data.size() + kTagBytes);

  Ctx ctx(EVP_CIPHER_CTX_new());
  int n = 0, tail = 0;
  const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
                  EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(key.bytes), U(*nonce)) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), nullptr, &n, U(out), kAadBytes) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), U(out, body), &n, U(data), static_cast<int>(data.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx.get(), U(out, body + static_cast<std::size_t>(n)), &tail) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, U(out, body + data.size())) == 1;
  if (!ok) return Fail("dpapi: protect: cipher failed");
  return out;
}

// Empty when the tag does not verify.
std::optional<std::string> Decrypt(const Key& key, std::string_view blob) {
  const std::string_view aad = blob.substr(0, kAadBytes);
  const std::string_view nonce = blob.substr(kAadBytes, kNonceBytes);
  const std::string_view sealed = blob.substr(kAadBytes + kNonceBytes, blob.size() - kOverhead);
  std::string tag(blob.substr(blob.size() - kTagBytes));
  std::string out(sealed.size(), '\0');

  Ctx ctx(EVP_CIPHER_CTX_new());
  int n = 0, tail = 0;
  const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
                  EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key.bytes), U(nonce)) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), nullptr, &n, U(aad), static_cast<int>(aad.size())) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), U(out, 0), &n, U(sealed), static_cast<int>(sealed.size())) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), U(out, static_cast<std::size_t>(n)), &tail) == 1;
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

Result<std::string> KeyPath() {
  auto dir = KeyDir();
  if (!dir) return Fail(dir.error());
  return *dir + "/" + std::string(kKeyFile);
}

// The key file's key; nullopt when there is no file yet.
Result<std::optional<Key>> ReadKeyFile(const std::string& path) {
  auto content = ReadFile(path);
  if (!content) {
    if (Is(content.error(), ErrNotExist())) return std::optional<Key>();
    return Fail(Errorf("dpapi: master key: %w", content.error()));
  }
  if (content->size() != kKeyBytes) {
    OPENSSL_cleanse(content->data(), content->size());
    // Never replaced: blobs sealed under whatever it held would be lost.
    return Fail(Errorf("dpapi: master key: %q holds %d bytes, not %d", path, content->size(), kKeyBytes));
  }
  std::optional<Key> key(Key(std::move(*content)));
  return key;
}

// Writes `key` as the key file unless another writer got there first, and
// returns the key the file holds afterwards. The file appears complete or not
// at all: it is written under a private name and then hard-linked into place.
Result<Key> CreateKeyFile(const std::string& path, const Key& key) {
  auto dir = KeyDir();
  if (!dir) return Fail(dir.error());
  if (auto made = MkdirAll(*dir, 0700); !made) return Fail(Errorf("dpapi: master key: %w", made.error()));
  if (::chmod(dir->c_str(), 0700) != 0) {
    return Fail(Errorf("dpapi: master key: %w", ErrnoError(Sprintf("chmod %q", *dir), errno)));
  }
  std::string tmp = *dir + "/.master.key.XXXXXX";
  int fd = ::mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return Fail(Errorf("dpapi: master key: %w", ErrnoError(Sprintf("create in %q", *dir), errno)));
  auto fail = [&](std::string_view step, int code) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Errorf("dpapi: master key: %w", ErrnoError(Sprintf("%s %q", step, path), code)));
  };
  std::size_t done = 0;
  while (done < key.bytes.size()) {
    ssize_t w = ::write(fd, key.bytes.data() + done, key.bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<std::size_t>(w);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    return Fail(Errorf("dpapi: master key: %w", ErrnoError(Sprintf("close %q", path), code)));
  }
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && link_errno != EEXIST) {
    return Fail(Errorf("dpapi: master key: %w", ErrnoError(Sprintf("link %q", path), link_errno)));
  }
  if (linked == 0) return key;
  auto winner = ReadKeyFile(path);
  if (!winner) return Fail(winner.error());
  if (!*winner) return Fail(Errorf("dpapi: master key: %q vanished while being created", path));
  return **winner;
}

Result<Key> KeyFromText(std::string_view text) {
  auto raw = StdEncoding.Decode(text);
  if (!raw || raw->size() != kKeyBytes) return Fail("dpapi: master key in the secret service is malformed");
  return Key(std::move(*raw));
}

// The Secret Service's view: whether it answered, and the key it holds.
struct RingView {
  bool answered = false;
  std::optional<Key> key;
};

RingView LookupRing() {
  RingView view;
  if (!credstore::HaveSessionBus()) return view;
  auto text = credstore::GetTarget(kRingTarget);
  if (!text) {
    view.answered = Is(text.error(), credstore::ErrNotFound());
    return view;
  }
  auto key = KeyFromText(*text);
  OPENSSL_cleanse(text->data(), text->size());
  // A malformed entry is left alone and the service treated as absent.
  if (key) {
    view.answered = true;
    view.key = std::move(*key);
  }
  return view;
}

bool StoreInRing(const Key& key) {
  std::string text = StdEncoding.Encode(key.bytes);
  const bool ok = credstore::SetTarget(kRingTarget, kRingUser, text).has_value();
  OPENSSL_cleanse(text.data(), text.size());
  return ok;
}

// The key new blobs are sealed under, created on first use.
Result<Key> PrimaryKey() {
  std::lock_guard lock(g_key_mu);
  RingView ring = LookupRing();
  if (ring.key) return *ring.key;
  auto path = KeyPath();
  if (!path) return Fail(path.error());
  auto file_key = ReadKeyFile(*path);
  if (!file_key) return Fail(file_key.error());
  if (*file_key) {
    // A key made while no Secret Service ran moves in beside the file, which
    // stays for sessions without one.
    if (ring.answered) StoreInRing(**file_key);
    return **file_key;
  }
  auto fresh = RandomBytes(kKeyBytes);
  if (!fresh) return Fail(Errorf("dpapi: master key: %w", fresh.error()));
  Key key(std::move(*fresh));
  if (ring.answered && StoreInRing(key)) {
    // Another process may have stored its own key at the same moment; the
    // service's copy is the one everybody reads from now on.
    RingView again = LookupRing();
    if (again.key) return *again.key;
  }
  return CreateKeyFile(*path, key);
}

}  // namespace

const Error& ErrBadKeyState() {
  static const Error& err = *new Error("Key not valid for use in specified state.");
  return err;
}

const Error& ErrInvalidData() {
  static const Error& err = *new Error("The data is invalid.");
  return err;
}

Result<std::string> KeyDir() {
  std::string base;
  if (auto xdg = Getenv("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
    base = *xdg;
  } else {
    auto home = HomeDir();
    if (!home) return Fail(Errorf("dpapi: %w", home.error()));
    base = *home + "/.local/share";
  }
  return CleanPath(base + "/" + std::string(kKeyFolder));
}

Result<std::string> Protect(std::string_view data) {
  if (data.size() > kMaxData) return Fail(Errorf("dpapi: protect: %d bytes is too much", data.size()));
  auto key = PrimaryKey();
  if (!key) return Fail(key.error());
  return Encrypt(*key, data);
}

Result<std::string> Unprotect(std::string_view blob) {
  if (blob.size() < kOverhead || blob.substr(0, kMagic.size()) != kMagic || blob[kMagic.size()] != kVersion) {
    return Fail(ErrInvalidData());
  }
  const std::string_view id = blob.substr(kMagic.size() + 1, kKeyIdBytes);
  auto open = [&](const Key& key) -> Result<std::string> {
    auto plain = Decrypt(key, blob);
    if (!plain) return Fail(ErrInvalidData());
    return std::move(*plain);
  };
  // The file first: it costs no round trip to the Secret Service.
  auto path = KeyPath();
  if (!path) return Fail(path.error());
  auto file_key = ReadKeyFile(*path);
  if (file_key && *file_key && (*file_key)->id == id) return open(**file_key);
  RingView ring = LookupRing();
  if (ring.key && ring.key->id == id) return open(*ring.key);
  // An unreadable key file may well hold the key; say so rather than blame the blob.
  if (!file_key) return Fail(file_key.error());
  return Fail(ErrBadKeyState());
}

}  // namespace deck::platform::dpapi

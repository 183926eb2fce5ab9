#include "base/encoding.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <random>

#include "base/fmt.h"

namespace deck {

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kHexDigits[] = "0123456789abcdef";

// Value of a base64 symbol, or -1.
int SymbolValue(unsigned char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

Error CorruptInput(std::size_t offset) { return Errorf("illegal base64 data at input byte %d", offset); }

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidHexByte(unsigned char c) {
  // Shown as Go's %#U of the byte taken as a rune.
  std::string text = Sprintf("encoding/hex: invalid byte: U+%04X", static_cast<unsigned>(c));
  bool printable = (c >= 0x20 && c <= 0x7E) || (c >= 0xA1 && c != 0xAD);
  if (printable) {
    text += " '";
    if (c < 0x80) {
      text.push_back(static_cast<char>(c));
    } else {
      text.push_back(static_cast<char>(0xC0 | (c >> 6)));
      text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    text += "'";
  }
  return Error(std::move(text));
}

std::string OpenSSLErrorText() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

template <std::size_t N>
std::array<uint8_t, N> Digest(const EVP_MD* md, std::string_view data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  // One-shot digests fail only on allocation failure; the zero digest is
  // then returned rather than propagating an impossible error everywhere.
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  return out;
}

std::string_view View(const uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// The providers' digests, looked up once: handing EVP the built-in method
// tables makes it look the implementation up by name on every call, under a
// lock every request thread shares. Never freed: used until exit.
const EVP_MD* FetchedMD(const char* name, const EVP_MD* fallback) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md ? md : fallback;
}
const EVP_MD* SHA256MD() {
  static const EVP_MD* md = FetchedMD("SHA256", EVP_sha256());
  return md;
}
const EVP_MD* SHA1MD() {
  static const EVP_MD* md = FetchedMD("SHA1", EVP_sha1());
  return md;
}

}  // namespace

std::size_t Base64Encoding::EncodedLen(std::size_t n) const {
  return padded_ ? (n + 2) / 3 * 4 : (n * 8 + 5) / 6;
}

std::string Base64Encoding::Encode(std::string_view data) const {
  const char* alphabet = url_ ? kURLAlphabet : kStdAlphabet;
  std::string out;
  out.reserve(EncodedLen(data.size()));
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 0x3F]);
    out.push_back(alphabet[(v >> 6) & 0x3F]);
    out.push_back(alphabet[v & 0x3F]);
  }
  std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  uint32_t v = uint32_t{p[i]} << 16;
  if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
  out.push_back(alphabet[v >> 18]);
  out.push_back(alphabet[(v >> 12) & 0x3F]);
  if (rest == 2) {
    out.push_back(alphabet[(v >> 6) & 0x3F]);
    if (padded_) out.push_back('=');
  } else if (padded_) {
    out += "==";
  }
  return out;
}

Result<std::string> Base64Encoding::Decode(std::string_view text) const {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto skip_breaks = [&] {
    while (i < n && (text[i] == '\r' || text[i] == '\n')) ++i;
  };
  for (;;) {
    int q[4] = {0, 0, 0, 0};
    std::size_t j = 0;
    bool last = false;
    while (j < 4) {
      if (i == n) {
        if (j == 0) return out;
        if (j == 1 || padded_) return Fail(CorruptInput(i - j));
        last = true;
        break;
      }
      auto c = static_cast<unsigned char>(text[i++]);
      if (c == '\r' || c == '\n') continue;
      int v = SymbolValue(c, url_);
      if (v >= 0) {
        q[j++] = v;
        continue;
      }
      if (c != '=' || !padded_) return Fail(CorruptInput(i - 1));
      // Padding: allowed only after two or three symbols, and it ends the input.
      if (j < 2) return Fail(CorruptInput(i - 1));
      if (j == 2) {
        skip_breaks();
        if (i == n) return Fail(CorruptInput(n));
        if (text[i] != '=') return Fail(CorruptInput(i - 1));
        ++i;
      }
      skip_breaks();
      if (i < n) return Fail(CorruptInput(i));
      last = true;
      break;
    }
    uint32_t v = (static_cast<uint32_t>(q[0]) << 18) | (static_cast<uint32_t>(q[1]) << 12) |
                 (static_cast<uint32_t>(q[2]) << 6) | static_cast<uint32_t>(q[3]);
    out.push_back(static_cast<char>(v >> 16));
    if (j >= 3) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (j == 4) out.push_back(static_cast<char>(v & 0xFF));
    if (last) return out;
  }
}

std::string HexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (char ch : data) {
    auto c = static_cast<unsigned char>(ch);
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 0xF]);
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  std::size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    auto a = static_cast<unsigned char>(text[i]);
    auto b = static_cast<unsigned char>(text[i + 1]);
    int hi = HexValue(a);
    if (hi < 0) return Fail(InvalidHexByte(a));
    int lo = HexValue(b);
    if (lo < 0) return Fail(InvalidHexByte(b));
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  if (i < text.size()) {
    auto a = static_cast<unsigned char>(text[i]);
    if (HexValue(a) < 0) return Fail(InvalidHexByte(a));
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

Sha256Digest Sha256(std::string_view data) { return Digest<32>(SHA256MD(), data); }
std::string Sha256Hex(std::string_view data) { return DigestHex(Sha256(data)); }
Sha1Digest Sha1(std::string_view data) { return Digest<20>(SHA1MD(), data); }
std::string Sha1Hex(std::string_view data) { return DigestHex(Sha1(data)); }

Sha256Digest HmacSha256(std::string_view key, std::string_view message) {
  Sha256Digest out{};
  unsigned int len = 0;
  // An empty key still needs a valid pointer.
  static const unsigned char kEmpty = 0;
  const void* key_ptr = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  HMAC(SHA256MD(), key_ptr, static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len);
  return out;
}

struct Sha256Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(state_->ctx, SHA256MD(), nullptr);
}

Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Update(std::string_view data) { EVP_DigestUpdate(state_->ctx, data.data(), data.size()); }

Sha256Digest Sha256Hasher::Finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  EVP_DigestInit_ex(state_->ctx, SHA256MD(), nullptr);
  return out;
}

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    int chunk = static_cast<int>(std::min<std::size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      return Fail(Errorf("random: read %d bytes: %s", n, OpenSSLErrorText()));
    }
    done += static_cast<std::size_t>(chunk);
  }
  return out;
}

std::string NewUUIDv4() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    ERR_clear_error();
    std::random_device rd;  // kernel entropy as well, through another path
    for (auto& x : b) x = static_cast<uint8_t>(rd());
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string hex = HexEncode(View(b, sizeof b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace deck

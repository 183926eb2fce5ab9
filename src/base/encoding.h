// Byte encodings (base64, hex), digests, HMAC and randomness. Byte strings go
// in as std::string_view and come out as std::string. The base64 and hex
// rules, including which inputs are errors, are those of Go's encoding/base64
// and encoding/hex, since the texts are exchanged with programs using them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace deck {

// One base64 variant: standard or URL-safe alphabet, padded or raw.
class Base64Encoding {
 public:
  constexpr Base64Encoding(bool url_alphabet, bool padded) : url_(url_alphabet), padded_(padded) {}

  std::string Encode(std::string_view data) const;
  // Line breaks (\r, \n) are skipped. Raw variants reject '='; padded ones
  // require it. Errors read "illegal base64 data at input byte N".
  Result<std::string> Decode(std::string_view text) const;
  std::size_t EncodedLen(std::size_t n) const;

 private:
  bool url_;
  bool padded_;
};

inline constexpr Base64Encoding StdEncoding{false, true};
inline constexpr Base64Encoding URLEncoding{true, true};
inline constexpr Base64Encoding RawStdEncoding{false, false};
inline constexpr Base64Encoding RawURLEncoding{true, false};

// Lower-case hex.
std::string HexEncode(std::string_view data);
// Either case; errors as Go's: "encoding/hex: invalid byte: U+0067 'g'",
// "encoding/hex: odd length hex string".
Result<std::string> HexDecode(std::string_view text);

using Sha256Digest = std::array<uint8_t, 32>;
using Sha1Digest = std::array<uint8_t, 20>;

Sha256Digest Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);
Sha1Digest Sha1(std::string_view data);
std::string Sha1Hex(std::string_view data);
Sha256Digest HmacSha256(std::string_view key, std::string_view message);

// Incremental SHA-256 for data that arrives in pieces (files, streams).
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;

  void Update(std::string_view data);
  // The digest of everything written so far; the hasher starts over afterwards.
  Sha256Digest Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest bytes as a std::string / lower-case hex text.
template <std::size_t N>
std::string DigestBytes(const std::array<uint8_t, N>& d) {
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}
template <std::size_t N>
std::string DigestHex(const std::array<uint8_t, N>& d) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// n bytes from the system's cryptographic generator.
Result<std::string> RandomBytes(std::size_t n);
// A random (version 4) UUID, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower case.
std::string NewUUIDv4();
// Compares in time that depends only on the lengths, for secrets.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace deck

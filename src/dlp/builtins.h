// The twelve built-in patterns found in one pass over a body, by matchers
// written for exactly these expressions. They report what RE2's find-all of
// each expression reports (leftmost-first, non-overlapping, the same word
// boundaries), at memory speed and without RE2's automaton, whose state cache
// thrashes on base64 data. A pattern whose regex is anything else goes
// through RE2.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace deck::dlp {

inline constexpr std::string_view kRegexOpenAI = R"(\bsk-[A-Za-z0-9_\-]{20,}\b)";
inline constexpr std::string_view kRegexAnthropic = R"(\bsk-ant-[A-Za-z0-9_\-]{20,}\b)";
inline constexpr std::string_view kRegexAWSAccess = R"(\bAKIA[0-9A-Z]{16}\b)";
inline constexpr std::string_view kRegexAWSSecret = R"(\b[A-Za-z0-9/+]{40}\b)";
inline constexpr std::string_view kRegexJWT =
    R"(\beyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\b)";
inline constexpr std::string_view kRegexGitHubPAT = R"(\b(ghp_[A-Za-z0-9]{36}|github_pat_[A-Za-z0-9_]{82})\b)";
inline constexpr std::string_view kRegexPrivateKey =
    R"(-----BEGIN (RSA |EC |DSA |OPENSSH |ENCRYPTED |PGP )?PRIVATE KEY( BLOCK)?-----)";
inline constexpr std::string_view kRegexCard = R"(\b\d(?:[ -]?\d){12,18}\b)";
inline constexpr std::string_view kRegexSSN = R"(\b\d{3}-\d{2}-\d{4}\b)";
inline constexpr std::string_view kRegexCNID = R"(\b\d{17}[0-9Xx]\b)";
inline constexpr std::string_view kRegexEmail = R"(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b)";
inline constexpr std::string_view kRegexPhone = R"(\b(?:\+?\d{1,3}[ -]?)?(?:\(\d{2,4}\)[ -]?)?\d{3}[ -]?\d{4,}\b)";

enum class Builtin : uint8_t {
  kOpenAI,
  kAnthropic,
  kAWSAccess,
  kAWSSecret,
  kJWT,
  kGitHubPAT,
  kPrivateKey,
  kCard,
  kSSN,
  kCNID,
  kEmail,
  kPhone,
  kNone,
};
inline constexpr size_t kBuiltins = static_cast<size_t>(Builtin::kNone);

// The matcher of a regex written exactly as one of the built-ins, else kNone.
Builtin BuiltinFor(std::string_view regex);

struct MatchSpan {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const MatchSpan&) const = default;
};

using BuiltinSet = std::array<bool, kBuiltins>;
using BuiltinMatches = std::array<std::vector<MatchSpan>, kBuiltins>;

// Every match of the wanted built-ins in text, each list in text order; the
// lists of the others stay empty.
void FindBuiltins(std::string_view text, const BuiltinSet& wanted, BuiltinMatches& out);

}  // namespace deck::dlp

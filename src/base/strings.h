// String helpers with Go's semantics (package strings, unicode/utf8), so text
// handling matches the behaviour the rest of the program is written against.
// Strings are UTF-8 byte strings; invalid bytes are never an error here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace deck {

inline constexpr char32_t kRuneError = U'\uFFFD';
inline constexpr char32_t kMaxRune = U'\U0010FFFF';

struct DecodedRune {
  char32_t rune = kRuneError;
  std::size_t size = 0;
};

// The rune starting at byte `pos`, as utf8.DecodeRuneInString: {U+FFFD, 1} for
// an invalid or truncated sequence, {U+FFFD, 0} at or past the end.
DecodedRune DecodeRune(std::string_view s, std::size_t pos = 0);
// Appends the UTF-8 encoding of r; surrogates and values above U+10FFFF
// append U+FFFD.
void AppendRune(std::string& out, char32_t r);
// Runes in s, each invalid byte counting as one.
std::size_t RuneCount(std::string_view s);
bool ValidUTF8(std::string_view s);
// Each run of invalid bytes becomes one copy of `replacement`.
std::string ToValidUTF8(std::string_view s, std::string_view replacement);
// The longest prefix of s of at most max_bytes that does not end inside a
// UTF-8 character.
std::string_view TruncateUTF8(std::string_view s, std::size_t max_bytes);

// unicode.IsSpace.
bool IsSpace(char32_t r);

// The trimming functions return views into s.
std::string_view TrimSpace(std::string_view s);
// Removes leading/trailing runes contained in cutset.
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view substr);

std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// Simple (one rune to one rune) lower-casing for ASCII, Latin-1, Latin
// Extended-A, Greek and Cyrillic; other runes and invalid bytes are kept.
std::string ToLower(std::string_view s);
char32_t ToLowerRune(char32_t r);
// Case-insensitive equality under simple case folding (strings.EqualFold)
// over the same scripts as ToLower.
bool EqualFold(std::string_view a, std::string_view b);
// Equality with the ASCII letters folded only, as HTTP field names compare.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// The decimal digits of v appended, as std::to_string writes them.
void AppendInt(std::string& out, int64_t v);

// strings.Split: Split("", ",") is {""}; an empty sep splits into runes.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// strings.SplitN: n < 0 all pieces, n == 0 none, n > 0 at most n (the last
// holding the rest).
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);
// The runs of non-space text between Unicode white space.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& elems, std::string_view sep);
std::string Join(const std::vector<std::string_view>& elems, std::string_view sep);
// strings.ReplaceAll; an empty old matches before each rune and at the end.
std::string ReplaceAll(std::string_view s, std::string_view old_text, std::string_view new_text);

}  // namespace deck

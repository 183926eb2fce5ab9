// For tests: the default table's engine, a verdict as the deciding rule's id,
// and a text as PowerShell's -EncodedCommand takes it (UTF-16LE, then
// standard base64).
#pragma once

#include <string>
#include <string_view>

#include "bashguard/engine.h"
#include "bashguard/rules.h"
#include "utf8/utf8.h"

namespace deck::bashguard::testutil {

inline const Engine& Default() {
  static auto engine = NewEngine(DefaultRules());
  return **engine;
}

// The deciding rule's id, or "" when allowed.
inline std::string Judge(std::string_view cmd, const ToolShell& shell) {
  Verdict v = Default().EvaluateFor(cmd, shell);
  return v.allowed ? "" : v.rule->ID;
}

inline std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

inline std::string Encoded(std::string_view text) {
  std::string units;
  auto unit = [&](char32_t u) {
    units += static_cast<char>(u & 0xFF);
    units += static_cast<char>(u >> 8);
  };
  for (size_t i = 0; i < text.size();) {
    size_t len;
    char32_t c = utf8::Decode(text, i, len);
    i += len;
    if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  return Base64(units);
}

}  // namespace deck::bashguard::testutil

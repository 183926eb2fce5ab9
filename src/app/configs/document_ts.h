// The page's TypeScript declarations of the typed documents, shared by every
// area whose methods take or return one.
#pragma once

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "bind/bind.h"
#include "config/documents.h"

namespace deck::config {

// The page's TypeScript declarations of a document and the records below it,
// built from the same field descriptions as the JSON codec: a key that an
// empty value leaves out is optional, a list or map may be null.
template <class V>
std::string TsType(std::vector<std::string>& declared, std::string& out);

template <IsRecord R>
std::string TsDeclare(std::vector<std::string>& declared, std::string& out) {
  std::string name(Record<R>::kName);
  if (std::find(declared.begin(), declared.end(), name) != declared.end()) return name;
  declared.push_back(name);
  std::string body;
  ForEachField<R>([&](const auto& d) {
    using V = std::remove_cvref_t<decltype(std::declval<R>().*(d.member))>;
    body += "  " + std::string(d.json) + (d.omitEmpty() ? "?: " : ": ") + TsType<V>(declared, out) + "\n";
  });
  out += "export interface " + name + " {\n" + body + "}\n";
  return name;
}

template <class V>
std::string TsType(std::vector<std::string>& declared, std::string& out) {
  if constexpr (std::is_same_v<V, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<V, int64_t>) {
    return "number";
  } else if constexpr (std::is_same_v<V, bool>) {
    return "boolean";
  } else if constexpr (OptVector<V>::value) {
    return TsType<typename OptVector<V>::Elem>(declared, out) + "[] | null";
  } else if constexpr (OptMap<V>::value) {
    return "Record<string, " + TsType<typename OptMap<V>::Elem>(declared, out) + "> | null";
  } else {
    return TsDeclare<V>(declared, out);
  }
}

template <IsRecord D>
struct DocumentTs {
  static constexpr std::string_view kName = Record<D>::kName;
  static std::string Declaration() {
    std::vector<std::string> declared;
    std::string out;
    TsDeclare<D>(declared, out);
    return out;
  }
};

}  // namespace deck::config

namespace deck::bind {

template <>
struct TsRecord<config::ClaudeConfig> : config::DocumentTs<config::ClaudeConfig> {};
template <>
struct TsRecord<config::CodexConfig> : config::DocumentTs<config::CodexConfig> {};
template <>
struct TsRecord<config::GeminiConfig> : config::DocumentTs<config::GeminiConfig> {};
template <>
struct TsRecord<config::PicoClawConfig> : config::DocumentTs<config::PicoClawConfig> {};
template <>
struct TsRecord<config::NullClawConfig> : config::DocumentTs<config::NullClawConfig> {};
template <>
struct TsRecord<config::ZeroClawConfig> : config::DocumentTs<config::ZeroClawConfig> {};
template <>
struct TsRecord<config::OpenClawConfig> : config::DocumentTs<config::OpenClawConfig> {};

}  // namespace deck::bind

// Our own TOML writer for the generated files. A record becomes a tree of
// values in declaration order (map entries sorted by key), and the tree is
// written in two passes per table: plain values first, then sub-tables and
// arrays of tables. An empty line goes only before a table of one key part
// (and before every array-of-tables element), once anything was written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/record.h"

namespace deck::generator {

struct TomlValue {
  enum class Kind { kString, kInteger, kBool, kList, kTable, kTableArray };
  Kind kind = Kind::kString;
  std::string text;
  int64_t integer = 0;
  bool flag = false;
  std::vector<std::string> list;                          // kList: texts
  std::vector<std::pair<std::string, TomlValue>> members;  // kTable
  std::vector<TomlValue> elements;                        // kTableArray: tables

  bool Plain() const { return kind != Kind::kTable && kind != Kind::kTableArray; }
};

// Writes the members of a top-level table; `indent` is the unit repeated
// once less than the parts of each key.
std::string EncodeTOML(const TomlValue& table, std::string_view indent);

template <class V>
bool AddTomlMember(std::vector<std::pair<std::string, TomlValue>>& out, std::string key, const V& v);

template <config::IsRecord R>
TomlValue TomlTable(const R& rec) {
  TomlValue t;
  t.kind = TomlValue::Kind::kTable;
  config::ForEachField<R>([&](const auto& d) { AddTomlMember(t.members, std::string(d.toml), rec.*(d.member)); });
  return t;
}

// Adds key = v unless v is a list or map that was never set.
template <class V>
bool AddTomlMember(std::vector<std::pair<std::string, TomlValue>>& out, std::string key, const V& v) {
  TomlValue value;
  if constexpr (std::is_same_v<V, std::string>) {
    value.text = v;
  } else if constexpr (std::is_same_v<V, int64_t>) {
    value.kind = TomlValue::Kind::kInteger;
    value.integer = v;
  } else if constexpr (std::is_same_v<V, bool>) {
    value.kind = TomlValue::Kind::kBool;
    value.flag = v;
  } else if constexpr (config::OptVector<V>::value) {
    if (!v) return false;
    using E = typename config::OptVector<V>::Elem;
    if constexpr (std::is_same_v<E, std::string>) {
      value.kind = TomlValue::Kind::kList;
      value.list = *v;
    } else if (v->empty()) {
      value.kind = TomlValue::Kind::kList;  // an empty list of records is written as []
    } else {
      value.kind = TomlValue::Kind::kTableArray;
      for (const auto& e : *v) value.elements.push_back(TomlTable(e));
    }
  } else if constexpr (config::OptMap<V>::value) {
    if (!v) return false;
    value.kind = TomlValue::Kind::kTable;
    for (const auto& [k, e] : *v) AddTomlMember(value.members, k, e);
  } else {
    value = TomlTable(v);
  }
  out.emplace_back(std::move(key), std::move(value));
  return true;
}

}  // namespace deck::generator

// A small description of the typed documents' records: each field's JSON key,
// its TOML key, whether an empty value is left out of JSON and whether it
// holds a secret. The JSON codec, the secret sealing of the store and the TOML
// writer of the generators all walk these descriptions, so a field is declared
// once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace deck::config {

inline constexpr unsigned kOmitEmpty = 1u;  // left out of JSON when false, 0, "" or an absent or empty list or map
inline constexpr unsigned kSecret = 2u;     // sealed at rest by the store

template <class C, class M>
struct DocField {
  constexpr DocField(std::string_view j, std::string_view t, M C::*m, unsigned f = 0)
      : json(j), toml(t), member(m), flags(f) {}
  std::string_view json;
  std::string_view toml;  // empty for records without a TOML form
  M C::*member;
  unsigned flags;
  constexpr bool omitEmpty() const { return (flags & kOmitEmpty) != 0; }
  constexpr bool secret() const { return (flags & kSecret) != 0; }
};

// A list or map that was never set is absent, which is not the same as empty.
using List = std::optional<std::vector<std::string>>;
using Map = std::optional<std::map<std::string, std::string>>;
template <class T>
using ListOf = std::optional<std::vector<T>>;
template <class T>
using MapOf = std::optional<std::map<std::string, T>>;

// Specialised for every record: `static constexpr std::string_view kName` and
// `static constexpr auto Fields()` returning a tuple of DocField.
template <class T>
struct Record;

template <class T>
concept IsRecord = requires {
  { Record<T>::kName } -> std::convertible_to<std::string_view>;
  Record<T>::Fields();
};

template <class T>
struct OptVector : std::false_type {};
template <class V>
struct OptVector<std::optional<std::vector<V>>> : std::true_type {
  using Elem = V;
};
template <class T>
struct OptMap : std::false_type {};
template <class V>
struct OptMap<std::optional<std::map<std::string, V>>> : std::true_type {
  using Elem = V;
};

template <class T, class F>
constexpr void ForEachField(F&& f) {
  std::apply([&](const auto&... d) { (f(d), ...); }, Record<T>::Fields());
}

// Calls fn(path, value) for every secret text field below rec, in declaration
// order; path is the dotted JSON path with list positions in brackets.
template <class T, class Fn>
void VisitSecrets(T& rec, const std::string& path, Fn& fn) {
  using R = std::remove_const_t<T>;
  ForEachField<R>([&](const auto& d) {
    auto& value = rec.*(d.member);
    using V = std::remove_cvref_t<decltype(value)>;
    std::string here = path.empty() ? std::string(d.json) : path + "." + std::string(d.json);
    if constexpr (std::is_same_v<V, std::string>) {
      if (d.secret()) fn(here, value);
    } else if constexpr (IsRecord<V>) {
      VisitSecrets(value, here, fn);
    } else if constexpr (OptVector<V>::value) {
      if constexpr (IsRecord<typename OptVector<V>::Elem>) {
        if (value) {
          for (size_t i = 0; i < value->size(); ++i) VisitSecrets((*value)[i], here + "[" + std::to_string(i) + "]", fn);
        }
      }
    } else if constexpr (OptMap<V>::value) {
      if constexpr (IsRecord<typename OptMap<V>::Elem>) {
        if (value) {
          for (auto& [k, v] : *value) VisitSecrets(v, here + "." + k, fn);
        }
      }
    }
  });
}

// True when any secret field below rec holds a text.
template <class T>
bool HasSecret(const T& rec) {
  bool found = false;
  auto fn = [&](const std::string&, const std::string& v) { found = found || !v.empty(); };
  VisitSecrets(rec, "", fn);
  return found;
}

}  // namespace deck::config

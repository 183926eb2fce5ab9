// The table of back-end methods the front-end may call. Each method is
// registered once from a C++ callable; its argument and result types are
// deduced from the callable, so the table can decode a JSON argument list,
// encode the answer, and describe every method in TypeScript for the page.
//
// Supported argument and result types: std::string, bool, integers, floating
// point, std::optional<T>, std::vector<T>, std::map<std::string, T>, Json
// (any value), and records. A record either lists its fields:
//
//   struct SystemInfo {
//     std::string app_version;
//     static constexpr std::string_view kTsName = "SystemInfo";
//     static constexpr auto Fields() { return std::tuple{bind::Field("appVersion", &SystemInfo::app_version)}; }
//   };
//
// or brings its own nlohmann to_json/from_json and specialises TsRecord<T>.
// Decoding follows Go's encoding/json, which the page was written against:
// null leaves the zero value, absent fields keep their defaults, unknown keys
// are ignored and field names match exactly first, then ignoring case.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace deck::bind {

using Json = nlohmann::ordered_json;

// One field of a record: its JSON key and the member it is kept in.
template <class C, class M>
struct Field {
  constexpr Field(std::string_view n, M C::*m) : name(n), member(m) {}
  std::string_view name;
  M C::*member;
};

// For records with their own to_json/from_json: the TypeScript name and the
// full declaration ("export interface Name {\n  key: string\n}\n").
template <class T>
struct TsRecord;

// Collects the record declarations a set of TypeScript types refers to.
class TsCollector {
 public:
  // Adds a type's declaration once. False (and nothing is added) when `name`
  // was already taken by another type.
  bool Add(std::type_index type, std::string_view name, std::string declaration);
  bool Has(std::type_index type) const;
  // Reserves the name before the declaration is known, so recursive records terminate.
  bool Reserve(std::type_index type, std::string_view name);
  const std::vector<std::string>& declarations() const { return declarations_; }
  const std::vector<std::string>& conflicts() const { return conflicts_; }

 private:
  std::map<std::string, std::type_index, std::less<>> names_;
  std::map<std::type_index, size_t> slots_;  // where each type's declaration goes
  std::vector<std::string> declarations_;
  std::vector<std::string> conflicts_;
};

namespace detail {

template <class T>
concept FieldRecord = requires {
  { T::kTsName } -> std::convertible_to<std::string_view>;
  T::Fields();
};
template <class T>
concept CustomRecord = requires {
  { TsRecord<T>::kName } -> std::convertible_to<std::string_view>;
  { TsRecord<T>::Declaration() } -> std::convertible_to<std::string>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

// "null", "boolean", "number", "string", "array", "object".
std::string_view KindName(const Json& v);
// `path` + ": " + `msg`, or `msg` alone at the top.
std::string AtPath(const std::string& path, const std::string& msg);
std::string WantGot(std::string_view want, const Json& got);
bool NeedsParens(std::string_view ts);
std::optional<std::string> DecodeInt(const Json& v, int64_t min, uint64_t max, int64_t* s, uint64_t* u);
bool KeyMatches(std::string_view field, std::string_view key);

// Decode failure: where (".items[2].name") and what.
struct DecodeError {
  std::string path;
  std::string message;
};

template <class T>
struct Codec;

template <class T>
std::optional<DecodeError> DecodeInto(const Json& v, T& out);

template <class T>
Json Encode(const T& v) {
  return Codec<T>::Encode(v);
}

template <class T>
std::string TsName(TsCollector& c) {
  return Codec<T>::Ts(c);
}

template <>
struct Codec<std::string> {
  static Json Encode(const std::string& v) { return v; }
  static std::optional<DecodeError> Decode(const Json& v, std::string& out) {
    if (!v.is_string()) return DecodeError{{}, WantGot("string", v)};
    out = v.get_ref<const std::string&>();
    return std::nullopt;
  }
  static std::string Ts(TsCollector&) { return "string"; }
};

template <>
struct Codec<bool> {
  static Json Encode(bool v) { return v; }
  static std::optional<DecodeError> Decode(const Json& v, bool& out) {
    if (!v.is_boolean()) return DecodeError{{}, WantGot("boolean", v)};
    out = v.get<bool>();
    return std::nullopt;
  }
  static std::string Ts(TsCollector&) { return "boolean"; }
};

template <Integer T>
struct Codec<T> {
  static Json Encode(T v) { return v; }
  static std::optional<DecodeError> Decode(const Json& v, T& out) {
    int64_t s = 0;
    uint64_t u = 0;
    int64_t min = static_cast<int64_t>(std::numeric_limits<T>::min());
    uint64_t max = static_cast<uint64_t>(std::numeric_limits<T>::max());
    if (auto err = DecodeInt(v, min, max, &s, &u)) return DecodeError{{}, *err};
    out = std::is_signed_v<T> ? static_cast<T>(s) : static_cast<T>(u);
    return std::nullopt;
  }
  static std::string Ts(TsCollector&) { return "number"; }
};

template <std::floating_point T>
struct Codec<T> {
  static Json Encode(T v) { return static_cast<double>(v); }
  static std::optional<DecodeError> Decode(const Json& v, T& out) {
    if (!v.is_number()) return DecodeError{{}, WantGot("number", v)};
    out = static_cast<T>(v.get<double>());
    return std::nullopt;
  }
  static std::string Ts(TsCollector&) { return "number"; }
};

template <>
struct Codec<Json> {
  static Json Encode(const Json& v) { return v; }
  static std::optional<DecodeError> Decode(const Json& v, Json& out) {
    out = v;
    return std::nullopt;
  }
  static std::string Ts(TsCollector&) { return "unknown"; }
};

template <class T>
  requires IsOptional<T>::value
struct Codec<T> {
  using V = typename T::value_type;
  static Json Encode(const T& v) { return v ? Codec<V>::Encode(*v) : Json(nullptr); }
  static std::optional<DecodeError> Decode(const Json& v, T& out) {
    if (v.is_null()) {
      out.reset();
      return std::nullopt;
    }
    V inner{};
    if (auto err = DecodeInto(v, inner)) return err;
    out = std::move(inner);
    return std::nullopt;
  }
  static std::string Ts(TsCollector& c) { return Codec<V>::Ts(c) + " | null"; }
};

template <class T>
  requires IsVector<T>::value
struct Codec<T> {
  using V = typename T::value_type;
  static Json Encode(const T& v) {
    Json out = Json::array();
    for (const auto& x : v) out.push_back(Codec<V>::Encode(x));
    return out;
  }
  static std::optional<DecodeError> Decode(const Json& v, T& out) {
    if (!v.is_array()) return DecodeError{{}, WantGot("array", v)};
    T result;
    result.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      V item{};
      if (auto err = DecodeInto(v[i], item)) {
        err->path = "[" + std::to_string(i) + "]" + err->path;
        return err;
      }
      result.push_back(std::move(item));
    }
    out = std::move(result);
    return std::nullopt;
  }
  static std::string Ts(TsCollector& c) {
    std::string inner = Codec<V>::Ts(c);
    return NeedsParens(inner) ? "(" + inner + ")[]" : inner + "[]";
  }
};

template <class T>
  requires IsStringMap<T>::value
struct Codec<T> {
  using V = typename T::mapped_type;
  static Json Encode(const T& v) {
    Json out = Json::object();
    for (const auto& [k, x] : v) out[k] = Codec<V>::Encode(x);
    return out;
  }
  static std::optional<DecodeError> Decode(const Json& v, T& out) {
    if (!v.is_object()) return DecodeError{{}, WantGot("object", v)};
    T result;
    for (auto it = v.begin(); it != v.end(); ++it) {
      V item{};
      if (auto err = DecodeInto(it.value(), item)) {
        err->path = "[" + Json(it.key()).dump() + "]" + err->path;
        return err;
      }
      result[it.key()] = std::move(item);
    }
    out = std::move(result);
    return std::nullopt;
  }
  static std::string Ts(TsCollector& c) { return "Record<string, " + Codec<V>::Ts(c) + ">"; }
};

template <FieldRecord T>
struct Codec<T> {
  static Json Encode(const T& v) {
    Json out = Json::object();
    std::apply([&](const auto&... f) { ((out[std::string(f.name)] = detail::Encode(v.*(f.member))), ...); },
               T::Fields());
    return out;
  }
  static std::optional<DecodeError> Decode(const Json& v, T& out) {
    if (!v.is_object()) return DecodeError{{}, WantGot("object", v)};
    std::optional<DecodeError> err;
    auto one = [&](const auto& f) {
      if (err) return;
      const Json* found = nullptr;
      auto exact = v.find(std::string(f.name));
      if (exact != v.end()) {
        found = &exact.value();
      } else {
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (KeyMatches(f.name, it.key())) {
            found = &it.value();
            break;
          }
        }
      }
      if (found == nullptr) return;
      if (auto e = DecodeInto(*found, out.*(f.member))) {
        e->path = "." + std::string(f.name) + e->path;
        err = std::move(e);
      }
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, T::Fields());
    return err;
  }
  static std::string Ts(TsCollector& c) {
    std::string name(T::kTsName);
    std::type_index id(typeid(T));
    if (c.Has(id)) return name;
    if (!c.Reserve(id, name)) return name;
    std::string decl = "export interface " + name + " {\n";
    std::apply(
        [&](const auto&... f) {
          ((decl += "  " + std::string(f.name) + ": " +
                    TsName<std::remove_cvref_t<decltype(std::declval<T>().*(f.member))>>(c) + "\n"),
           ...);
        },
        T::Fields());
    decl += "}\n";
    c.Add(id, name, std::move(decl));
    return name;
  }
};

template <CustomRecord T>
  requires(!FieldRecord<T>)
struct Codec<T> {
  static Json Encode(const T& v) { return Json(v); }
  static std::optional<DecodeError> Decode(const Json& v, T& out) {
    try {
      out = v.get<T>();
    } catch (const std::exception& e) {
      return DecodeError{{}, e.what()};
    }
    return std::nullopt;
  }
  static std::string Ts(TsCollector& c) {
    std::string name(TsRecord<T>::kName);
    c.Add(std::type_index(typeid(T)), name, TsRecord<T>::Declaration());
    return name;
  }
};

template <class T>
std::optional<DecodeError> DecodeInto(const Json& v, T& out) {
  // Go leaves the target untouched for null; an optional becomes empty.
  if (v.is_null() && !IsOptional<T>::value) {
    out = T{};
    return std::nullopt;
  }
  return Codec<T>::Decode(v, out);
}

// Signature of a callable.
template <class F>
struct Sig : Sig<decltype(&F::operator())> {};
template <class R, class... A>
struct Sig<R (*)(A...)> {
  using Ret = R;
  using Args = std::tuple<std::remove_cvref_t<A>...>;
};
template <class R, class... A>
struct Sig<R (*)(A...) noexcept> : Sig<R (*)(A...)> {};
template <class R, class C, class... A>
struct Sig<R (C::*)(A...)> : Sig<R (*)(A...)> {};
template <class R, class C, class... A>
struct Sig<R (C::*)(A...) const> : Sig<R (*)(A...)> {};
template <class R, class C, class... A>
struct Sig<R (C::*)(A...) noexcept> : Sig<R (*)(A...)> {};
template <class R, class C, class... A>
struct Sig<R (C::*)(A...) const noexcept> : Sig<R (*)(A...)> {};

template <class T>
struct ResultOf {
  using Value = T;
  static constexpr bool kIsResult = false;
};
template <class T>
struct ResultOf<Result<T>> {
  using Value = T;
  static constexpr bool kIsResult = true;
};

template <class Value>
std::string TsResult(TsCollector& c) {
  if constexpr (std::is_void_v<Value>) {
    return "void";
  } else {
    return TsName<std::remove_cvref_t<Value>>(c);
  }
}

}  // namespace detail

struct MethodInfo {
  std::string name;
  std::vector<std::string> arg_names;
  // TypeScript spellings; records appear by name.
  std::vector<std::string> arg_types;
  std::string result_type;
};

class BindingTable {
 public:
  // Decodes the argument list, calls the method, encodes what it returned:
  // the value (null for methods that return nothing) or the method's error.
  using Invoker = std::function<Result<Json>(const Json& args)>;

  // Registers `fn` under `name`. `arg_names` name the parameters in the
  // TypeScript declarations (arg1, arg2, ... when not given).
  template <class F>
  [[nodiscard]] Result<void> Register(std::string name, F fn, std::vector<std::string> arg_names = {}) {
    using S = detail::Sig<std::decay_t<F>>;
    using Args = typename S::Args;
    using Ret = typename S::Ret;
    constexpr size_t kArity = std::tuple_size_v<Args>;
    if (!arg_names.empty() && arg_names.size() != kArity) {
      return Fail(BadArgNames(name, arg_names.size(), kArity));
    }
    MethodInfo info;
    info.name = name;
    TsCollector scratch;
    info.arg_types = ArgTypes<Args>(scratch, std::make_index_sequence<kArity>{});
    info.result_type = detail::TsResult<typename detail::ResultOf<Ret>::Value>(scratch);
    for (size_t i = 0; i < kArity; ++i) {
      info.arg_names.push_back(arg_names.empty() ? "arg" + std::to_string(i + 1) : arg_names[i]);
    }
    Invoker invoke = [method = name, fn = std::move(fn)](const Json& args) mutable -> Result<Json> {
      return InvokeWith<Args, Ret>(method, fn, args, std::make_index_sequence<kArity>{});
    };
    auto describe = [](TsCollector& c) {
      std::vector<std::string> ignored = ArgTypes<Args>(c, std::make_index_sequence<kArity>{});
      (void)ignored;
      (void)detail::TsResult<typename detail::ResultOf<Ret>::Value>(c);
    };
    return Add(std::move(info), std::move(invoke), std::move(describe));
  }

  // Errors: unknown method "X"; method X: want N arguments, got M;
  // method X: argument N: <what>; the method's own error unchanged.
  Result<Json> Call(std::string_view name, const Json& args) const;

  bool Has(std::string_view name) const;
  // Every method, sorted by name.
  std::vector<MethodInfo> Methods() const;

  // The declarations file of the page: the records the methods refer to and
  // `export interface DeckMethods { Name(arg: T): R }`. Fails when two
  // different record types claim one TypeScript name.
  Result<std::string> TypeScript() const;

 private:
  struct Entry {
    MethodInfo info;
    Invoker invoke;
    std::function<void(TsCollector&)> describe;
  };

  static Error BadArgNames(const std::string& name, size_t given, size_t arity);
  static Error ArgError(const std::string& method, size_t index, const detail::DecodeError& err);
  static Error CountError(const std::string& method, size_t want, size_t got);
  static Error NotArray(const std::string& method);

  template <class Args, size_t... I>
  static std::vector<std::string> ArgTypes(TsCollector& c, std::index_sequence<I...>) {
    return {detail::TsName<std::tuple_element_t<I, Args>>(c)...};
  }

  template <class Args, class Ret, class F, size_t... I>
  static Result<Json> InvokeWith(const std::string& method, F& fn, const Json& args, std::index_sequence<I...>) {
    constexpr size_t kArity = sizeof...(I);
    if (!args.is_array()) return Fail(NotArray(method));
    if (args.size() != kArity) return Fail(CountError(method, kArity, args.size()));
    Args values{};
    std::optional<Error> bad;
    auto decode_one = [&](auto index_constant) {
      constexpr size_t kIndex = decltype(index_constant)::value;
      if (bad) return;
      if (auto err = detail::DecodeInto(args[kIndex], std::get<kIndex>(values))) {
        bad = ArgError(method, kIndex + 1, *err);
      }
    };
    (decode_one(std::integral_constant<size_t, I>{}), ...);
    (void)decode_one;
    if (bad) return Fail(*bad);
    using R = detail::ResultOf<Ret>;
    if constexpr (std::is_void_v<Ret>) {
      fn(std::move(std::get<I>(values))...);
      return Json(nullptr);
    } else if constexpr (R::kIsResult) {
      Ret r = fn(std::move(std::get<I>(values))...);
      if (!r) return Fail(r.error());
      if constexpr (std::is_void_v<typename R::Value>) {
        return Json(nullptr);
      } else {
        return detail::Encode<std::remove_cvref_t<typename R::Value>>(*r);
      }
    } else {
      return detail::Encode<std::remove_cvref_t<Ret>>(fn(std::move(std::get<I>(values))...));
    }
  }

  Result<void> Add(MethodInfo info, Invoker invoke, std::function<void(TsCollector&)> describe);

  std::map<std::string, Entry, std::less<>> methods_;
};

// Writes `content` to `path` unless the file already holds exactly that, so
// build steps that depend on the file stay up to date. True when it wrote.
Result<bool> WriteIfChanged(const std::string& path, std::string_view content);

}  // namespace deck::bind

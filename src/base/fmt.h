// Go-style formatting: Sprintf and Errorf take Go format strings (%s %q %v %d
// %w %x %t %f %.Nf %%, flags and widths) so user-visible texts and error
// messages come out byte for byte as written.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace deck {

// Go's duration text ("1m30s", "150ms", "0s").
std::string FormatDuration(std::chrono::nanoseconds d);

// Go's strconv.Quote: double-quoted with Go escapes; invalid UTF-8 bytes as \x.
std::string Quote(std::string_view s);
// strconv.QuoteToASCII: as Quote, non-ASCII runes as \u / \U.
std::string QuoteToASCII(std::string_view s);

// One formatting argument. Built implicitly from the values Sprintf is given.
class FmtArg {
 public:
  enum class Kind { kString, kBool, kInt, kUint, kFloat, kError, kList, kNil };

  FmtArg(std::string_view s) : kind_(Kind::kString), str_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::kString), str_(s) {}
  FmtArg(const char* s) : kind_(s ? Kind::kString : Kind::kNil), str_(s ? s : "") {}
  FmtArg(std::nullptr_t) : kind_(Kind::kNil) {}
  FmtArg(bool b) : kind_(Kind::kBool), b_(b) {}
  FmtArg(char c) : kind_(Kind::kInt), i_(static_cast<unsigned char>(c)), type_("uint8") {}
  template <std::signed_integral T>
  FmtArg(T v) : kind_(Kind::kInt), i_(v), type_(SignedName<T>()) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  FmtArg(T v) : kind_(Kind::kUint), u_(v), type_(UnsignedName<T>()) {}
  template <std::floating_point T>
  FmtArg(T v)
      : kind_(Kind::kFloat), f_(static_cast<double>(v)), f32_(sizeof(T) == 4),
        type_(sizeof(T) == 4 ? "float32" : "float64") {}
  FmtArg(const Error& e) : kind_(Kind::kError), str_(e.message()), err_(&e) {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kString),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()),
        owned_(FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d))),
        type_("time.Duration") {
    owns_ = true;
    str_ = owned_;
  }
  // Values with `std::string String() const` (Go's Stringer).
  template <class T>
    requires requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    }
  FmtArg(const T& v) : kind_(Kind::kString), owned_(v.String()) {
    owns_ = true;
    str_ = owned_;
  }
  // Slices print as [a b c].
  template <class T>
  FmtArg(const std::vector<T>& v) : kind_(Kind::kList) {
    list_.reserve(v.size());
    for (const auto& x : v) list_.emplace_back(x);
  }

  FmtArg(const FmtArg& o) { *this = o; }
  FmtArg& operator=(const FmtArg& o) {
    kind_ = o.kind_;
    b_ = o.b_;
    i_ = o.i_;
    u_ = o.u_;
    f_ = o.f_;
    f32_ = o.f32_;
    owned_ = o.owned_;
    owns_ = o.owns_;
    str_ = owns_ ? std::string_view(owned_) : o.str_;
    err_ = o.err_;
    list_ = o.list_;
    type_ = o.type_;
    return *this;
  }

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  bool boolean() const { return b_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  double float_value() const { return f_; }
  // A float32 prints with the shortest digits that round-trip as float32.
  bool is_float32() const { return f32_; }
  const Error* error() const { return err_; }
  const std::vector<FmtArg>& list() const { return list_; }
  // Go's type name, used in %!verb(type=value) complaints.
  std::string_view type_name() const;

 private:
  template <class T>
  static constexpr const char* SignedName() {
    if constexpr (sizeof(T) == 1) return "int8";
    else if constexpr (sizeof(T) == 2) return "int16";
    else if constexpr (std::same_as<T, int>) return "int";
    else if constexpr (sizeof(T) == 4) return "int32";
    else return "int64";
  }
  template <class T>
  static constexpr const char* UnsignedName() {
    if constexpr (sizeof(T) == 1) return "uint8";
    else if constexpr (sizeof(T) == 2) return "uint16";
    else if constexpr (std::same_as<T, unsigned>) return "uint";
    else if constexpr (sizeof(T) == 4) return "uint32";
    else return "uint64";
  }

  Kind kind_ = Kind::kNil;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  bool f32_ = false;
  std::string owned_;
  bool owns_ = false;
  std::string_view str_;
  const Error* err_ = nullptr;
  std::vector<FmtArg> list_;
  const char* type_ = nullptr;
};

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args);
Error ErrorfArgs(std::string_view format, std::span<const FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return SprintfArgs(format, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return SprintfArgs(format, list);
  }
}

// Formats like Sprintf; each %w operand (an Error) is printed as %v and
// becomes a wrapped cause of the result, so Is/As see through it.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return ErrorfArgs(format, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return ErrorfArgs(format, list);
  }
}

}  // namespace deck

#include "bind/bind.h"

#include <cmath>
#include <exception>

#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace deck::bind {

bool TsCollector::Reserve(std::type_index type, std::string_view name) {
  auto it = names_.find(name);
  if (it != names_.end()) {
    if (it->second != type) conflicts_.emplace_back(name);
    return false;
  }
  names_.emplace(std::string(name), type);
  slots_.emplace(type, declarations_.size());
  declarations_.emplace_back();
  return true;
}

bool TsCollector::Has(std::type_index type) const { return slots_.contains(type); }

bool TsCollector::Add(std::type_index type, std::string_view name, std::string declaration) {
  auto slot = slots_.find(type);
  if (slot == slots_.end()) {
    if (!Reserve(type, name)) return false;
    slot = slots_.find(type);
  } else if (!declarations_[slot->second].empty()) {
    return true;
  }
  declarations_[slot->second] = std::move(declaration);
  return true;
}

namespace detail {

std::string_view KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

std::string AtPath(const std::string& path, const std::string& msg) {
  if (path.empty()) return msg;
  std::string_view p = path;
  if (p.front() == '.') p.remove_prefix(1);
  return std::string(p) + ": " + msg;
}

std::string WantGot(std::string_view want, const Json& got) {
  return Sprintf("want %s, got %s", want, KindName(got));
}

bool NeedsParens(std::string_view ts) { return Contains(ts, " | "); }

std::optional<std::string> DecodeInt(const Json& v, int64_t min, uint64_t max, int64_t* s, uint64_t* u) {
  auto out_of_range = [&] { return Sprintf("number %s out of range", json::Marshal(v, {.indent = ""})); };
  if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    if (x > max) return out_of_range();
    *u = x;
    *s = static_cast<int64_t>(x);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    int64_t x = v.get<int64_t>();
    if (x < min || (x >= 0 && static_cast<uint64_t>(x) > max)) return out_of_range();
    *s = x;
    *u = static_cast<uint64_t>(x);
    return std::nullopt;
  }
  if (v.is_number_float()) {
    // JavaScript has no integers of its own: 3.0 arrives as a float but means 3.
    double d = v.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) {
      return Sprintf("want integer, got number %s", json::Marshal(v, {.indent = ""}));
    }
    if (d < static_cast<double>(min) || d >= 18446744073709551616.0 || d > static_cast<double>(max)) {
      return out_of_range();
    }
    if (d < 0) {
      *s = static_cast<int64_t>(d);
      *u = 0;
    } else {
      *u = static_cast<uint64_t>(d);
      *s = static_cast<int64_t>(*u);
    }
    return std::nullopt;
  }
  return WantGot("integer", v);
}

bool KeyMatches(std::string_view field, std::string_view key) { return EqualFold(field, key); }

}  // namespace detail

Error BindingTable::BadArgNames(const std::string& name, size_t given, size_t arity) {
  return Errorf("bind: method %s: %d argument names for %d arguments", name, given, arity);
}

Error BindingTable::ArgError(const std::string& method, size_t index, const detail::DecodeError& err) {
  return Errorf("method %s: argument %d: %s", method, index, detail::AtPath(err.path, err.message));
}

Error BindingTable::CountError(const std::string& method, size_t want, size_t got) {
  return Errorf("method %s: want %d arguments, got %d", method, want, got);
}

Error BindingTable::NotArray(const std::string& method) {
  return Errorf("method %s: arguments must be an array", method);
}

Result<void> BindingTable::Add(MethodInfo info, Invoker invoke, std::function<void(TsCollector&)> describe) {
  if (info.name.empty()) return Fail("bind: method without a name");
  if (methods_.contains(info.name)) return Fail(Errorf("bind: method %q registered twice", info.name));
  std::string name = info.name;
  methods_.emplace(std::move(name), Entry{std::move(info), std::move(invoke), std::move(describe)});
  return {};
}

Result<Json> BindingTable::Call(std::string_view name, const Json& args) const {
  auto it = methods_.find(name);
  if (it == methods_.end()) return Fail(Errorf("unknown method %q", name));
  // A method that throws must not take the shell's thread down with it.
  try {
    return it->second.invoke(args);
  } catch (const std::exception& e) {
    return Fail(Errorf("method %s: %s", it->first, e.what()));
  } catch (...) {
    return Fail(Errorf("method %s: unknown exception", it->first));
  }
}

bool BindingTable::Has(std::string_view name) const { return methods_.contains(name); }

std::vector<MethodInfo> BindingTable::Methods() const {
  std::vector<MethodInfo> out;
  out.reserve(methods_.size());
  for (const auto& [name, entry] : methods_) out.push_back(entry.info);
  return out;
}

Result<std::string> BindingTable::TypeScript() const {
  TsCollector collector;
  for (const auto& [name, entry] : methods_) entry.describe(collector);
  if (!collector.conflicts().empty()) {
    return Fail(Errorf("bind: TypeScript name %q used by two different types", collector.conflicts().front()));
  }
  std::string out = "// Code generated from the back-end's binding table when the program is built. DO NOT EDIT.\n";
  for (const auto& decl : collector.declarations()) {
    out += "\n";
    out += decl;
  }
  out += "\nexport interface DeckMethods {\n";
  for (const auto& [name, entry] : methods_) {
    const MethodInfo& m = entry.info;
    out += "  " + m.name + "(";
    for (size_t i = 0; i < m.arg_types.size(); ++i) {
      if (i > 0) out += ", ";
      out += m.arg_names[i] + ": " + m.arg_types[i];
    }
    out += "): " + m.result_type + "\n";
  }
  out += "}\n";
  return out;
}

Result<bool> WriteIfChanged(const std::string& path, std::string_view content) {
  auto old = ReadFile(path);
  if (old && *old == content) return false;
  std::string tmp = path + ".tmp";
  {
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr) return Fail(ErrnoError(Sprintf("bind: create %s", tmp), errno));
    size_t n = std::fwrite(content.data(), 1, content.size(), f);
    int close_err = std::fclose(f);
    if (n != content.size() || close_err != 0) {
      std::remove(tmp.c_str());
      return Fail(Errorf("bind: write %s failed", tmp));
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    std::remove(tmp.c_str());
    return Fail(ErrnoError(Sprintf("bind: rename %s", path), e));
  }
  return true;
}

}  // namespace deck::bind

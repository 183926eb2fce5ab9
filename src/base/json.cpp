#include "base/json.h"

#include <charconv>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_internal.h"
#include "base/strings.h"

namespace deck::json {

using nlohmann::ordered_json;

namespace {

// j from a number literal; false when the literal overflows a double (j is then ±inf).
bool SetNumber(ordered_json& j, std::string_view lit) {
  if (detail::IsIntegerLiteral(lit)) {
    const char* end = lit.data() + lit.size();
    // Non-negative integers are unsigned, as nlohmann's own parser makes them.
    if (lit[0] == '-') {
      int64_t i = 0;
      auto r = std::from_chars(lit.data(), end, i);
      if (r.ec == std::errc() && r.ptr == end) {
        j = i;
        return true;
      }
    } else {
      uint64_t u = 0;
      auto r = std::from_chars(lit.data(), end, u);
      if (r.ec == std::errc() && r.ptr == end) {
        j = u;
        return true;
      }
    }
  }
  double d = 0;
  const bool ok = detail::ParseDouble(lit, &d);
  j = d;
  return ok;
}

std::string Base64(const std::vector<uint8_t>& b) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8) | b[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == b.size()) {
    const uint32_t v = uint32_t(b[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == b.size()) {
    const uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Builds an ordered_json straight from scanner events.
class NlohmannBuilder {
 public:
  void OnNull(Span) { Slot() = nullptr; }
  void OnBool(bool b, Span) { Slot() = b; }
  void OnNumber(std::string_view lit, Span) {
    if (!SetNumber(Slot(), lit) && !err) {
      std::string msg = "json: cannot unmarshal number ";
      msg += lit;
      msg += " into Go value of type float64";
      err = Error(std::move(msg));
    }
  }
  void OnString(std::string&& s, Span) { Slot() = std::move(s); }
  void OnKey(std::string&& key, Span) { key_ = std::move(key); }
  void OnBeginArray(size_t) { Open(ordered_json::array()); }
  void OnBeginObject(size_t) { Open(ordered_json::object()); }
  void OnEnd(size_t) { stack_.pop_back(); }

  ordered_json root;
  // The first decoding error; syntax errors take precedence, as in Go.
  std::optional<Error> err;

 private:
  // Where the next value goes. Ancestors on the stack stay put: a container
  // only grows while it is the innermost open one.
  ordered_json& Slot() {
    if (stack_.empty()) return root;
    ordered_json* top = stack_.back();
    if (top->is_array()) {
      auto& a = top->get_ref<ordered_json::array_t&>();
      a.emplace_back();
      return a.back();
    }
    return top->get_ref<ordered_json::object_t&>()[key_];
  }
  void Open(ordered_json empty) {
    ordered_json& s = Slot();
    s = std::move(empty);
    stack_.push_back(&s);
  }

  std::vector<ordered_json*> stack_;
  std::string key_;
};

struct NlohmannTree {
  using Node = ordered_json;
  static bool IsArray(const Node& j) { return j.is_array(); }
  static bool IsObject(const Node& j) { return j.is_object(); }
  static size_t Size(const Node& j) { return j.size(); }
  static const Node& Elem(const Node& j, size_t i) { return j.get_ref<const ordered_json::array_t&>()[i]; }
  static std::string_view Key(const Node& j, size_t i) {
    return (j.get_ref<const ordered_json::object_t&>().begin() + std::ptrdiff_t(i))->first;
  }
  static const Node& MemberValue(const Node& j, size_t i) {
    return (j.get_ref<const ordered_json::object_t&>().begin() + std::ptrdiff_t(i))->second;
  }
  template <class I>
  static void Integer(std::string& out, I v, const EncodeOptions& opts) {
    if (opts.float64_numbers) {
      AppendFloat(out, double(v));
      return;
    }
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
  static void Scalar(std::string& out, const Node& j, const EncodeOptions& opts) {
    switch (j.type()) {
      case ordered_json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; return;
      case ordered_json::value_t::number_integer: Integer(out, j.get<int64_t>(), opts); return;
      case ordered_json::value_t::number_unsigned: Integer(out, j.get<uint64_t>(), opts); return;
      case ordered_json::value_t::number_float: AppendFloat(out, j.get<double>()); return;
      case ordered_json::value_t::string:
        AppendJSONString(out, j.get_ref<const std::string&>(), opts.escape_html);
        return;
      case ordered_json::value_t::binary:
        AppendJSONString(out, Base64(j.get_binary()), opts.escape_html);
        return;
      default: out += "null"; return;
    }
  }
};

}  // namespace

std::string Marshal(const ordered_json& v, const MarshalOptions& opts) {
  EncodeOptions eo;
  eo.indent = opts.indent;
  eo.sort_keys = opts.sort_keys;
  eo.escape_html = opts.escape_html;
  eo.float64_numbers = opts.float64_numbers;
  std::string out;
  detail::WriteTree<NlohmannTree>(out, v, eo);
  if (opts.trailing_newline) out += '\n';
  return out;
}

Result<ordered_json> Unmarshal(std::string_view src, const ParseOptions& opts) {
  try {
    NlohmannBuilder b;
    detail::Reader<NlohmannBuilder> r(src, opts, b);
    if (auto err = r.Run()) return Fail(std::move(*err));
    if (b.err) return Fail(std::move(*b.err));
    return std::move(b.root);
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
}

ordered_json ToNlohmann(const Value& v) {
  ordered_json root;
  struct Frame {
    const Value* v;
    size_t i;
    ordered_json* out;
  };
  std::vector<Frame> stack;
  auto put = [&stack](const Value& src, ordered_json& dst) {
    switch (src.kind()) {
      case Kind::kNull: dst = nullptr; return;
      case Kind::kBool: dst = src.boolean(); return;
      case Kind::kNumber: SetNumber(dst, src.text()); return;
      case Kind::kString: dst = src.text(); return;
      case Kind::kArray: dst = ordered_json::array(); break;
      case Kind::kObject: dst = ordered_json::object(); break;
    }
    if (src.size() > 0) stack.push_back(Frame{&src, 0, &dst});
  };
  put(v, root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.i == f.v->size()) {
      stack.pop_back();
      continue;
    }
    const size_t i = f.i++;
    if (f.v->is_array()) {
      auto& a = f.out->get_ref<ordered_json::array_t&>();
      a.emplace_back();
      put(f.v->items()[i], a.back());
    } else {
      const Member& m = f.v->members()[i];
      put(m.value, f.out->get_ref<ordered_json::object_t&>()[m.key]);
    }
  }
  return root;
}

Value FromNlohmann(const ordered_json& j) {
  Value root;
  struct Frame {
    const ordered_json* j;
    size_t i;
    Value* out;
  };
  std::vector<Frame> stack;
  auto put = [&stack](const ordered_json& src, Value& dst) {
    switch (src.type()) {
      case ordered_json::value_t::boolean: dst = Value::Bool(src.get<bool>()); return;
      case ordered_json::value_t::number_integer: dst = Value::Int(src.get<int64_t>()); return;
      case ordered_json::value_t::number_unsigned: dst = Value::Uint(src.get<uint64_t>()); return;
      case ordered_json::value_t::number_float: dst = Value::Double(src.get<double>()); return;
      case ordered_json::value_t::string: dst = Value::String(src.get_ref<const std::string&>()); return;
      case ordered_json::value_t::binary: dst = Value::String(Base64(src.get_binary())); return;
      case ordered_json::value_t::array: dst = Value::Array(); break;
      case ordered_json::value_t::object: dst = Value::Object(); break;
      default: dst = Value(); return;
    }
    if (!src.empty()) stack.push_back(Frame{&src, 0, &dst});
  };
  put(j, root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.i == f.j->size()) {
      stack.pop_back();
      continue;
    }
    const size_t i = f.i++;
    if (f.j->is_array()) {
      Value& slot = f.out->Push(Value());
      put(NlohmannTree::Elem(*f.j, i), slot);
    } else {
      Value& slot = f.out->Append(std::string(NlohmannTree::Key(*f.j, i)), Value());
      put(NlohmannTree::MemberValue(*f.j, i), slot);
    }
  }
  return root;
}

const nlohmann::ordered_json* MemberValue(const nlohmann::ordered_json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it == obj.end()) {
    for (auto i = obj.begin(); i != obj.end(); ++i) {
      if (EqualFold(i.key(), key)) {
        it = i;
        break;
      }
    }
  }
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace deck::json

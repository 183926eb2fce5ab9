#include "generator/toml.h"

#include "base/fmt.h"

namespace deck::generator {

namespace {

bool BareKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += Sprintf("\\u%04X", static_cast<int>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string Key(std::string_view key) { return BareKey(key) ? std::string(key) : Quote(key); }

std::string Dotted(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '.';
    out += Key(p);
  }
  return out;
}

std::string Plain(const TomlValue& v) {
  switch (v.kind) {
    case TomlValue::Kind::kString: return Quote(v.text);
    case TomlValue::Kind::kInteger: return std::to_string(v.integer);
    case TomlValue::Kind::kBool: return v.flag ? "true" : "false";
    case TomlValue::Kind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < v.list.size(); ++i) {
        if (i > 0) out += ", ";
        out += Quote(v.list[i]);
      }
      return out + "]";
    }
    default: return {};
  }
}

class Writer {
 public:
  explicit Writer(std::string_view indent) : indent_(indent) {}

  void Table(const TomlValue& table, std::vector<std::string>& key) {
    for (const auto& [name, v] : table.members) {
      if (!v.Plain()) continue;
      out_ += Indent(key.size()) + Key(name) + " = " + Plain(v) + "\n";
    }
    for (const auto& [name, v] : table.members) {
      if (v.Plain()) continue;
      key.push_back(name);
      if (v.kind == TomlValue::Kind::kTable) {
        if (key.size() == 1 && !out_.empty()) out_ += "\n";
        out_ += Indent(key.size() - 1) + "[" + Dotted(key) + "]\n";
        Table(v, key);
      } else {
        for (const auto& element : v.elements) {
          if (!out_.empty()) out_ += "\n";
          out_ += Indent(key.size() - 1) + "[[" + Dotted(key) + "]]\n";
          Table(element, key);
        }
      }
      key.pop_back();
    }
  }

  std::string Take() { return std::move(out_); }

 private:
  std::string Indent(size_t times) const {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += indent_;
    return out;
  }

  std::string indent_;
  std::string out_;
};

}  // namespace

std::string EncodeTOML(const TomlValue& table, std::string_view indent) {
  Writer w(indent);
  std::vector<std::string> key;
  w.Table(table, key);
  return w.Take();
}

}  // namespace deck::generator

#include "orderedjson/orderedjson.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/rawjson.h"

namespace deck::orderedjson {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

constexpr std::string_view kEndOfInput = "unexpected end of JSON input";
constexpr std::string_view kAfterTop = "after top-level value";

// A byte that begins a JSON token other than a closing delimiter: what a
// streaming tokenizer would read as a second value.
bool StartsToken(char c) {
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' ||
         c == 'n';
}

std::string QuoteByte(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + char(c) + "'";
  static const char* hex = "0123456789abcdef";
  std::string s = "'\\x";
  s += hex[c >> 4];
  s += hex[c & 15];
  s += '\'';
  return s;
}

// What a complete value followed by more text is: always trailing data (one
// value read from a stream), trailing data when the rest starts a token (an
// object read token by token), or the decoder's syntax error (a whole text
// decoded at once).
enum class Trailing { kAlways, kTokenOnly, kSyntax };

// The strict reader's error in the shape of a streaming decoder's: positions
// count the offending byte as consumed, the end of the input is EOF, and a
// complete value followed by more text is trailing data.
Error Convert(std::string_view data, const Error& err, Trailing trailing) {
  const auto* syn = err.As<json::SyntaxError>();
  if (syn == nullptr) return err;
  if (syn->msg == kEndOfInput) {
    return trimSpace(data).empty() ? ErrEOF() : ErrUnexpectedEOF();
  }
  if (trailing != Trailing::kSyntax && std::string_view(syn->msg).ends_with(kAfterTop)) {
    const char c = syn->offset < data.size() ? data[syn->offset] : 0;
    if (trailing == Trailing::kAlways || StartsToken(c)) return ErrTrailingData();
    return Error::Typed(JSONSyntaxError{
        "invalid character " + QuoteByte(static_cast<unsigned char>(c)) + " looking for beginning of value",
        syn->offset + 1});
  }
  return Error::Typed(JSONSyntaxError{syn->msg, syn->offset + 1});
}

}  // namespace

const Error& ErrNotObject() {
  static const Error& e = *new Error("value is not a JSON object");
  return e;
}
const Error& ErrNotArray() {
  static const Error& e = *new Error("value is not a JSON array");
  return e;
}
const Error& ErrKeyNotString() {
  static const Error& e = *new Error("object key is not a string");
  return e;
}
const Error& ErrTrailingData() {
  static const Error& e = *new Error("unexpected data after the top-level JSON value");
  return e;
}
const Error& ErrEOF() {
  static const Error& e = *new Error("EOF");
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error& e = *new Error("unexpected EOF");
  return e;
}

std::optional<std::string> object::get(std::string_view key) const {
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (it->Key == key) return it->Val;
  }
  return std::nullopt;
}

void object::set(std::string_view key, std::string raw) {
  auto first = std::find_if(fields.begin(), fields.end(), [&](const field& f) { return f.Key == key; });
  if (first == fields.end()) {
    fields.push_back(field{std::string(key), std::move(raw)});
    return;
  }
  first->Val = std::move(raw);
  fields.erase(std::remove_if(first + 1, fields.end(), [&](const field& f) { return f.Key == key; }), fields.end());
}

void object::del(std::string_view key) {
  std::erase_if(fields, [&](const field& f) { return f.Key == key; });
}

std::vector<std::string> object::keys() const {
  std::vector<std::string> out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.push_back(f.Key);
  return out;
}

Result<object> parseObject(std::string_view data) {
  const std::string_view lead = data.substr(std::min(data.size(), data.find_first_not_of(" \t\r\n")));
  if (lead.empty()) return Fail(ErrEOF());
  if (lead.front() != '{') {
    if (StartsToken(lead.front())) return Fail(ErrNotObject());
    // Not a token at all: the tokenizer's own complaint.
    auto v = json::ParseValue(data);
    if (v) return Fail(ErrNotObject());
    return Fail(Convert(data, v.error(), Trailing::kTokenOnly));
  }
  auto v = json::ParseValue(data);
  if (!v) return Fail(Convert(data, v.error(), Trailing::kTokenOnly));
  object o;
  o.fields.reserve(v->members().size());
  for (const auto& m : v->members()) {
    o.fields.push_back(field{m.key, std::string(m.value.raw(data))});
  }
  return o;
}

Result<std::vector<std::string>> parseArray(std::string_view data) {
  const std::string_view t = trimSpace(data);
  if (!t.starts_with('[')) return Fail(ErrNotArray());
  auto v = json::ParseValue(t);
  if (!v) return Fail(Convert(t, v.error(), Trailing::kSyntax));
  std::vector<std::string> out;
  out.reserve(v->items().size());
  for (const auto& item : v->items()) out.emplace_back(item.raw(t));
  return out;
}

std::string stripSpace(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < raw.size()) {
        out += raw[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (IsSpace(c)) continue;
    if (c == '"') in_string = true;
    out += c;
  }
  return out;
}

std::string compactRaw(std::string_view raw) {
  if (!json::ParseValue(raw)) return std::string(raw);
  return stripSpace(raw);
}

std::string encodeCompact(const object& o) {
  std::string out = "{";
  for (size_t i = 0; i < o.fields.size(); ++i) {
    if (i > 0) out += ',';
    out += marshalNoEscape(std::string_view(o.fields[i].Key));
    out += ':';
    out += compactRaw(o.fields[i].Val);
  }
  out += '}';
  return out;
}

std::string encodeArrayCompact(const std::vector<std::string>& elems) {
  std::string out = "[";
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out += ',';
    out += compactRaw(elems[i]);
  }
  out += ']';
  return out;
}

std::string marshalNoEscape(const nlohmann::ordered_json& v) {
  try {
    json::MarshalOptions opts;
    opts.indent = "";
    opts.sort_keys = true;
    opts.escape_html = false;
    return json::Marshal(v, opts);
  } catch (...) {
    return "null";
  }
}

std::string marshalNoEscape(std::string_view s) { return json::QuoteJSONString(s, false); }

fileStyle detectStyle(std::string_view file) {
  fileStyle st;
  if (file.empty()) return st;
  st.bom = file.starts_with(kBOM);
  st.crlf = file.find("\r\n") != std::string_view::npos;
  st.finalNewline = file.back() == '\n';
  size_t start = 0;
  while (start <= file.size()) {
    size_t end = file.find('\n', start);
    if (end == std::string_view::npos) end = file.size();
    const std::string_view line = file.substr(start, end - start);
    const size_t run = line.find_first_not_of(" \t");
    if (run != 0 && run != std::string_view::npos) {
      st.indent = std::string(line.substr(0, run));
      return st;
    }
    start = end + 1;
  }
  return st;
}

std::string indentCompact(std::string_view compact, std::string_view prefix, std::string_view unit) {
  std::string out;
  out.reserve(compact.size() * 2);
  size_t depth = 0;
  // After an opening bracket: the line break waits, so "{}" and "[]" stay together.
  bool need_indent = false;
  auto newline = [&] {
    out += '\n';
    out.append(prefix);
    for (size_t i = 0; i < depth; ++i) out.append(unit);
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (c == '"') {
      if (need_indent) {
        need_indent = false;
        ++depth;
        newline();
      }
      size_t j = i + 1;
      while (j < compact.size() && compact[j] != '"') j += compact[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, compact.size());
      out.append(compact.substr(i, j - i));
      i = j - 1;
      continue;
    }
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '{':
      case '[':
        need_indent = true;
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          newline();
        }
        out += c;
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

std::optional<std::string> indentJSON(std::string_view compact, std::string_view indent) {
  if (!json::ParseValue(compact)) return std::nullopt;
  return indentCompact(stripSpace(compact), "", indent);
}

std::string render(const fileStyle& st, std::string_view compact) {
  return finishLayout(st, indentJSON(compact, st.indent).value_or(std::string(compact)));
}

std::string finishLayout(const fileStyle& st, std::string out) {
  if (st.finalNewline) out += '\n';
  if (st.crlf) {
    std::string crlf;
    crlf.reserve(out.size() + out.size() / 8);
    for (char c : out) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    out = std::move(crlf);
  }
  if (st.bom) out.insert(0, kBOM);
  return out;
}

std::optional<Error> validateJSON(std::string_view data) {
  auto v = json::ParseValue(data);
  if (v) return std::nullopt;
  return Convert(data, v.error(), Trailing::kAlways);
}

std::optional<errorPos> jsonErrorPos(std::string_view text, const Error& err) {
  size_t offset = 0;
  if (const auto* own = err.As<JSONSyntaxError>()) {
    offset = own->Offset;
  } else if (const auto* syn = err.As<json::SyntaxError>()) {
    offset = syn->msg == kEndOfInput ? text.size() : syn->offset + 1;
  } else if (err.Is(ErrEOF()) || err.Is(ErrUnexpectedEOF())) {
    offset = text.size();
  } else {
    return std::nullopt;
  }
  offset = std::min(offset, text.size());
  errorPos p{1, 1};
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.col = 1;
    } else {
      ++p.col;
    }
  }
  return p;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view stripBOM(std::string_view s) {
  if (s.starts_with(kBOM)) s.remove_prefix(kBOM.size());
  return s;
}

}  // namespace deck::orderedjson

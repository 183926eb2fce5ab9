/*
 * Puts a new hooks value into a JSON file by cutting its text, so what lies outside that value
 * keeps its spacing and order. replaceHooksValue sets a byte order mark aside, asks topLevelSpans
 * where the top-level values lie, then replaces the hooks value or appends a member after the last
 * one. A blank file or an empty object is rendered afresh in the detected style.
 */
#include "hookstudio/splice.h"

#include "base/rawjson.h"
#include "orderedjson/orderedjson.h"

namespace deck::hookstudio {

namespace oj = orderedjson;

Result<std::vector<valueSpan>> topLevelSpans(std::string_view data) {
  const size_t first = data.find_first_not_of(" \t\r\n");
  // Checked before parsing, so that arrays and scalars give ErrNotObject and members() is asked of
  // an object.
  if (first == std::string_view::npos || data[first] != '{') return Fail(oj::ErrNotObject());
  auto v = json::ParseValue(data);
  if (!v) return Fail(v.error());
  std::vector<valueSpan> out;
  out.reserve(v->members().size());
  for (const auto& m : v->members()) {
    const json::Span s = m.value.span();
    if (s.end > data.size() || s.begin > s.end) return Fail("cannot locate value span");
    out.push_back({m.key, s.begin, s.end});
  }
  return out;
}

namespace {

// The run of blanks and tabs that starts the line on which offset `at` lies.
std::string linePrefix(std::string_view text, size_t at) {
  // At offset 0 there is no earlier line, and at - 1 would wrap round.
  const size_t nl = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
  size_t i = nl == std::string_view::npos ? 0 : nl + 1;
  const size_t begin = i;
  while (i < at && (text[i] == ' ' || text[i] == '\t')) ++i;
  return std::string(text.substr(begin, i - begin));
}

std::string indented(std::string_view compact, std::string_view prefix, const oj::fileStyle& st) {
  std::string out;
  if (oj::validateJSON(compact)) {
    out = std::string(compact);
  } else {
    out = oj::indentCompact(compact, prefix, st.indent);
  }
  if (!st.crlf) return out;
  std::string crlf;
  crlf.reserve(out.size() + 16);
  for (char c : out) {
    // Each "\n" gets a "\r" before it, so the text must not hold "\r\n" already.
    if (c == '\n') crlf.push_back('\r');
    crlf.push_back(c);
  }
  return crlf;
}

}  // namespace

Result<std::string> replaceHooksValue(std::string_view file, std::string_view hooksCompact) {
  const oj::fileStyle st = oj::detectStyle(file);
  const bool bom = file.starts_with(oj::kBOM);
  // Spans are offsets into rest, without the mark, so the cuts below must use rest and not file.
  const std::string_view rest = bom ? file.substr(oj::kBOM.size()) : file;
  const std::string only = "{" + oj::marshalNoEscape(std::string_view("hooks")) + ":" + std::string(hooksCompact) + "}";
  if (oj::trimSpace(rest).empty()) return oj::render(st, only);
  auto spans = topLevelSpans(rest);
  if (!spans) return Fail(spans.error());
  if (spans->empty()) return oj::render(st, only);
  std::string out = bom ? std::string(oj::kBOM) : std::string();
  const valueSpan* hooks = nullptr;
  for (const auto& s : *spans) {
    // With duplicate keys the last one wins, as no break ends the search.
    if (s.key == "hooks") hooks = &s;
  }
  if (hooks) {
    const std::string prefix = linePrefix(rest, hooks->start);
    out.append(rest.substr(0, hooks->start));
    out.append(indented(hooksCompact, prefix, st));
    out.append(rest.substr(hooks->end));
    return out;
  }
  const valueSpan& last = spans->back();
  std::string prefix = linePrefix(rest, last.start);
  // In a one-line file such as {"a": 1} the line has no indent, so the style's own unit is used,
  // and hooks goes on a new line before the closing brace.
  if (prefix.empty()) prefix = st.indent;
  out.append(rest.substr(0, last.end));
  out.append(",");
  out.append(st.crlf ? "\r\n" : "\n");
  out.append(prefix);
  out.append(oj::marshalNoEscape(std::string_view("hooks")));
  out.append(": ");
  out.append(indented(hooksCompact, prefix, st));
  out.append(rest.substr(last.end));
  return out;
}

}  // namespace deck::hookstudio

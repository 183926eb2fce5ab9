/*
 * Turns dotenv text into a key map and rewrites single entries in place. ParseDotEnv and SetDotEnv
 * both split the text with DotenvLines and match each line with ParseDotEnvLine, so they agree on
 * what counts as an entry. FormatDotEnvValue picks the quoting for written values with that reader
 * in mind, so a change to one of the two has to be matched in the other.
 */
#include "cfgedit/dotenv.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/strings.h"

namespace deck::cfgedit {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Compiled once. Latin-1 keeps every byte matchable: the pattern itself is
// ASCII, so multi-byte UTF-8 and stray bytes match the negated classes alike.
const RE2& LinePattern() {
  // Built on first use and never deleted, so the reference stays valid even while static objects
  // are destroyed at exit.
  static const RE2* re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_log_errors(false);
    // The quoted forms are tried before the plain one, which stops at #: K=abc#def gives abc,
    // while K="a#b" keeps its #. A colon must touch the key and have white space after it.
    return new RE2(R"re(^\s*(?:export\s+)?([\w.-]+)(?:\s*=\s*?|:\s+?)(\s*'(?:\\'|[^'])*'|\s*"(?:\\"|[^"])*"|\s*`(?:\\`|[^`])*`|[^#\r\n]+)?\s*(?:#.*)?$)re",
                   opts);
  }();
  return *re;
}

bool ContainsAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

std::string_view DropBOM(std::string_view text) {
  if (text.starts_with(kBOM)) text.remove_prefix(kBOM.size());
  return text;
}

}  // namespace

namespace internal {

std::vector<std::string> DotenvLines(std::string_view text) {
  text = DropBOM(text);
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    // A last line without a break ends at the text's end; pos then passes size() and the loop
    // stops.
    if (lf == std::string_view::npos) lf = text.size();
    std::string_view line = text.substr(pos, lf - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    pos = lf + 1;
  }
  return lines;
}

DotEnvEntry ParseDotEnvLine(std::string_view line) {
  DotEnvEntry e;
  std::string raw;
  if (!RE2::FullMatch(line, LinePattern(), &e.key, &raw)) return DotEnvEntry{};
  e.is_entry = true;
  std::string_view v = TrimSpace(raw);
  // The length test keeps a lone quote mark, which is its own front and back, as the value.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'' || v.front() == '`') && v.back() == v.front()) {
    const bool double_quoted = v.front() == '"';
    v = v.substr(1, v.size() - 2);
    if (double_quoted) {
      e.value = ReplaceAll(ReplaceAll(v, "\\n", "\n"), "\\r", "\r");
      return e;
    }
  }
  e.value = std::string(v);
  return e;
}

bool HasEscapeSeq(std::string_view value) { return Contains(value, "\\n") || Contains(value, "\\r"); }

std::string FormatDotEnvValue(std::string_view value) {
  // Written bare, a # would start a comment and outer spaces would be trimmed.
  if (!value.empty() && !ContainsAny(value, std::string_view(" #\"'`\t\r\n"))) return std::string(value);
  const bool has_break = ContainsAny(value, "\r\n");
  const bool has_apostrophe = Contains(value, "'");
  // The reader turns \n and \r into line breaks only inside quote marks.
  if (HasEscapeSeq(value) && !has_break) {
    // Neither of these quotings expands escapes on reading: a \n is written 'a \n', and it's \n
    // goes into backquotes.
    if (!has_apostrophe) return "'" + std::string(value) + "'";
    if (!Contains(value, "`")) return "`" + std::string(value) + "`";
  }
  // Inside quote marks the reader would keep the backslashes of \" escapes.
  if (Contains(value, "\"") && !has_apostrophe && !has_break) return "'" + std::string(value) + "'";
  // An entry is one line, so real line breaks are written here as escapes.
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace internal

DotEnv ParseDotEnv(std::string_view text) {
  DotEnv out;
  for (const auto& line : internal::DotenvLines(text)) {
    auto e = internal::ParseDotEnvLine(line);
    if (e.is_entry) out[e.key] = std::move(e.value);
  }
  return out;
}

std::string SetDotEnv(std::string_view text, const DotEnv& set, const std::vector<std::string>& remove) {
  // Taken before DropBOM removes the mark, which goes back on at the end.
  const bool had_bom = text.starts_with(kBOM);
  text = DropBOM(text);
  const std::string_view eol = Contains(text, "\r\n") ? "\r\n" : "\n";
  const std::set<std::string, std::less<>> removed(remove.begin(), remove.end());

  std::vector<std::string> out;
  std::set<std::string, std::less<>> written;
  for (auto& line : internal::DotenvLines(text)) {
    const auto e = internal::ParseDotEnvLine(line);
    if (e.is_entry) {
      if (auto it = set.find(e.key); it != set.end()) {
        // The insert succeeds once per key, so later duplicates are dropped. The line is built
        // anew, without its export prefix or comment.
        if (written.insert(e.key).second) out.push_back(e.key + "=" + internal::FormatDotEnvValue(it->second));
        continue;
      }
      if (removed.contains(e.key)) continue;
    }
    out.push_back(std::move(line));
  }
  while (!out.empty() && TrimSpace(out.back()).empty()) out.pop_back();
  for (const auto& [key, value] : set) {
    if (!written.contains(key)) out.push_back(key + "=" + internal::FormatDotEnvValue(value));
  }
  // With no lines left, the byte-order mark goes too.
  if (out.empty()) return "";

  std::string result = had_bom ? std::string(kBOM) : std::string();
  for (const auto& line : out) {
    result += line;
    result += eol;
  }
  return result;
}

bool DotEnvHasContent(std::string_view text) { return !TrimSpace(DropBOM(text)).empty(); }

}  // namespace deck::cfgedit

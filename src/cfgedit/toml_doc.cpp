/*
 * Edits TOML text as a list of lines with an index laid over it. ParseTOMLDoc strips the byte
 * order mark, unifies the line breaks and fills Lines; Reindex then walks them once with a
 * tomlScanner and records headers and entries. Set, Unset and RemoveTable look up positions in
 * that index, splice Lines and index again, so line numbers taken before an edit are stale after
 * it. String joins the lines with the recorded break style. TOMLString and BareOrQuotedKey turn
 * plain text into the literals and keys that such edits need.
 */
#include "cfgedit/toml_doc.h"

#include <cstdio>

#include "base/strings.h"

namespace deck::cfgedit {
namespace {

// Carried from line to line during one indexing pass: an open multi-line
// string and the bracket depth of arrays and inline tables. The depth is not
// clamped, so a stray closing bracket leaves it below zero.
struct tomlScanner {
  char open = 0;  // 0, '"' for """ or '\'' for '''
  int depth = 0;

  bool inValue() const { return open != 0 || depth > 0; }

  // Scans one line (or the rest of one); returns the offset of a comment's
  // '#', if the line has one outside strings.
  std::optional<size_t> scan(std::string_view line) {
    size_t i = 0;
    const size_t n = line.size();
    while (i < n) {
      if (open != 0) {
        bool closed = false;
        while (i < n) {
          // Only the double-quoted kind has escapes. Jumping two places keeps an escaped quote
          // from counting towards the closing three; after a backslash at the line's end i lies
          // past n, which the loop conditions allow for.
          if (open == '"' && line[i] == '\\') {
            i += 2;
            continue;
          }
          if (line[i] == open && i + 2 < n && line[i + 1] == open && line[i + 2] == open) {
            i += 3;
            // A string may end with one or two of its quote characters.
            for (int extra = 0; extra < 2 && i < n && line[i] == open; ++extra) ++i;
            open = 0;
            closed = true;
            break;
          }
          ++i;
        }
        // open stays set, so the next call carries on inside the string.
        if (!closed) return std::nullopt;
        continue;
      }
      const char c = line[i];
      if (c == '#') return i;
      if (c == '"' || c == '\'') {
        // Three quotes open a multi-line string. An empty "" fails this test and falls to the
        // one-line branch, where its second quote closes it at once.
        if (i + 2 < n && line[i + 1] == c && line[i + 2] == c) {
          open = c;
          i += 3;
          continue;
        }
        // A one-line string never sets open: without a closing quote it ends with the line and
        // does not swallow the lines below.
        ++i;
        while (i < n) {
          if (c == '"' && line[i] == '\\') {
            i += 2;
            continue;
          }
          if (line[i] == c) {
            ++i;
            break;
          }
          ++i;
        }
        continue;
      }
      // Brackets inside strings do not get here, so "--port=[7000]" leaves the depth as it is.
      if (c == '[' || c == '{') ++depth;
      if (c == ']' || c == '}') --depth;
      ++i;
    }
    return std::nullopt;
  }
};

// Skips a quoted string starting at line[i] (a quote character); returns the
// offset after its closing quote, or the line's length when unterminated.
size_t skipString(std::string_view line, size_t i) {
  const char q = line[i++];
  while (i < line.size()) {
    if (q == '"' && line[i] == '\\') {
      i += 2;
      continue;
    }
    if (line[i] == q) return i + 1;
    ++i;
  }
  return line.size();
}

// The offset of the '=' between key and value, if the line has one before
// any comment.
std::optional<size_t> findEquals(std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    // Quoted keys are jumped over, so for "a=b" = 1 the result is 6, not 2.
    if (c == '"' || c == '\'') {
      i = skipString(line, i);
      continue;
    }
    if (c == '#') return std::nullopt;
    if (c == '=') return i;
    ++i;
  }
  return std::nullopt;
}

// Dotted key or header path to segments, quotes removed (escapes are not
// decoded: a backslash only protects the character after it). Spaces and
// tabs count only inside quotes, so " a" and "a" stay different keys.
TOMLPath splitKey(std::string_view text) {
  text = TrimSpace(text);
  TOMLPath out;
  std::string cur;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        cur += text[i++];
      }
      ++i;
      continue;
    }
    if (c == '\'') {
      ++i;
      while (i < text.size() && text[i] != '\'') cur += text[i++];
      ++i;
      continue;
    }
    if (c == '.') {
      out.push_back(std::move(cur));
      cur.clear();
    } else if (c != ' ' && c != '\t') {
      cur += c;
    }
    ++i;
  }
  // The last segment has no dot after it. Empty text still gives one empty segment, so the header
  // [] gets a path of one empty string and is not mistaken for the root, whose path has no
  // segments.
  out.push_back(std::move(cur));
  return out;
}

// Expects text that starts with '['. The path ends at the first ']' outside quotes and nothing
// after it is looked at: ["x]y"] # c gives the single segment x]y.
TOMLHeader parseHeader(std::string_view trimmed, int line) {
  TOMLHeader h;
  h.Line = line;
  h.Array = HasPrefix(trimmed, "[[");
  std::string_view rest = trimmed.substr(h.Array ? 2 : 1);
  size_t i = 0;
  while (i < rest.size()) {
    const char c = rest[i];
    if (c == '"' || c == '\'') {
      i = skipString(rest, i);
      continue;
    }
    if (c == ']') {
      h.Path = splitKey(rest.substr(0, i));
      return h;
    }
    ++i;
  }
  return h;
}

std::string indentOf(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return std::string(line.substr(0, i));
}

bool isBlank(std::string_view line) { return TrimSpace(line).empty(); }

}  // namespace

TOMLDoc ParseTOMLDoc(std::string_view text) {
  TOMLDoc doc;
  if (HasPrefix(text, "\xEF\xBB\xBF")) {
    doc.BOM = true;
    text.remove_prefix(3);
  }
  std::string s(text);
  if (Contains(s, "\r\n")) {
    doc.CRLF = true;
    s = ReplaceAll(s, "\r\n", "\n");
  }
  // A final break ends the last line and does not start another: "a\n" and "a" both give one line,
  // "\n\n" gives two empty ones.
  if (!s.empty() && s.back() == '\n') s.pop_back();
  if (!s.empty()) doc.Lines = Split(s, "\n");
  doc.Reindex();
  return doc;
}

void TOMLDoc::Reindex() {
  Headers.clear();
  KVs.clear();
  tomlScanner sc;
  TOMLPath table;
  long pending = -1;  // index into KVs of a value still open
  for (int i = 0; i < static_cast<int>(Lines.size()); ++i) {
    const std::string_view line = Lines[i];
    // This comes before the header and key checks, so a line such as [t] within a multi-line
    // string is not indexed.
    if (sc.inValue()) {
      sc.scan(line);
      if (!sc.inValue() && pending >= 0) {
        KVs[pending].End = i;
        pending = -1;
      }
      continue;
    }
    const std::string_view trimmed = TrimSpace(line);
    if (HasPrefix(trimmed, "[")) {
      Headers.push_back(parseHeader(trimmed, i));
      // Array headers set the path too, so the entries of all [[t]] elements share one table path.
      table = Headers.back().Path;
      continue;
    }
    if (trimmed.empty() || HasPrefix(trimmed, "#")) continue;
    const auto eq = findEquals(line);
    if (!eq) continue;
    TOMLKV kv;
    kv.Key = splitKey(line.substr(0, *eq));
    kv.Table = table;
    kv.Start = kv.End = i;
    // Scanning starts behind the '=', so quotes and brackets in the key do not reach the scanner's
    // state.
    const std::string_view rest = line.substr(*eq + 1);
    const auto comment = sc.scan(rest);
    if (sc.inValue()) {
      // Value and Comment stay empty here; End is corrected on the line where the scanner leaves
      // the value.
      KVs.push_back(std::move(kv));
      pending = static_cast<long>(KVs.size()) - 1;
      continue;
    }
    if (comment) {
      kv.Value = std::string(TrimSpace(rest.substr(0, *comment)));
      kv.Comment = std::string(TrimSpace(rest.substr(*comment)));
    } else {
      kv.Value = std::string(TrimSpace(rest));
    }
    KVs.push_back(std::move(kv));
  }
  // A value that never closes takes in the rest of the document.
  if (pending >= 0) KVs[pending].End = static_cast<int>(Lines.size()) - 1;
}

std::string TOMLDoc::String() const {
  std::string out;
  if (BOM) out = "\xEF\xBB\xBF";
  const std::string_view br = CRLF ? "\r\n" : "\n";
  for (const auto& l : Lines) {
    out += l;
    out += br;
  }
  return out;
}

std::optional<TOMLKV> TOMLDoc::Find(const TOMLPath& table, std::string_view key) const {
  for (const auto& kv : KVs) {
    // The entry is returned as a copy, so it outlives the rebuild of KVs that an edit causes. The
    // kind of header is not compared: with several [[t]] elements, the first one holding the key
    // wins.
    if (kv.Table == table && kv.Key.size() == 1 && kv.Key[0] == key) return kv;
  }
  return std::nullopt;
}

std::optional<size_t> TOMLDoc::findTableHeader(const TOMLPath& table) const {
  for (size_t i = 0; i < Headers.size(); ++i) {
    if (!Headers[i].Array && Headers[i].Path == table) return i;
  }
  return std::nullopt;
}

int TOMLDoc::sectionEnd(size_t header_index) const {
  // Whatever header comes next ends the section, including a sub-table such as [t.sub].
  if (header_index + 1 < Headers.size()) return Headers[header_index + 1].Line;
  return static_cast<int>(Lines.size());
}

std::optional<TOMLTableRange> TOMLDoc::TableRange(const TOMLPath& table) const {
  const auto h = findTableHeader(table);
  if (!h) return std::nullopt;
  return TOMLTableRange{Headers[*h].Line, sectionEnd(*h)};
}

bool TOMLDoc::Set(const TOMLPath& table, std::string_view key, std::string_view value) {
  const std::string body = std::string(key) + " = " + std::string(value);
  if (const auto kv = Find(table, key)) {
    std::string line = indentOf(Lines[kv->Start]) + body;
    if (kv->Start == kv->End && !kv->Comment.empty()) line += " " + kv->Comment;
    replaceLines(kv->Start, kv->End, {line});
    return true;
  }
  if (!table.empty()) {
    const auto h = findTableHeader(table);
    if (!h) return false;
    const int header_line = Headers[*h].Line;
    const int end = sectionEnd(*h);
    // A table without entries gets the new line right below its header, indented like the header.
    int at = header_line + 1;
    std::string indent = indentOf(Lines[header_line]);
    for (const auto& kv : KVs) {
      if (kv.Table == table && kv.Start > header_line && kv.Start < end) {
        at = kv.End + 1;
        indent = indentOf(Lines[kv.Start]);
      }
    }
    insertLines(at, {indent + body});
    return true;
  }
  const TOMLKV* last_root = nullptr;
  for (const auto& kv : KVs) {
    if (kv.Table.empty()) last_root = &kv;
  }
  if (last_root) {
    // Position and indentation are taken first, because insertLines rebuilds KVs and leaves
    // last_root dangling.
    const int at = last_root->End + 1;
    const std::string indent = indentOf(Lines[last_root->Start]);
    insertLines(at, {indent + body});
    return true;
  }
  // Below a header the line would belong to that table, so the first root entry goes above all
  // headers, set off by an empty line.
  if (!Headers.empty()) {
    insertLines(Headers.front().Line, {body, ""});
    return true;
  }
  int at = static_cast<int>(Lines.size());
  while (at > 0 && isBlank(Lines[at - 1])) --at;
  insertLines(at, {body});
  return true;
}

TOMLRemoved TOMLDoc::Unset(const TOMLPath& table, std::string_view key) {
  const auto kv = Find(table, key);
  if (!kv) return {};
  TOMLRemoved out;
  out.Found = true;
  // Copied before the splice; End is inclusive, hence the + 1.
  out.Lines.assign(Lines.begin() + kv->Start, Lines.begin() + kv->End + 1);
  replaceLines(kv->Start, kv->End, {});
  return out;
}

TOMLRemoved TOMLDoc::RemoveTable(const TOMLPath& table) {
  const auto hi = findTableHeader(table);
  if (!hi) return {};
  const int h = Headers[*hi].Line;
  const int e = sectionEnd(*hi);
  // Starting at the header makes a table without entries lose just that one line.
  int last = h;
  for (const auto& kv : KVs) {
    if (kv.Start > h && kv.Start < e && kv.End > last) last = kv.End;
  }
  TOMLRemoved out;
  out.Found = true;
  out.Lines.assign(Lines.begin() + h, Lines.begin() + last + 1);
  int remove_to = last;
  // Keep one blank line between the neighbours, not two.
  if ((h == 0 || isBlank(Lines[h - 1])) && last + 1 < e && isBlank(Lines[last + 1])) remove_to = last + 1;
  // Removing the last table can leave its separator at the end, so trailing blank lines are
  // dropped as well.
  Lines.erase(Lines.begin() + h, Lines.begin() + remove_to + 1);
  while (!Lines.empty() && isBlank(Lines.back())) Lines.pop_back();
  Reindex();
  return out;
}

void TOMLDoc::AppendTable(std::string_view header, const std::vector<std::string>& body) {
  while (!Lines.empty() && isBlank(Lines.back())) Lines.pop_back();
  if (!Lines.empty()) Lines.emplace_back();
  Lines.emplace_back(header);
  Lines.insert(Lines.end(), body.begin(), body.end());
  Reindex();
}

// Replaces the lines first to last, both inclusive, by any number of lines; an empty list deletes
// them.
void TOMLDoc::replaceLines(int first, int last, const std::vector<std::string>& lines) {
  std::vector<std::string> out(Lines.begin(), Lines.begin() + first);
  out.insert(out.end(), lines.begin(), lines.end());
  out.insert(out.end(), Lines.begin() + last + 1, Lines.end());
  Lines = std::move(out);
  Reindex();
}

// Inserts before the line at pos; pos may equal the line count, which appends.
void TOMLDoc::insertLines(int pos, const std::vector<std::string>& lines) {
  Lines.insert(Lines.begin() + pos, lines.begin(), lines.end());
  Reindex();
}

std::string TOMLString(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const DecodedRune r = DecodeRune(text, i);
    i += r.size;
    switch (r.rune) {
      // Inside the switch, continue goes on with the while loop, so an escaped character skips the
      // code below.
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (r.rune < 0x20 || r.rune == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u00%02X", static_cast<unsigned>(r.rune));
      out += buf;
      continue;
    }
    AppendRune(out, r.rune);
  }
  out += '"';
  return out;
}

std::string BareOrQuotedKey(std::string_view text) {
  if (text.empty()) return "\"\"";
  for (const char c : text) {
    // Bytes are checked one by one, so a non-ASCII letter leads to quotes. So does a dot, which in
    // a bare key would separate two segments.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return TOMLString(text);
  }
  return std::string(text);
}

}  // namespace deck::cfgedit

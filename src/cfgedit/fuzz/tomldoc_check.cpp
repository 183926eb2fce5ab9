/*
 * Tests the line-based TOMLDoc editor on one input, with toml++ as an independent reader. The
 * input's first line gives an operation letter and a number that picks a key or table; the rest is
 * the document. A document that toml++ reads must first write back as Normalised predicts, then
 * gets one edit. The expected lines are worked out from a copy taken before that edit, and the
 * edited text must still parse. nullopt means that nothing broke or that the input was not
 * suitable; a string says what broke.
 */
#include "cfgedit/fuzz/tomldoc_check.h"

#include <toml++/toml.h>

#include <vector>

#include "base/fmt.h"
#include "base/strings.h"
#include "cfgedit/toml_doc.h"

namespace deck::cfgedit::fuzz {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

std::optional<toml::table> Read(const std::string& text) {
  try {
    // toml++ reports bad syntax by throwing here; callers see an empty optional instead.
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// The table at path, when every step is a table (not an array of tables).
const toml::table* Navigate(const toml::table& root, const TOMLPath& path) {
  const toml::table* t = &root;
  for (const auto& seg : path) {
    const toml::node* n = t->get(seg);
    // A null result makes the callers skip their read-back, as a path does not say which element
    // of an array of tables is meant.
    if (!n || !n->is_table()) return nullptr;
    t = n->as_table();
  }
  return t;
}

bool Blank(std::string_view l) { return TrimSpace(l).empty(); }

std::string Indent(std::string_view l) {
  size_t i = 0;
  while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
  return std::string(l.substr(0, i));
}

// What the document must write back as without edits.
std::string Normalised(std::string_view doc) {
  const bool bom = doc.starts_with(kBOM);
  if (bom) doc.remove_prefix(kBOM.size());
  const bool crlf = Contains(doc, "\r\n");
  // Breaks are brought to LF first so that the later step back to CR LF cannot double a CR. One CR
  // LF anywhere decides for the whole text: "a=1\r\nb=2" becomes "a=1\r\nb=2\r\n".
  std::string s = ReplaceAll(doc, "\r\n", "\n");
  // A text that is one line break holds no line: it writes back empty.
  if (s == "\n") s.clear();
  if (!s.empty() && s.back() != '\n') s += '\n';
  if (crlf) s = ReplaceAll(s, "\n", "\r\n");
  return bom ? std::string(kBOM) + s : s;
}

// Lines [from, from+count) of before replaced by `with` must give after.
std::optional<std::string> SameOutside(const std::vector<std::string>& before, const std::vector<std::string>& after,
                                       size_t from, size_t count, const std::vector<std::string>& with) {
  // Builds the complete expected file, so the replacement lines are compared as well as those
  // around them. from + count must not exceed before.size(), or the iterators run past the end.
  std::vector<std::string> want(before.begin(), before.begin() + from);
  want.insert(want.end(), with.begin(), with.end());
  want.insert(want.end(), before.begin() + from + count, before.end());
  if (want == after) return std::nullopt;
  return Sprintf("lines outside the edit changed (edit at %d, %d lines)", static_cast<int>(from),
                 static_cast<int>(count));
}

}  // namespace

std::optional<std::string> CheckTOMLDoc(std::string_view input) {
  const size_t lf = input.find('\n');
  const std::string_view head = input.substr(0, lf);
  const std::string doc(lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1));
  const char op = head.empty() ? 0 : head[0];
  size_t pick = 0;
  // Looks at no more than seven characters after the letter, so pick stays below 10,000,000 and
  // cannot overflow. Other characters are skipped: "s 12" gives 12.
  for (size_t i = 1; i < head.size() && i < 8; ++i) {
    if (head[i] >= '0' && head[i] <= '9') pick = pick * 10 + (head[i] - '0');
  }
  // Text that toml++ rejects says nothing about the editor, so it counts as passing.
  if (!Read(doc)) return std::nullopt;

  TOMLDoc d = ParseTOMLDoc(doc);
  if (d.String() != Normalised(doc)) return "the unedited document does not write back as it was";
  // Copied now because the edits below change d.Lines.
  const std::vector<std::string> before = d.Lines;

  std::vector<TOMLKV> keys;  // bare one-segment keys, as callers pass them
  for (const auto& kv : d.KVs) {
    // A key that BareOrQuotedKey returns unchanged can go into the expected line as it stands.
    if (kv.Key.size() == 1 && BareOrQuotedKey(kv.Key[0]) == kv.Key[0]) keys.push_back(kv);
  }
  std::vector<TOMLHeader> tables;
  for (const auto& h : d.Headers) {
    if (!h.Array) tables.push_back(h);
  }
  // Escapes in quoted keys are not decoded, so two different tables can
  // index to one path ("\u0041" and u0041); edits then reach the first.
  for (size_t i = 0; i < tables.size(); ++i) {
    for (size_t j = i + 1; j < tables.size(); ++j) {
      if (tables[i].Path == tables[j].Path) return std::nullopt;
    }
  }

  switch (op) {
    case 's': {
      if (keys.empty()) return std::nullopt;
      // The remainder keeps a large pick in range: 7 with three keys takes index 1. k refers into
      // keys rather than d.KVs, so changes to d.KVs cannot leave it dangling.
      const auto& k = keys[pick % keys.size()];
      const auto target = d.Find(k.Table, k.Key[0]);
      if (!target) return "Find misses an indexed entry";
      if (!d.Set(k.Table, k.Key[0], "\"fuzz\"")) return "Set of an existing entry returned false";
      // Indentation is kept and the spacing around = becomes one space each side. The end comment
      // is expected back only when the old value stood on a single line.
      std::string line = Indent(before[target->Start]) + k.Key[0] + " = \"fuzz\"";
      if (target->Start == target->End && !target->Comment.empty()) line += " " + target->Comment;
      if (auto bad = SameOutside(before, d.Lines, target->Start, target->End - target->Start + 1, {line})) return bad;
      const auto t = Read(d.String());
      if (!t) return "Set made the document unreadable";
      if (const auto* tbl = Navigate(*t, k.Table)) {
        if ((*tbl)[k.Key[0]].value<std::string>() != "fuzz") return "the set value does not read back";
      }
      return std::nullopt;
    }
    case 'u': {
      if (keys.empty()) return std::nullopt;
      const auto& k = keys[pick % keys.size()];
      const auto target = d.Find(k.Table, k.Key[0]);
      if (!target) return "Find misses an indexed entry";
      const auto got = d.Unset(k.Table, k.Key[0]);
      if (!got.Found) return "Unset of an existing entry found nothing";
      // The same span as for a set, but with nothing put in its place.
      if (auto bad = SameOutside(before, d.Lines, target->Start, target->End - target->Start + 1, {})) return bad;
      const auto t = Read(d.String());
      if (!t) return "Unset made the document unreadable";
      if (const auto* tbl = Navigate(*t, k.Table)) {
        if (tbl->contains(k.Key[0])) return "the deleted key still reads back";
      }
      return std::nullopt;
    }
    case 'n': {
      constexpr std::string_view key = "fuzz_new_key";
      // If the name is already in the text, the new line could not be told from the old content.
      if (Contains(doc, key)) return std::nullopt;
      // No remainder here: with two tables, 0 and 1 pick a table and anything higher means the
      // root table, which would otherwise never be tried.
      const TOMLPath table = pick < tables.size() ? tables[pick].Path : TOMLPath{};
      if (!d.Set(table, key, "1")) return "Set into an existing table returned false";
      // The place of the new line is not predicted but found as the first line that differs.
      size_t at = 0;
      while (at < before.size() && at < d.Lines.size() && before[at] == d.Lines[at]) ++at;
      if (at >= d.Lines.size() || TrimSpace(d.Lines[at]) != "fuzz_new_key = 1") return "no new key line";
      std::vector<std::string> added = {d.Lines[at]};
      // Two more lines than before means that a blank line came with the key, which is accepted
      // directly after it.
      if (d.Lines.size() == before.size() + 2) added.push_back("");
      if (auto bad = SameOutside(before, d.Lines, at, 0, added)) return bad;
      const auto t = Read(d.String());
      if (!t) return "Set of a new key made the document unreadable";
      if (const auto* tbl = Navigate(*t, table)) {
        if ((*tbl)[key].value<int64_t>() != 1) return "the new key does not read back";
      }
      return std::nullopt;
    }
    case 'r': {
      if (tables.empty()) return std::nullopt;
      const TOMLHeader h = tables[pick % tables.size()];
      // The section runs to the next header of either kind, or to the end of the file. The first
      // header past h.Line is taken, so this relies on d.Headers being in line order.
      int section_end = static_cast<int>(before.size());
      for (const auto& other : d.Headers) {
        if (other.Line > h.Line) {
          section_end = other.Line;
          break;
        }
      }
      const auto got = d.RemoveTable(h.Path);
      if (!got.Found || got.Lines.empty()) return "RemoveTable of an existing table found nothing";
      const size_t last = h.Line + got.Lines.size() - 1;
      size_t count = got.Lines.size();
      if ((h.Line == 0 || Blank(before[h.Line - 1])) && static_cast<int>(last) + 1 < section_end &&
          Blank(before[last + 1])) {
        ++count;
      }
      std::vector<std::string> want(before.begin(), before.begin() + h.Line);
      want.insert(want.end(), before.begin() + h.Line + count, before.end());
      while (!want.empty() && Blank(want.back())) want.pop_back();
      // Blank lines at the end were taken off want, so removing the last table must leave no empty
      // tail.
      if (want != d.Lines) return "RemoveTable changed lines outside the table";
      const auto t = Read(d.String());
      if (!t) return "RemoveTable made the document unreadable";
      return std::nullopt;
    }
    case 'a': {
      constexpr std::string_view name = "fuzz_new_table";
      if (Contains(doc, name)) return std::nullopt;
      d.AppendTable("[fuzz_new_table]", {"k = 1"});
      // Trailing blank lines are expected to shrink to one separator, and an empty document gets
      // none.
      std::vector<std::string> want = before;
      while (!want.empty() && Blank(want.back())) want.pop_back();
      if (!want.empty()) want.emplace_back();
      want.emplace_back("[fuzz_new_table]");
      want.emplace_back("k = 1");
      if (want != d.Lines) return "AppendTable changed lines above the new table";
      const auto t = Read(d.String());
      if (!t) return "AppendTable made the document unreadable";
      // Indexing a missing table or key in toml++ gives an empty view, so a lost entry fails the
      // comparison instead of crashing.
      if ((*t)["fuzz_new_table"]["k"].value<int64_t>() != 1) return "the appended table does not read back";
      return std::nullopt;
    }
    // Other letters, and an empty first line with op 0, test the unedited write-back alone.
    default: return std::nullopt;
  }
}

}  // namespace deck::cfgedit::fuzz

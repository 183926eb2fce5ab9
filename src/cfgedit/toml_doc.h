// Line-level editing of TOML files such as Codex's config.toml.
//
// Users keep comments, blank lines and tables in their own order in these
// files, and no TOML serialiser gives that back. So TOMLDoc never parses
// values: it keeps the file as a list of lines plus an index of where each
// table header and each key/value entry sits, and every edit splices whole
// lines. Lines it does not touch are written back byte for byte.
//
// The editor does not judge validity and has no errors. Callers read the
// file with a full TOML reader before editing (to refuse a damaged file) and
// afterwards (to check that a key now holds what they set). Values are passed
// in as ready-made TOML literals; TOMLString and BareOrQuotedKey make them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace deck::cfgedit {

// A table path or a dotted key, one element per segment, quotes removed.
using TOMLPath = std::vector<std::string>;

// One table header line.
struct TOMLHeader {
  int Line = 0;   // index into Lines
  TOMLPath Path;  // empty when the header has no closing bracket
  bool Array = false;  // [[...]]: an element of an array of tables
};

// One key/value entry.
struct TOMLKV {
  TOMLPath Table;  // path of the nearest header above; empty for the root
  TOMLPath Key;
  int Start = 0;  // the line holding the key
  int End = 0;    // the value's last line (Start unless it spans lines)
  std::string Value;    // one-line entries: trimmed value text without comment
  std::string Comment;  // one-line entries: trailing "# ..." trimmed
};

// Where a table sits: its header line and the line after its section.
struct TOMLTableRange {
  int Header = 0;
  int End = 0;  // exclusive: the next header's line, or the line count
};

// The lines removed by Unset or RemoveTable.
struct TOMLRemoved {
  std::vector<std::string> Lines;
  bool Found = false;
};

// A document owned by one caller for one edit. Lines may be changed directly
// as long as Reindex is called afterwards; every method that changes Lines
// re-indexes before it returns.
struct TOMLDoc {
  std::vector<std::string> Lines;  // without terminators, CR LF turned to LF
  bool CRLF = false;  // the text held a CR LF: all breaks are written as CR LF
  bool BOM = false;   // the text began with EF BB BF
  std::vector<TOMLHeader> Headers;  // in line order
  std::vector<TOMLKV> KVs;          // in line order

  void Reindex();
  // The document as file text: one line break after every line.
  std::string String() const;

  // The first entry in table (the root when empty) whose key is the single
  // segment key. Dotted keys never match.
  std::optional<TOMLKV> Find(const TOMLPath& table, std::string_view key) const;
  // The first non-array header with this path.
  std::optional<TOMLTableRange> TableRange(const TOMLPath& table) const;

  // Replaces the entry's lines by one "key = value" line (keeping its
  // indentation and, for a one-line entry, its comment), or inserts the line
  // after the table's last entry. False, and nothing changed, when the table
  // has no header (a table only defined by dotted keys counts as missing).
  bool Set(const TOMLPath& table, std::string_view key, std::string_view value);
  // Deletes the entry Find returns; neighbouring comments stay.
  TOMLRemoved Unset(const TOMLPath& table, std::string_view key);
  // Deletes a table header and its entries; sub-tables with their own
  // headers and comments below the last entry stay.
  TOMLRemoved RemoveTable(const TOMLPath& table);
  // Adds header (complete text, brackets included) and body at the end,
  // separated from what is above by one empty line.
  void AppendTable(std::string_view header, const std::vector<std::string>& body);

 private:
  void replaceLines(int first, int last, const std::vector<std::string>& lines);
  void insertLines(int pos, const std::vector<std::string>& lines);
  std::optional<size_t> findTableHeader(const TOMLPath& table) const;
  int sectionEnd(size_t header_index) const;
};

TOMLDoc ParseTOMLDoc(std::string_view text);

// The text as a TOML basic string literal ("..." with escapes).
std::string TOMLString(std::string_view text);
// The text as a TOML key: bare when it can be, else quoted.
std::string BareOrQuotedKey(std::string_view text);

}  // namespace deck::cfgedit

// Whole JSON files written the way the tool that reads them expects: the
// options are always spelled out, because each tool's writer differs (sorted
// or kept member order, "<", ">" and "&" escaped or literal, a final line
// feed or none) and no library default matches them all. Values keep their
// number literals as read, so 1.50 or a 20-digit id stays as written.
#pragma once

#include <string>

#include "base/rawjson.h"

namespace deck::json {

struct FileOptions {
  std::string indent = "  ";
  bool sort_keys = false;
  bool escape_html = false;
  bool final_newline = true;
};

std::string EncodeFile(const Value& v, const FileOptions& opts);

// Objects with one member per name, the last duplicate's value kept, as a
// decoder into a map would see them; arrays and scalars are left alone.
void CollapseDuplicates(Value& v);

}  // namespace deck::json

#include "base/jsonfile.h"

#include <map>

namespace deck::json {

std::string EncodeFile(const Value& v, const FileOptions& opts) {
  std::string out =
      Encode(v, EncodeOptions{.indent = opts.indent, .sort_keys = opts.sort_keys, .escape_html = opts.escape_html});
  if (opts.final_newline) out += '\n';
  return out;
}

void CollapseDuplicates(Value& v) {
  if (v.is_array()) {
    for (auto& item : v.items()) CollapseDuplicates(item);
    return;
  }
  if (!v.is_object()) return;
  auto& members = v.members();
  std::map<std::string, size_t, std::less<>> last;
  for (size_t i = 0; i < members.size(); ++i) last[members[i].key] = i;
  std::vector<Member> kept;
  kept.reserve(last.size());
  for (size_t i = 0; i < members.size(); ++i) {
    if (last[members[i].key] == i) kept.push_back(std::move(members[i]));
  }
  members = std::move(kept);
  for (auto& m : members) CollapseDuplicates(m.value);
}

}  // namespace deck::json

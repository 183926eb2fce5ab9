// Random ids in translated output, replaced by stable names so golden files
// can be compared: each distinct "msg_<24 hex>" becomes msg_1, msg_2, ... in
// order of first appearance (likewise rs, fc, resp), generated call ids
// "call_<n>_<12 hex>" become call_<n>_RAND, and creation times 0.
#pragma once

#include <map>
#include <regex>
#include <string>

namespace deck::translator::testing {

inline std::string MaskIDs(const std::string& in) {
  static const std::regex item(R"(\b(msg|rs|fc|resp)_[0-9a-f]{24}\b)");
  std::map<std::string, std::string> names;
  std::map<std::string, int> counts;
  std::string out;
  auto begin = std::sregex_iterator(in.begin(), in.end(), item);
  size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    out.append(in, last, static_cast<size_t>(m.position()) - last);
    auto [pos, fresh] = names.emplace(m.str(), "");
    if (fresh) pos->second = m[1].str() + "_" + std::to_string(++counts[m[1].str()]);
    out += pos->second;
    last = static_cast<size_t>(m.position() + m.length());
  }
  out.append(in, last, std::string::npos);
  static const std::regex call(R"(\bcall_(\d+)_[0-9a-f]{12}\b)");
  out = std::regex_replace(out, call, "call_$1_RAND");
  static const std::regex created(R"("created_at":\d+)");
  return std::regex_replace(out, created, "\"created_at\":0");
}

}  // namespace deck::translator::testing

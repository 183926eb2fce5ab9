#include "toolreg/mcpcommand.h"

#include "base/strings.h"

namespace deck::toolreg {

std::string normalizeCmd(std::string_view command) {
  std::string s = ReplaceAll(TrimSpace(command), "\\", "/");
  if (s.empty()) return ".";
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s == "/") return s;
  if (const auto slash = s.rfind('/'); slash != std::string::npos) s = s.substr(slash + 1);
  s = ToLower(s);
  for (std::string_view ext : {".exe", ".cmd", ".bat"}) {
    if (HasSuffix(s, ext)) s.resize(s.size() - ext.size());
  }
  return s;
}

}  // namespace deck::toolreg

#include <string>

#include "app/statusline/register.h"

namespace deck::app::statusline {

namespace {

std::string PosixQuoted(std::string_view path, std::string_view arg) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "' " + std::string(arg);
}

}  // namespace

std::string claudeCommandFor(std::string_view exe, std::string_view arg, bool git_bash, std::string_view os,
                             const std::function<std::string(std::string_view)>& short_path) {
  if (os != "windows") return PosixQuoted(exe, arg);
  std::string dir = ".";
  std::string file(exe);
  if (auto cut = exe.find_last_of("\\/"); cut != std::string_view::npos) {
    dir = std::string(exe.substr(0, cut));
    file = std::string(exe.substr(cut + 1));
  }
  if (short_path) {
    if (std::string s = short_path(dir); !s.empty()) dir = std::move(s);
  }
  for (char& c : dir) {
    if (c == '\\') c = '/';
  }
  const std::string joined = dir + "/" + file;
  if (joined.find_first_of(" '\"&()$`;") == std::string::npos) return joined + " " + std::string(arg);
  if (git_bash) return PosixQuoted(joined, arg);
  std::string out = "& '";
  for (char c : joined) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "' " + std::string(arg);
}

// Linux has no short names: the long path is quoted instead.
std::string windowsShortPath(std::string_view) { return {}; }

}  // namespace deck::app::statusline

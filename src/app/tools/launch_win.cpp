#include "app/tools/launch_win.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/files.h"
#include "base/strings.h"

namespace deck::app {

namespace {

std::string WinJoin(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  out += name;
  return out;
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<std::string> knownToolDirs(std::string_view os, std::string_view home, std::string_view appdata) {
  if (os == "windows") {
    std::vector<std::string> out{WinJoin(home, ".bun\\bin")};
    if (!appdata.empty()) {
      out.push_back(WinJoin(appdata, "npm"));
      out.push_back(WinJoin(appdata, "kavra-deck\\bin"));
    }
    out.push_back(WinJoin(home, ".local\\bin"));
    return out;
  }
  const std::string h(home);
  return {JoinPath(h, ".bun/bin"), JoinPath(h, ".local/bin"), JoinPath(h, ".local/kavra-deck/bin"), "/usr/local/bin"};
}

std::string findInDir(std::string_view os, std::string_view dir, std::string_view name) {
  std::vector<std::string> candidates;
  if (os == "windows") {
    for (std::string_view ext : {".exe", ".cmd", ".bat", ".com"}) candidates.push_back(std::string(name) + std::string(ext));
  } else {
    candidates.emplace_back(name);
  }
  for (const auto& c : candidates) {
    // The folder is read as this system spells it; a Windows join is only
    // the answer's spelling.
    if (IsFile(JoinPath(std::string(dir), c))) return os == "windows" ? WinJoin(dir, c) : JoinPath(std::string(dir), c);
  }
  return {};
}

std::string normDir(std::string_view dir) {
  std::string s(TrimSpace(dir));
  if (s.empty()) return s;
  std::replace(s.begin(), s.end(), '/', '\\');
  // A volume ("c:") or a UNC start ("\\") stays in front of the cleaned rest.
  std::string prefix;
  if (s.size() >= 2 && s[1] == ':') {
    prefix = s.substr(0, 2);
    s.erase(0, 2);
  } else if (HasPrefix(s, "\\\\")) {
    prefix = "\\\\";
    s.erase(0, 2);
  }
  const bool rooted = !s.empty() && s[0] == '\\';
  std::vector<std::string> parts;
  for (const auto& p : Split(s, "\\")) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(p);
      }
      continue;
    }
    parts.push_back(p);
  }
  std::string out = prefix + (rooted ? "\\" : "") + Join(parts, "\\");
  if (out.empty()) out = ".";
  return ToLowerASCII(out);
}

std::vector<std::string> dedupDirs(const std::vector<std::string>& dirs) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& d : dirs) {
    std::string key = normDir(d);
    if (key.empty() || !seen.insert(key).second) continue;
    out.push_back(d);
  }
  return out;
}

std::vector<std::string> missingFromPath(std::string_view path, const std::vector<std::string>& dirs) {
  std::set<std::string> have;
  if (!path.empty()) {
    for (const auto& p : Split(path, ";")) have.insert(normDir(p));
  }
  std::vector<std::string> out;
  for (const auto& d : dirs) {
    std::string key = normDir(d);
    if (!key.empty() && !have.contains(key)) out.push_back(d);
  }
  return out;
}

bool safeLaunchDir(std::string_view os, std::string_view dir) {
  if (TrimSpace(dir).empty()) return false;
  const std::string_view bad = os == "windows" ? std::string_view("\"%;") : std::string_view("\"%`$!'\\:");
  return std::none_of(dir.begin(), dir.end(), [&](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 32 || u == 127 || bad.find(c) != std::string_view::npos;
  });
}

std::string expandWinEnv(std::string_view text,
                         const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  std::string out;
  for (;;) {
    auto open = text.find('%');
    if (open == std::string_view::npos) {
      out.append(text);
      break;
    }
    out.append(text.substr(0, open));
    auto close = text.find('%', open + 1);
    if (close == std::string_view::npos) {
      out.append(text.substr(open));
      break;
    }
    std::string_view name = text.substr(open + 1, close - open - 1);
    std::optional<std::string> value;
    if (!name.empty() && lookup) value = lookup(name);
    if (value && !value->empty()) {
      out += *value;
    } else {
      out += '%';
      out.append(name);
      out += '%';
    }
    text.remove_prefix(close + 1);
  }
  return std::string(TrimSpace(out));
}

std::string windowsLaunchScriptWith(const std::vector<std::string>& dirs, std::string_view command,
                                    std::string_view proxyLines) {
  std::string s = "@echo off\r\nchcp 65001 >nul\r\n";
  if (!dirs.empty()) s += "set \"PATH=" + Join(dirs, ";") + ";%PATH%\"\r\n";
  s.append(proxyLines);
  s += "echo Launching: " + std::string(command) + "\r\n";
  s += std::string(command) + "\r\n";
  return s;
}

}  // namespace deck::app

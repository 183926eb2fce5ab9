#include "diskkeeper/paths.h"

#include "base/files.h"
#include "base/strings.h"

namespace deck::diskkeeper {

namespace {

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The roaming configuration folder as the rest of the program finds it.
std::string configFolder(const std::string& home) {
  if (auto v = Getenv("APPDATA"); v && !TrimSpace(*v).empty()) return std::string(TrimSpace(*v));
  if (auto v = Getenv("XDG_CONFIG_HOME"); v && !TrimSpace(*v).empty()) return std::string(TrimSpace(*v));
  if (home.empty()) return {};
  return JoinPath(home, ".config");
}

}  // namespace

std::string Env::lookup(std::string_view name) const {
  if (Getenv) {
    if (auto v = Getenv(name)) {
      std::string value(TrimSpace(*v));
      if (!value.empty()) {
        // A list such as GOPATH: its first entry. Windows separates entries
        // with ";", the other systems with ":" (";" is accepted there too).
        std::string_view seps = System == "windows" ? ";" : ";:";
        std::size_t cut = value.find_first_of(seps, 1);
        if (cut != std::string::npos) value.resize(cut);
        return value;
      }
    }
  }
  if (System == "windows" && !Home.empty()) {
    if (EqualFoldASCII(name, "USERPROFILE")) return Home;
    if (EqualFoldASCII(name, "LOCALAPPDATA")) return JoinPath(JoinPath(Home, "AppData"), "Local");
    if (EqualFoldASCII(name, "APPDATA")) return JoinPath(JoinPath(Home, "AppData"), "Roaming");
  }
  return {};
}

std::optional<std::string> Env::ExpandPath(std::string_view tmpl) const {
  std::string_view t = TrimSpace(tmpl);
  if (t.empty()) return std::nullopt;
  std::string out;
  std::size_t i = 0;
  if (t == "~" || HasPrefix(t, "~/")) {
    if (Home.empty()) return std::nullopt;
    out = Home;
    i = 1;
  }
  // One pass from left to right: every value is inserted as it is and never
  // read again, so a folder name holding "$" or "%" stays literal.
  while (i < t.size()) {
    std::string_view rest = t.substr(i);
    if (HasPrefix(rest, "{deck}") || HasPrefix(rest, "{config}")) {
      bool deck = HasPrefix(rest, "{deck}");
      const std::string& value = deck ? Data : Config;
      if (TrimSpace(value).empty()) return std::nullopt;
      out += value;
      i += deck ? 6 : 8;
      continue;
    }
    char c = t[i];
    if (c == '%') {
      std::size_t end = t.find('%', i + 1);
      if (end == std::string_view::npos || end == i + 1) return std::nullopt;
      std::string value = lookup(t.substr(i + 1, end - i - 1));
      if (value.empty()) return std::nullopt;
      out += value;
      i = end + 1;
      continue;
    }
    if (c == '$') {
      std::string_view name;
      std::size_t next = 0;
      if (i + 1 < t.size() && t[i + 1] == '{') {
        std::size_t end = t.find('}', i + 2);
        if (end == std::string_view::npos || end == i + 2) return std::nullopt;
        name = t.substr(i + 2, end - i - 2);
        next = end + 1;
      } else {
        std::size_t j = i + 1;
        while (j < t.size() && nameChar(t[j])) ++j;
        if (j == i + 1) return std::nullopt;
        name = t.substr(i + 1, j - i - 1);
        next = j;
      }
      std::string value = lookup(name);
      if (value.empty()) return std::nullopt;
      out += value;
      i = next;
      continue;
    }
    out += c;
    ++i;
  }
  if (System == "windows") out = ReplaceAll(out, "\\", "/");
  std::string cleaned = CleanPath(out);
  if (!HasPrefix(cleaned, "/")) return std::nullopt;
  return cleaned;
}

bool Env::forbiddenRoot(const std::string& path) const {
  std::string key = pathKey(path);
  if (ParentDir(key) == key) return true;
  std::vector<std::string> roots = {Data, Config, Home};
  if (!Home.empty()) roots.push_back(ParentDir(CleanPath(Home)));
  if (System == "windows") {
    for (const char* v : {"USERPROFILE", "APPDATA", "LOCALAPPDATA", "SystemRoot", "ProgramFiles", "ProgramData", "TEMP"}) {
      roots.push_back(lookup(v));
    }
  } else {
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TMPDIR"}) roots.push_back(lookup(v));
    for (const char* d : {"/usr", "/etc", "/var", "/opt", "/boot", "/srv", "/tmp"}) roots.push_back(d);
  }
  for (const auto& r : roots) {
    if (TrimSpace(r).empty()) continue;
    if (pathKey(r) == key) return true;
  }
  return !Home.empty() && withinOrEqual(key, Home);
}

Env DefaultEnv(const std::string& data_dir) {
  Env env;
#if defined(__APPLE__)
  env.System = "darwin";
#else
  env.System = "linux";
#endif
  if (auto home = HomeDir()) env.Home = CleanPath(*home);
  env.Data = data_dir;
  env.Config = configFolder(env.Home);
  env.Getenv = [](std::string_view name) { return deck::Getenv(name); };
  return env;
}

// Case matters on this system's file systems, so the key is the cleaned path
// as written.
std::string pathKey(std::string_view path) { return CleanPath(path); }

bool within(std::string_view parent, std::string_view child) {
  std::string p = pathKey(parent);
  std::string c = pathKey(child);
  if (p == c) return false;
  if (HasPrefix(p, "/") != HasPrefix(c, "/")) return false;
  if (p == ".") return !HasPrefix(c, "..") && !HasPrefix(c, "/");
  if (p == "/") return true;
  return HasPrefix(c, p + "/");
}

bool withinOrEqual(std::string_view parent, std::string_view child) {
  return pathKey(parent) == pathKey(child) || within(parent, child);
}

}  // namespace deck::diskkeeper

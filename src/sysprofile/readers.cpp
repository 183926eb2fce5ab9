#include "sysprofile/readers.h"

#include <set>

#include "base/strings.h"

namespace deck::sysprofile {

// ---- environment view ----

std::string envView::norm(std::string_view name) const {
  return windows ? ToUpperASCII(name) : std::string(name);
}

std::string envView::get(std::string_view name) const {
  auto it = vals.find(norm(name));
  return it == vals.end() ? std::string() : it->second;
}

bool envView::has(std::string_view name) const { return vals.count(norm(name)) > 0; }

std::string envView::home() const {
  std::string h = get("USERPROFILE");
  return h.empty() ? get("HOME") : h;
}

std::vector<std::string> envView::pathList() const {
  std::vector<std::string> out;
  const std::string path = get("PATH");
  if (path.empty()) return out;
  for (const auto& piece : Split(path, listSep())) {
    std::string_view p = Trim(piece, "\"");
    p = TrimSpace(p);
    if (!p.empty()) out.emplace_back(p);
  }
  return out;
}

std::function<std::string(std::string_view)> envView::lookup() const {
  return [self = *this](std::string_view name) { return self.get(name); };
}

envView newEnvViewFor(std::string_view platform, const std::vector<std::string>& environ) {
  envView v;
  v.windows = platform == "windows";
  for (const auto& entry : environ) {
    const auto eq = entry.find('=');
    // Entries without "=" or beginning with it (Windows' hidden per-drive ones) are no variables.
    if (eq == std::string::npos || eq == 0) continue;
    const std::string name = entry.substr(0, eq);
    const std::string key = v.norm(name);
    if (!v.names.count(key)) {
      v.order.push_back(name);
      v.names[key] = name;
    }
    v.vals[key] = entry.substr(eq + 1);
  }
  return v;
}

// ---- path index ----

pathIndex newPathIndex(FileSystem& fs, const envView& view) {
  pathIndex idx;
  idx.windows = view.windows;
  idx.dirs = view.pathList();
  if (view.windows) {
    for (const auto& piece : Split(ToLowerASCII(view.get("PATHEXT")), ";")) {
      std::string_view e = TrimSpace(piece);
      if (!e.empty()) idx.exts.emplace_back(e);
    }
    if (idx.exts.empty()) idx.exts = {".com", ".exe", ".bat", ".cmd"};
  } else {
    idx.exts = {""};
  }
  for (const auto& dir : idx.dirs) {
    auto names = fs.ReadDirNames(dir);
    if (!names) {
      idx.files.emplace_back(std::nullopt);
      continue;
    }
    std::map<std::string, std::string> m;
    // Windows names match without regard to case; Linux names are exact.
    for (const auto& n : *names) m[idx.windows ? ToLowerASCII(n) : n] = n;
    idx.files.emplace_back(std::move(m));
  }
  return idx;
}

std::vector<std::string> pathIndex::all(std::string_view name) const {
  std::vector<std::string> out;
  const std::string want = windows ? ToLowerASCII(name) : std::string(name);
  std::set<std::string> matched;
  for (std::size_t i = 0; i < dirs.size() && i < files.size(); ++i) {
    if (!files[i]) continue;
    std::string key = CleanPath(windows ? ReplaceAll(dirs[i], "\\", "/") : dirs[i]);
    if (windows) key = ToLowerASCII(key);
    if (matched.count(key)) continue;
    for (const auto& ext : exts) {
      auto it = files[i]->find(want + ext);
      if (it == files[i]->end()) continue;
      const std::string& dir = dirs[i];
      const char sep = windows ? '\\' : '/';
      std::string full = dir;
      if (!full.empty() && full.back() != sep && full.back() != '/') full.push_back(sep);
      full += it->second;
      out.push_back(std::move(full));
      matched.insert(key);
      break;
    }
  }
  return out;
}

std::string pathIndex::first(std::string_view name) const {
  auto a = all(name);
  return a.empty() ? std::string() : a.front();
}

// ---- running programs ----

RunText runText(const Context& ctx, Runner& runner, std::chrono::milliseconds limit, const std::string& program,
                const std::vector<std::string>& args) {
  const Context limited = ctx.WithTimeout(limit);
  RunOutput out = runner.Run(limited, program, args);
  RunText r;
  r.text = std::string(TrimSpace(decodeConsole(out.Stdout)));
  if (r.text.empty()) r.text = std::string(TrimSpace(decodeConsole(out.Stderr)));
  if (out.Err) {
    if (auto done = limited.Err()) {
      r.err = *done;
    } else {
      r.err = out.Err;
    }
  }
  return r;
}

// ---- text ----

std::string decodeUTF16LE(std::string_view b) {
  if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xFE) {
    b.remove_prefix(2);
  }
  std::string out;
  const std::size_t n = b.size() / 2;
  auto unit = [&](std::size_t i) {
    return static_cast<char16_t>(static_cast<unsigned char>(b[2 * i]) |
                                 (static_cast<unsigned char>(b[2 * i + 1]) << 8));
  };
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t u = unit(i);
    char32_t r = u;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
        r = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
        ++i;
      } else {
        r = 0xFFFD;
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      r = 0xFFFD;
    }
    if (r == 0) continue;
    AppendRune(out, r);
  }
  return out;
}

std::string decodeConsole(std::string_view b) {
  if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xFE) {
    return decodeUTF16LE(b);
  }
  if (b.size() >= 4) {
    const std::size_t n = std::min<std::size_t>(b.size(), 200);
    std::size_t zeros = 0;
    for (std::size_t i = 1; i < n; i += 2) {
      if (b[i] == 0) ++zeros;
    }
    if (2 * zeros >= n / 2) return decodeUTF16LE(b);
  }
  return std::string(b);
}

namespace {
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool SuffixChar(char c) {
  return Digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
}
}  // namespace

std::string extractVersion(std::string_view s) {
  // The leftmost text of two or three dotted numbers with an optional
  // pre-release or build suffix.
  std::size_t i = 0;
  while (i < s.size()) {
    if (!Digit(s[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    std::size_t j = i;
    while (j < s.size() && Digit(s[j])) ++j;
    if (j + 1 < s.size() && s[j] == '.' && Digit(s[j + 1])) {
      j += 1;
      while (j < s.size() && Digit(s[j])) ++j;
      if (j + 1 < s.size() && s[j] == '.' && Digit(s[j + 1])) {
        j += 1;
        while (j < s.size() && Digit(s[j])) ++j;
      }
      if (j + 1 < s.size() && (s[j] == '-' || s[j] == '+') && SuffixChar(s[j + 1])) {
        j += 1;
        while (j < s.size() && SuffixChar(s[j])) ++j;
      }
      return std::string(s.substr(start, j - start));
    }
    i = j;  // no match starts anywhere in this run of digits
  }
  return {};
}

std::string regStr(const RegValues& values, const std::string& name) {
  auto it = values.find(name);
  if (it == values.end()) return {};
  const RegValue& v = it->second;
  switch (v.Type) {
    case 1:
    case 2:
      return v.Str;
    case 3: {
      std::string s = decodeUTF16LE(v.Bin);
      while (!s.empty() && s.back() == '\0') s.pop_back();
      return s;
    }
    case 7:
      return v.Strs.empty() ? std::string() : v.Strs.front();
    default:
      return {};
  }
}

std::optional<uint64_t> regInt(const RegValues& values, const std::string& name) {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  const RegValue& v = it->second;
  if (v.Type == 4 || v.Type == 11) return v.Int;
  // Texts are no numbers; any other type holds raw bytes.
  if (v.Type == 1 || v.Type == 2 || v.Type == 7) return std::nullopt;
  if (v.Bin.size() == 4 || v.Bin.size() == 8) {
    uint64_t n = 0;
    for (std::size_t i = v.Bin.size(); i-- > 0;) n = (n << 8) | static_cast<unsigned char>(v.Bin[i]);
    return n;
  }
  return std::nullopt;
}

bool isGlobalV6(std::string_view a) {
  if (a.size() != 16) return false;
  auto byte = [&](int i) { return static_cast<unsigned char>(a[i]); };
  // IPv4 written in IPv6 form.
  bool mapped = true;
  for (int i = 0; i < 10; ++i) mapped = mapped && byte(i) == 0;
  if (mapped && byte(10) == 0xFF && byte(11) == 0xFF) return false;
  bool zero = true;
  for (int i = 0; i < 15; ++i) zero = zero && byte(i) == 0;
  if (zero && (byte(15) == 0 || byte(15) == 1)) return false;  // unspecified, loopback
  if (byte(0) == 0xFF) return false;                             // multicast
  if (byte(0) == 0xFE && (byte(1) & 0xC0) == 0x80) return false; // link-local
  if ((byte(0) & 0xFE) == 0xFC) return false;                    // unique-local
  return true;
}

std::string lowerSlash(std::string_view path) { return ToLowerASCII(ReplaceAll(path, "\\", "/")); }

std::string firstLine(FileSystem& fs, const std::string& path) {
  auto t = fs.ReadFile(path);
  if (!t) return {};
  return std::string(TrimSpace(Split(*t, "\n").front()));
}

std::string baseName(std::string_view p) {
  const auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// ---- installed programs ----

std::vector<UninstallEntry> readUninstallEntries(Registry& reg) {
  static const std::pair<Hive, std::string_view> roots[] = {
      {HKLM, kUninstallRoot},
      {HKLM, "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
      {HKCU, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
  };
  std::vector<UninstallEntry> out;
  for (const auto& [hive, root] : roots) {
    for (const auto& sub : reg.SubKeys(hive, std::string(root))) {
      auto values = reg.Values(hive, std::string(root) + "\\" + sub);
      if (!values) continue;
      UninstallEntry e;
      e.DisplayName = regStr(*values, "DisplayName");
      if (e.DisplayName.empty()) continue;
      e.DisplayVersion = regStr(*values, "DisplayVersion");
      e.Publisher = regStr(*values, "Publisher");
      e.InstallLocation = std::string(Trim(regStr(*values, "InstallLocation"), "\""));
      e.DisplayIcon = std::string(Trim(regStr(*values, "DisplayIcon"), "\""));
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::shared_ptr<Registry> DefaultRegistry() { return linuxRegistry(); }

std::vector<UninstallEntry> UninstallEntries(const std::shared_ptr<Registry>& reg) {
  if (!reg) return {};
  return readUninstallEntries(*reg);
}

}  // namespace deck::sysprofile

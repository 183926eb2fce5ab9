// The registry as a Linux user has it. The current user's keys are the
// program's own hive (platform/winreg). The local machine's keys are a
// read-only projection of what Linux keeps elsewhere: the uninstall list
// from dpkg's status file and the applications' desktop entries, and the
// machine environment from /etc/environment. Every other key is absent.
#include <memory>
#include <mutex>
#include <set>

#include "base/strings.h"
#include "platform/winreg/winreg.h"
#include "sysprofile/linux.h"

namespace deck::sysprofile {

namespace {

namespace winreg = platform::winreg;

constexpr std::string_view kEnvironmentKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

std::string KeyOf(std::string_view k) { return ToLowerASCII(Trim(ReplaceAll(k, "/", "\\"), "\\")); }

RegValue Text(std::string s) {
  RegValue v;
  v.Type = 1;
  v.Str = std::move(s);
  return v;
}

RegValue FromHive(const winreg::Value& w) {
  RegValue v;
  switch (w.type) {
    case winreg::ValueType::kString:
      v.Type = 1;
      v.Str = w.str;
      break;
    case winreg::ValueType::kExpandString:
      v.Type = 2;
      v.Str = w.str;
      break;
    case winreg::ValueType::kDword:
      v.Type = 4;
      v.Int = w.num;
      break;
    case winreg::ValueType::kQword:
      v.Type = 11;
      v.Int = w.num;
      break;
    case winreg::ValueType::kMultiString:
      v.Type = 7;
      v.Strs = w.multi;
      break;
    case winreg::ValueType::kBinary:
      v.Type = 3;
      v.Bin = w.bin;
      break;
    case winreg::ValueType::kRaw:
      v.Type = w.rawType;
      v.Bin = w.bin;
      break;
  }
  return v;
}

// One package of dpkg's status file, or one application's desktop entry.
struct Installed {
  std::string key;
  RegValues values;
};

std::vector<Installed> DpkgPackages(std::string_view status) {
  std::vector<Installed> out;
  auto flush = [&](std::map<std::string, std::string>& f) {
    const auto st = Fields(f["Status"]);
    if (!f["Package"].empty() && st.size() == 3 && st[2] == "installed") {
      Installed i;
      i.key = f["Package"];
      i.values["DisplayName"] = Text(f["Package"]);
      i.values["DisplayVersion"] = Text(f["Version"]);
      i.values["Publisher"] = Text(f["Maintainer"]);
      out.push_back(std::move(i));
    }
    f.clear();
  };
  std::map<std::string, std::string> fields;
  for (const auto& line : Split(status, "\n")) {
    if (TrimSpace(line).empty()) {
      flush(fields);
      continue;
    }
    if (line[0] == ' ' || line[0] == '\t') continue;  // a continuation line
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    fields[line.substr(0, colon)] = std::string(TrimSpace(std::string_view(line).substr(colon + 1)));
  }
  flush(fields);
  return out;
}

class LinuxRegistry final : public Registry {
 public:
  LinuxRegistry(std::string root, EnvFn env) : fs_(osFS(std::move(root))), env_(std::move(env)) {}

  // Registry
  std::optional<RegValues> Values(Hive hive, const std::string& key) override {
    if (hive == HKCU) return userValues(key);
    const std::string k = KeyOf(key);
    if (k == KeyOf(kEnvironmentKey)) return machineEnvironment();
    const std::string root = KeyOf(kUninstallRoot) + "\\";
    if (HasPrefix(k, root)) {
      const std::string sub = k.substr(root.size());
      for (const auto& i : *installed()) {
        if (ToLowerASCII(i.key) == sub) return i.values;
      }
      return std::nullopt;
    }
    if (k == KeyOf(kUninstallRoot)) return RegValues{};
    return std::nullopt;
  }

  std::vector<std::string> SubKeys(Hive hive, const std::string& key) override {
    if (hive == HKCU) {
      auto subs = winreg::CurrentUser().SubKeys(key);
      return subs ? *subs : std::vector<std::string>{};
    }
    if (KeyOf(key) != KeyOf(kUninstallRoot)) return {};
    std::vector<std::string> out;
    for (const auto& i : *installed()) out.push_back(i.key);
    return out;
  }

 private:
  std::optional<RegValues> userValues(const std::string& key) {
    const winreg::Hive hive = winreg::CurrentUser();
    auto names = hive.ValueNames(key);
    if (!names) return std::nullopt;
    RegValues out;
    for (const auto& n : *names) {
      if (auto v = hive.GetValue(key, n)) out[n] = FromHive(*v);
    }
    return out;
  }

  std::optional<RegValues> machineEnvironment() {
    auto t = fs_->ReadFile("/etc/environment");
    if (!t) return std::nullopt;
    RegValues out;
    for (const auto& raw : Split(*t, "\n")) {
      std::string_view line = TrimSpace(raw);
      if (line.empty() || line.front() == '#') continue;
      line = TrimPrefix(line, "export ");
      const auto eq = line.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      std::string_view val = TrimSpace(line.substr(eq + 1));
      if (val.size() >= 2 && (val.front() == '"' || val.front() == '\'') && val.back() == val.front()) {
        val = val.substr(1, val.size() - 2);
      }
      out[std::string(TrimSpace(line.substr(0, eq)))] = Text(std::string(val));
    }
    return out;
  }

  std::string env(std::string_view name) const {
    auto v = env_(name);
    return v ? *v : std::string();
  }

  // The folders whose applications/ hold desktop entries, the user's first.
  std::vector<std::string> dataDirs() const {
    std::vector<std::string> dirs;
    std::string home = env("XDG_DATA_HOME");
    if (home.empty() && !env("HOME").empty()) home = env("HOME") + "/.local/share";
    if (!home.empty()) dirs.push_back(home);
    std::string sys = env("XDG_DATA_DIRS");
    if (sys.empty()) sys = "/usr/local/share:/usr/share";
    for (const auto& d : Split(sys, ":")) {
      if (!d.empty()) dirs.push_back(d);
    }
    return dirs;
  }

  // The folder of the program a desktop entry's Exec line starts.
  std::string programFolder(std::string_view exec) const {
    std::string prog;
    for (const auto& tok : Fields(exec)) {
      std::string t(Trim(tok, "\"'"));
      if (t == "env" || Contains(t, "=")) continue;
      prog = t;
      break;
    }
    if (prog.empty()) return {};
    if (prog.front() == '/') return ParentDir(prog);
    for (const auto& dir : Split(env("PATH"), ":")) {
      if (dir.empty() || dir.front() != '/') continue;
      const std::string full = dir + "/" + prog;
      auto st = fs_->Stat(full);
      if (st && st->IsRegular()) return dir;
    }
    return {};
  }

  std::vector<Installed> desktopEntries() {
    std::vector<Installed> out;
    std::set<std::string> seen;
    for (const auto& base : dataDirs()) {
      const std::string dir = base + "/applications";
      auto names = fs_->ReadDirNames(dir);
      if (!names) continue;
      for (const auto& n : *names) {
        if (!HasSuffix(n, ".desktop") || seen.count(n)) continue;
        seen.insert(n);  // a user's entry hides the system's of the same id
        auto text = fs_->ReadFile(dir + "/" + n);
        if (!text) continue;
        std::map<std::string, std::string> f;
        bool in_entry = false;
        for (const auto& raw : Split(*text, "\n")) {
          std::string_view line = TrimSpace(raw);
          if (line.empty() || line.front() == '#') continue;
          if (line.front() == '[') {
            in_entry = line == "[Desktop Entry]";
            continue;
          }
          if (!in_entry) continue;
          const auto eq = line.find('=');
          if (eq == std::string_view::npos) continue;
          const std::string k(TrimSpace(line.substr(0, eq)));
          if (!f.count(k)) f[k] = std::string(TrimSpace(line.substr(eq + 1)));
        }
        if (f["Name"].empty() || (!f["Type"].empty() && f["Type"] != "Application")) continue;
        if (f["Hidden"] == "true" || f["NoDisplay"] == "true") continue;
        Installed i;
        i.key = n;
        i.values["DisplayName"] = Text(f["Name"]);
        i.values["InstallLocation"] = Text(programFolder(f["Exec"]));
        i.values["DisplayIcon"] = Text(f["Icon"]);
        out.push_back(std::move(i));
      }
    }
    return out;
  }

  // What the projection was built from; a change of any part builds it anew.
  std::string stamp() {
    std::string s;
    auto add = [&](const std::string& p) {
      if (auto st = fs_->Stat(p)) s += p + ":" + std::to_string(st->mtime.UnixNano()) + ":" + std::to_string(st->size) + ";";
    };
    add("/var/lib/dpkg/status");
    for (const auto& d : dataDirs()) add(d + "/applications");
    return s;
  }

  std::shared_ptr<const std::vector<Installed>> installed() {
    std::lock_guard lock(mu_);
    const std::string now = stamp();
    if (!items_ || now != stamp_) {
      auto items = std::make_shared<std::vector<Installed>>();
      if (auto t = fs_->ReadFile("/var/lib/dpkg/status")) *items = DpkgPackages(*t);
      for (auto& d : desktopEntries()) items->push_back(std::move(d));
      items_ = std::move(items);
      stamp_ = now;
    }
    return items_;
  }

  std::shared_ptr<FileSystem> fs_;
  EnvFn env_;
  std::mutex mu_;
  std::string stamp_;
  std::shared_ptr<const std::vector<Installed>> items_;
};

}  // namespace

std::shared_ptr<Registry> linuxRegistry(std::string root, EnvFn env) {
  if (!env) env = [](std::string_view name) { return Getenv(name); };
  return std::make_shared<LinuxRegistry>(std::move(root), std::move(env));
}

}  // namespace deck::sysprofile

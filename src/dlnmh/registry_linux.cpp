// The browsers' registry keys on Linux are their native-messaging folders:
// the key of a target is the file com.ravozizu.nmh.json there, and its
// default value is what that symbolic link points at.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "dlnmh/dlnmh.h"

namespace deck::dlnmh {

LinuxFolders linuxFolders(const std::string& configHome, const std::string& home, const std::string& etc,
                          const std::string& usr) {
  const auto targets = Targets("");
  auto key = [&](std::string_view browser) {
    for (const auto& t : targets)
      if (t.Browser == browser) return t.KeyPath;
    return std::string();
  };
  LinuxFolders f;
  f.Browsers = {
      {key("chrome"), JoinPath(configHome, "google-chrome/NativeMessagingHosts"),
       {JoinPath(etc, "opt/chrome/native-messaging-hosts")}, "Software\\Policies\\Google\\Chrome",
       JoinPath(etc, "opt/chrome/policies/managed")},
      {key("edge"), JoinPath(configHome, "microsoft-edge/NativeMessagingHosts"),
       {JoinPath(etc, "opt/edge/native-messaging-hosts")}, "Software\\Policies\\Microsoft\\Edge",
       JoinPath(etc, "opt/edge/policies/managed")},
      {key("firefox"), JoinPath(home, ".mozilla/native-messaging-hosts"),
       {JoinPath(usr, "lib/mozilla/native-messaging-hosts"), JoinPath(usr, "lib64/mozilla/native-messaging-hosts")},
       "", ""},
      {key("chromium"), JoinPath(configHome, "chromium/NativeMessagingHosts"),
       {JoinPath(etc, "chromium/native-messaging-hosts")}, "Software\\Policies\\Chromium",
       JoinPath(etc, "chromium/policies/managed")},
  };
  return f;
}

namespace {

std::string lowerKey(std::string_view key) { return ToLower(Trim(key, "\\")); }

std::string parentKey(const std::string& key) {
  auto cut = key.rfind('\\');
  return cut == std::string::npos ? "" : key.substr(0, cut);
}

class linuxRegistry : public Registry {
 public:
  explicit linuxRegistry(LinuxFolders f) : f_(std::move(f)) {}

  Result<RegValue> ReadDefault(Root root, const std::string& key) override {
    RegValue v;
    const std::string k = lowerKey(key);
    for (const auto& b : f_.Browsers) {
      if (k == ToLower(b.KeyPath)) {
        if (root == RootCurrentUser) return readEntry(JoinPath(b.UserDir, fileName()));
        if (root == RootLocalMachine) {
          for (const auto& d : b.MachineDirs) {
            auto r = readEntry(JoinPath(d, fileName()));
            if (!r || r->KeyExists) return r;
          }
        }
        return v;
      }
    }
    if (root != RootCurrentUser) return v;
    // Ancestors: the hosts folder is a key when it exists, and so is the
    // browser's folder holding it; keys above those have no folder of their
    // own and always read as existing.
    for (const auto& b : f_.Browsers) {
      const std::string tk = ToLower(b.KeyPath);
      if (k == parentKey(tk)) {
        v.KeyExists = dirExists(b.UserDir);
        return v;
      }
      if (k == parentKey(parentKey(tk)) && k.find('\\') != std::string::npos && !EqualFold(k, "software")) {
        v.KeyExists = dirExists(ParentDir(b.UserDir));
        return v;
      }
      if (k.find('\\') != std::string::npos && HasPrefix(tk, k + "\\")) {
        v.KeyExists = true;
        return v;
      }
    }
    return v;
  }

  Result<std::pair<uint32_t, bool>> ReadDWord(Root root, const std::string& key, const std::string& name) override {
    std::pair<uint32_t, bool> out{0, false};
    if (root != RootLocalMachine) return out;  // the user has no policy files
    const auto* b = policyOf(key, "");
    if (b == nullptr) return out;
    for (const auto& j : policyFiles(b->PolicyDir)) {
      if (!j.contains(name)) continue;
      const auto& v = j[name];
      if (v.is_boolean()) return std::make_pair(v.get<bool>() ? 1u : 0u, true);
      if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0))
        return std::make_pair(static_cast<uint32_t>(v.get<uint64_t>()), true);
    }
    return out;
  }

  Result<std::vector<std::string>> ReadValueStrings(Root root, const std::string& key) override {
    std::vector<std::string> out;
    if (root != RootLocalMachine) return out;
    for (const char* list : {"NativeMessagingBlocklist", "NativeMessagingAllowlist"}) {
      const auto* b = policyOf(key, list);
      if (b == nullptr) continue;
      for (const auto& j : policyFiles(b->PolicyDir)) {
        if (!j.contains(list) || !j[list].is_array()) continue;
        for (const auto& e : j[list])
          if (e.is_string()) out.push_back(e.get<std::string>());
      }
    }
    return out;
  }

  Result<void> WriteDefault(const std::string& key, const std::string& value, bool) override {
    if (auto r = managedKey(key); !r) return r;
    const auto* b = targetOf(key);
    if (b == nullptr) return Fail(Error(Sprintf("dlnmh: key %s holds no value on this system", Quote(key))));
    const std::string file = JoinPath(b->UserDir, fileName());
    if (auto st = Lstat(file); st && !st->IsSymlink())
      return Fail(Error(Sprintf("dlnmh: refusing to replace the browser's own manifest %s", Quote(file))));
    if (auto r = MkdirAll(b->UserDir, 0755); !r) return r;
    // A new link under a private name, renamed over the old one: the browser
    // sees the old manifest or the new one, never none.
    const std::string tmp = file + Sprintf(".tmp-%d", static_cast<int>(::getpid()));
    ::unlink(tmp.c_str());
    if (::symlink(value.c_str(), tmp.c_str()) != 0) return Fail(ErrnoError("dlnmh: link " + tmp, errno));
    if (auto st = Lstat(file); st && !st->IsSymlink()) {  // appeared meanwhile
      ::unlink(tmp.c_str());
      return Fail(Error(Sprintf("dlnmh: refusing to replace the browser's own manifest %s", Quote(file))));
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
      const int e = errno;
      ::unlink(tmp.c_str());
      return Fail(ErrnoError("dlnmh: link " + file, e));
    }
    return {};
  }

  Result<void> DeleteDefault(const std::string& key) override {
    if (auto r = managedKey(key); !r) return r;
    const auto* b = targetOf(key);
    if (b == nullptr) return {};
    return removeLink(JoinPath(b->UserDir, fileName()));
  }

  Result<void> DeleteKey(const std::string& key) override {
    if (auto r = managedKey(key); !r) return r;
    if (const auto* b = targetOf(key)) return removeLink(JoinPath(b->UserDir, fileName()));
    const std::string k = lowerKey(key);
    for (const auto& b : f_.Browsers) {
      const std::string tk = ToLower(b.KeyPath);
      std::string dir;
      if (k == parentKey(tk)) {
        dir = b.UserDir;
      } else if (k == parentKey(parentKey(tk)) && k.find('\\') != std::string::npos) {
        dir = ParentDir(b.UserDir);
      } else {
        continue;
      }
      if (::rmdir(dir.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
      if (errno == ENOTEMPTY || errno == EEXIST) return Fail(Error("dlnmh: key has sub-keys, not deleting it"));
      return Fail(ErrnoError("dlnmh: remove " + dir, errno));
    }
    return {};  // keys above the folders have nothing on disk
  }

 private:
  static std::string fileName() { return std::string(kHostName) + ".json"; }

  // A link reads as the value it points at; a regular file as its own path.
  static Result<RegValue> readEntry(const std::string& file) {
    RegValue v;
    struct stat sb{};
    if (::lstat(file.c_str(), &sb) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return v;
      return Fail(ErrnoError("dlnmh: read " + file, errno));
    }
    v.KeyExists = true;
    v.ValueExists = true;
    if (S_ISLNK(sb.st_mode)) {
      char buf[4096];
      const ssize_t n = ::readlink(file.c_str(), buf, sizeof buf);
      if (n < 0) return Fail(ErrnoError("dlnmh: read link " + file, errno));
      v.Value.assign(buf, static_cast<size_t>(n));
    } else {
      v.Value = file;
    }
    return v;
  }

  static Result<void> removeLink(const std::string& file) {
    auto st = Lstat(file);
    if (!st || !st->IsSymlink()) return {};  // nothing, or the browser's own file: left alone
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError("dlnmh: remove " + file, errno));
    return {};
  }

  const LinuxFolders::Browser* targetOf(const std::string& key) const {
    const std::string k = lowerKey(key);
    for (const auto& b : f_.Browsers)
      if (k == ToLower(b.KeyPath)) return &b;
    return nullptr;
  }

  const LinuxFolders::Browser* policyOf(const std::string& key, std::string_view sub) const {
    const std::string k = lowerKey(key);
    for (const auto& b : f_.Browsers) {
      if (b.PolicyKey.empty()) continue;
      std::string want = ToLower(b.PolicyKey);
      if (!sub.empty()) want += "\\" + ToLower(sub);
      if (k == want) return &b;
    }
    return nullptr;
  }

  static std::vector<nlohmann::json> policyFiles(const std::string& dir) {
    std::vector<nlohmann::json> out;
    auto entries = ListDir(dir);
    if (!entries) return out;
    for (const auto& e : *entries) {
      if (e.is_dir || !HasSuffix(e.name, ".json")) continue;
      auto text = ReadFile(JoinPath(dir, e.name));
      if (!text) continue;
      auto j = nlohmann::json::parse(*text, nullptr, false);
      if (j.is_object()) out.push_back(std::move(j));
    }
    return out;
  }

  LinuxFolders f_;
};

class procLister : public ProcessLister {
 public:
  explicit procLister(std::string root) : root_(std::move(root)) {}
  Result<std::vector<ProcInfo>> List() override {
    auto entries = ListDir(root_);
    if (!entries) return Fail(entries.error());
    std::vector<ProcInfo> out;
    for (const auto& e : *entries) {
      if (e.name.empty() || !std::all_of(e.name.begin(), e.name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      const std::string dir = JoinPath(root_, e.name);
      auto comm = ReadFile(JoinPath(dir, "comm"));
      if (!comm) continue;  // gone meanwhile
      ProcInfo p;
      p.Name = std::string(TrimRight(*comm, "\n"));
      char buf[4096];
      const std::string exe = JoinPath(dir, "exe");
      if (ssize_t n = ::readlink(exe.c_str(), buf, sizeof buf); n > 0) p.Path.assign(buf, static_cast<size_t>(n));
      out.push_back(std::move(p));
    }
    return out;
  }

 private:
  std::string root_;
};

}  // namespace

std::unique_ptr<Registry> NewLinuxRegistry(LinuxFolders folders) {
  return std::make_unique<linuxRegistry>(std::move(folders));
}

std::unique_ptr<ProcessLister> NewProcessLister(std::string procRoot) {
  return std::make_unique<procLister>(std::move(procRoot));
}

}  // namespace deck::dlnmh

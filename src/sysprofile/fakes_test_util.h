// Stand-ins for the machine in the profile's tests: a registry kept in
// memory, a scripted runner, a system reader with fixed answers, fixture
// trees on disk, and a probe context over them.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/testutil.h"
#include "sysprofile/collector.h"
#include "sysprofile/readers.h"

namespace deck::sysprofile::testing {

inline RegValue Sz(std::string s) {
  RegValue v;
  v.Type = 1;
  v.Str = std::move(s);
  return v;
}
inline RegValue Dword(uint64_t n) {
  RegValue v;
  v.Type = 4;
  v.Int = n;
  return v;
}
inline RegValue Qword(uint64_t n) {
  RegValue v;
  v.Type = 11;
  v.Int = n;
  return v;
}
inline RegValue Bin(std::string bytes, uint32_t type = 3) {
  RegValue v;
  v.Type = type;
  v.Bin = std::move(bytes);
  return v;
}
inline RegValue Multi(std::vector<std::string> s) {
  RegValue v;
  v.Type = 7;
  v.Strs = std::move(s);
  return v;
}

// Keys compare without case, as the registry's do; subkeys list in the order first made.
class FakeRegistry final : public Registry {
 public:
  void Set(Hive h, const std::string& key, const std::string& name, RegValue v) {
    std::lock_guard lock(mu_);
    make(h, key);
    values_[id(h, key)][name] = std::move(v);
  }
  void Key(Hive h, const std::string& key) {
    std::lock_guard lock(mu_);
    make(h, key);
  }

  // Registry
  std::optional<RegValues> Values(Hive h, const std::string& key) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(id(h, key));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> SubKeys(Hive h, const std::string& key) override {
    std::lock_guard lock(mu_);
    auto it = subs_.find(id(h, key));
    return it == subs_.end() ? std::vector<std::string>{} : it->second;
  }

 private:
  static std::string id(Hive h, const std::string& key) { return std::to_string(h) + "|" + ToLowerASCII(key); }
  void make(Hive h, const std::string& key) {
    if (values_.count(id(h, key))) return;
    values_[id(h, key)];
    const auto cut = key.rfind('\\');
    if (cut == std::string::npos) return;
    const std::string parent = key.substr(0, cut);
    make(h, parent);
    subs_[id(h, parent)].push_back(key.substr(cut + 1));
  }
  std::mutex mu_;
  std::map<std::string, RegValues> values_;
  std::map<std::string, std::vector<std::string>> subs_;
};

// Answers from a script; remembers every call.
class FakeRunner final : public Runner {
 public:
  using Script = std::function<RunOutput(const Context&, const std::string&, const std::vector<std::string>&)>;
  explicit FakeRunner(Script s = {}) : script_(std::move(s)) {}

  // Runner
  RunOutput Run(const Context& ctx, const std::string& program, const std::vector<std::string>& args) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({program, args});
    }
    if (!script_) return {"", "", Error("exec: not found")};
    return script_(ctx, program, args);
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  Script script_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::vector<std::string>>> calls_;
};

class FakeSys final : public Sys {
 public:
  int codePage = 65001;
  std::vector<Adapter> adapters;
  std::optional<std::string> adaptersError;
  std::map<std::string, DiskSpace> disks;  // root -> space; a missing root fails
  std::vector<Display> displays;
  std::optional<std::string> displaysError;
  bool elevated = false;
  std::optional<MemoryStatus> memory = MemoryStatus{16ull << 30, 8ull << 30};
  int cores = 4;
  std::vector<std::string> languages{"zh-CN"};
  int logical = 8;
  std::string kernel = "6.1.0-18-amd64";
  std::string shell = "/bin/bash";

  // Sys
  int ANSICodePage() override { return codePage; }
  Result<std::vector<Adapter>> Adapters() override {
    if (adaptersError) return Fail(Error(*adaptersError));
    return adapters;
  }
  Result<DiskSpace> Disk(const std::string& root) override {
    auto it = disks.find(root);
    if (it == disks.end()) return Fail(Error("no such volume: " + root));
    return it->second;
  }
  Result<std::vector<Display>> Displays() override {
    if (displaysError) return Fail(Error(*displaysError));
    return displays;
  }
  bool IsElevated() override { return elevated; }
  Result<MemoryStatus> Memory() override {
    if (!memory) return Fail(Error("not readable"));
    return *memory;
  }
  int PhysicalCores() override { return cores; }
  std::vector<std::string> UILanguages() override { return languages; }
  int LogicalProcessors() override { return logical; }
  std::string KernelRelease() override { return kernel; }
  std::string LoginShell() override { return shell; }
};

// A file system of a few named files and folders, for Windows paths.
class MapFS final : public FileSystem {
 public:
  std::map<std::string, std::string> files;
  std::map<std::string, std::vector<std::string>> dirs;

  // FileSystem
  Result<std::vector<std::string>> ReadDirNames(const std::string& path) override {
    auto it = dirs.find(path);
    if (it == dirs.end()) return Fail(Error("no folder " + path));
    return it->second;
  }
  Result<std::string> ReadFile(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) return Fail(Error("no file " + path));
    return it->second;
  }
  Result<FileInfo> Stat(const std::string& path) override {
    FileInfo fi;
    if (files.count(path)) {
      fi.type = FileType::kFile;
      return fi;
    }
    if (dirs.count(path)) {
      fi.type = FileType::kDir;
      return fi;
    }
    return Fail(Error("no " + path));
  }
  Result<std::string> ReadLink(const std::string& path) override { return Fail(Error("no link " + path)); }
};

// Files laid out below a temporary root, as osFS(root) reads them.
class Tree {
 public:
  const std::string& root() const { return dir_.path(); }
  void Write(const std::string& path, const std::string& text) {
    const std::string full = root() + path;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full, std::ios::binary) << text;
  }
  void Mkdir(const std::string& path) { std::filesystem::create_directories(root() + path); }
  void Link(const std::string& path, const std::string& target) {
    const std::string full = root() + path;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::filesystem::create_symlink(target, full);
  }

 private:
  testutil::TempDir dir_{"sysprofile"};
};

// Deps over the fakes; tests change what they need before building a context.
struct Fixture {
  std::shared_ptr<FakeRegistry> reg = std::make_shared<FakeRegistry>();
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::shared_ptr<FakeSys> sys = std::make_shared<FakeSys>();
  Tree tree;
  std::vector<std::string> environ{"PATH=/usr/bin", "HOME=/home/u", "USER=u"};
  std::string goos = "linux";
  // When set, used instead of the fixture tree (Windows paths).
  std::shared_ptr<FileSystem> fs;

  Deps deps() {
    Deps d;
    d.Runner = runner;
    d.Registry = reg;
    d.FS = fs ? fs : osFS(tree.root());
    d.Sys = sys;
    d.Environ = [env = environ] { return env; };
    d.Hostname = [] { return Result<std::string>(std::string("box")); };
    d.Now = [] { return Time::FromUnix(1767225600).WithOffset(8 * 3600); };
    d.Power = [] { return Result<PowerReading>(Fail(Error("unsupported: test"))); };
    d.CostHint = [] { return Result<NetworkCost>(Fail(Error("unsupported: test"))); };
    d.PowerProfile = [] { return Result<std::string>(Fail(Error("unsupported: test"))); };
    d.DesktopProxy = [] { return std::optional<proxydetect::DesktopProxySetting>(); };
    d.SelfPID = [] { return 4242; };
    d.GOOS = goos;
    return d;
  }

  std::shared_ptr<probeCtx> ctx() {
    Deps d = deps();
    envView view = newEnvViewFor(d.GOOS, d.Environ());
    pathIndex idx = newPathIndex(*d.FS, view);
    return std::make_shared<probeCtx>(d, view, idx, std::make_shared<Limiter>(8));
  }
};

}  // namespace deck::sysprofile::testing

#include "appidentity/appidentity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "datadir/datadir.h"
#include "platform/winreg/winreg.h"

// The icon is assembled in icon_blob.cpp.
extern "C" const char deck_appidentity_icon_begin[];
extern "C" const char deck_appidentity_icon_end[];

namespace deck::appidentity {
namespace {

namespace fs = std::filesystem;
namespace winreg = platform::winreg;

constexpr const char* kKeyPrefix = "Software\\Classes\\AppUserModelId\\";
constexpr const char* kIconFile = "appicon.png";

std::mutex lastErrMu;
std::string& lastErrSlot() {
  static std::string* s = new std::string();
  return *s;
}
void setLastError(std::string text) {
  std::lock_guard lock(lastErrMu);
  lastErrSlot() = std::move(text);
}
std::string getLastError() {
  std::lock_guard lock(lastErrMu);
  return lastErrSlot();
}

bool missing(const Error& e) { return e.Is(winreg::ErrNotExist()); }

std::string lastElement(const std::string& keyPath) {
  // The key path's own separator; a path without one is its own last element.
  size_t at = keyPath.rfind('\\');
  return at == std::string::npos ? keyPath : keyPath.substr(at + 1);
}

std::string tempDir() {
  auto t = Getenv("TMPDIR");
  return t && !t->empty() ? *t : "/tmp";
}

std::optional<std::string> shellExtractedIconPath(const winreg::Hive& hive, const std::string& keyPath) {
  if (!hive.KeyExists(keyPath)) return std::nullopt;
  auto activator = hive.GetString(keyPath, "CustomActivator");
  if (!activator || activator->empty()) return std::nullopt;
  std::string candidate = (fs::path(tempDir()) / (lastElement(keyPath) + *activator + ".png")).string();
  std::error_code ec;
  auto st = fs::status(candidate, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  if (fs::file_size(candidate, ec) == 0 || ec) return std::nullopt;
  return candidate;
}

bool holdsBuiltin(const std::string& path) {
  auto data = ReadFile(path);
  return data && *data == BuiltinIcon();
}

Result<std::string> ensureIconFile(const std::string& dir) {
  const std::string path = (fs::path(dir) / kIconFile).string();
  if (holdsBuiltin(path)) return path;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(Errorf("%s", ec.message()));
  ::chmod(dir.c_str(), 0700);
  std::string tmpl = (fs::path(dir) / "appicon-XXXXXX.png.tmp").string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemps(name.data(), 8);
  if (fd < 0) return Fail(Errorf("create temporary icon: %s", std::strerror(errno)));
  const std::string tmp(name.data());
  std::string_view bytes = BuiltinIcon();
  bool ok = true;
  for (size_t off = 0; off < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    return Fail(Errorf("write temporary icon: %s", std::strerror(errno)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    // Another writer may have finished first.
    if (holdsBuiltin(path)) return path;
    return Fail(Errorf("rename icon: %s", std::strerror(err)));
  }
  return path;
}

Result<std::optional<std::string>> resolveIconFile(const winreg::Hive& hive, const Target& t, const Options& o) {
  if (auto p = shellExtractedIconPath(hive, t.keyPath)) return std::optional(*p);
  if (o.SkipBuiltinIcon) return std::optional<std::string>();
  auto p = ensureIconFile(t.iconDir);
  if (!p) return Fail(p.error());
  return std::optional(*p);
}

Info failed(const Error& e) {
  Info i;
  i.LastError = e.message();
  return i;
}

Result<Info> ensureToastIdentity(const Context& ctx, winreg::Hive& hive, const Target& t, const Options& o) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto icon = resolveIconFile(hive, t, o);
  if (!icon) return Fail(Errorf("写入图标文件失败: %w", icon.error()));
  if (auto r = hive.SetString(t.keyPath, "DisplayName", o.DisplayName); !r) {
    return Fail(Errorf("打开/创建注册表键失败: %w", r.error()));
  }
  if (*icon) {
    if (auto r = hive.SetString(t.keyPath, "IconUri", **icon); !r) {
      return Fail(Errorf("写入 %s 失败: %w", "IconUri", r.error()));
    }
  } else if (auto r = hive.DeleteValue(t.keyPath, "IconUri"); !r && !missing(r.error())) {
    return Fail(Errorf("清理 %s 失败: %w", "IconUri", r.error()));
  }
  if (!o.IconBackgroundColor.empty()) {
    if (auto r = hive.SetString(t.keyPath, "IconBackgroundColor", o.IconBackgroundColor); !r) {
      return Fail(Errorf("写入 %s 失败: %w", "IconBackgroundColor", r.error()));
    }
  }
  Info i;
  i.Registered = true;
  i.DisplayName = o.DisplayName;
  if (*icon) i.IconPath = **icon;
  return i;
}

}  // namespace

std::function<Result<appconfig::AppSettings>()> loadAppSettings = [] { return appconfig::LoadAppSettings(); };

std::string_view BuiltinIcon() {
  return {deck_appidentity_icon_begin, static_cast<size_t>(deck_appidentity_icon_end - deck_appidentity_icon_begin)};
}

Result<Target> defaultTarget() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Errorf("读取可执行文件路径失败: %w", Error(ec.message())));
  return Target{kKeyPrefix + exe.filename().string(), datadir::AppDataBaseDir()};
}

Options ResolveOptions() {
  Options o;
  o.DisplayName = "Deck";
  if (auto s = loadAppSettings(); s) {
    std::string brand(TrimSpace(s->brandName));
    if (!brand.empty()) {
      o.DisplayName = brand;
      o.SkipBuiltinIcon = true;
    }
  }
  return o;
}

Result<Info> EnsureToastIdentity(const Context& ctx, const Options& opts) {
  auto t = defaultTarget();
  if (!t) {
    setLastError(t.error().message());
    return Fail(t.error());
  }
  winreg::Hive hive = winreg::CurrentUser();
  auto r = ensureToastIdentity(ctx, hive, *t, opts);
  setLastError(r ? "" : r.error().message());
  return r;
}

Result<std::vector<RegistryWrite>> Preview(const Options& opts) {
  auto t = defaultTarget();
  if (!t) return Fail(t.error());
  const std::string key = "HKCU\\" + t->keyPath;
  std::vector<RegistryWrite> out{{key, "DisplayName", opts.DisplayName}};
  if (!opts.SkipBuiltinIcon) out.push_back({key, "IconUri", (fs::path(t->iconDir) / kIconFile).string()});
  if (!opts.IconBackgroundColor.empty()) out.push_back({key, "IconBackgroundColor", opts.IconBackgroundColor});
  return out;
}

Result<void> Remove(const Context& ctx) {
  auto done = [](Result<void> r) {
    setLastError(r ? "" : r.error().message());
    return r;
  };
  if (auto err = ctx.Err()) return done(Fail(*err));
  auto t = defaultTarget();
  if (!t) return done(Fail(t.error()));
  winreg::Hive hive = winreg::CurrentUser();
  if (!hive.KeyExists(t->keyPath)) return done({});
  for (const char* name : {"DisplayName", "IconUri", "IconBackgroundColor"}) {
    if (auto r = hive.DeleteValue(t->keyPath, name); !r && !missing(r.error())) {
      return done(Fail(Errorf("删除 %s 失败: %w", name, r.error())));
    }
  }
  return done({});
}

Info Status() {
  auto t = defaultTarget();
  if (!t) {
    setLastError(t.error().message());
    return failed(t.error());
  }
  winreg::Hive hive = winreg::CurrentUser();
  Info i;
  auto name = hive.GetString(t->keyPath, "DisplayName");
  if (name && !name->empty()) {
    i.Registered = true;
    i.DisplayName = *name;
    if (auto icon = hive.GetString(t->keyPath, "IconUri"); icon) i.IconPath = *icon;
  } else if (!name && !missing(name.error())) {
    i.LastError = Sprintf("读取注册表键失败: %v", name.error());
  }
  if (i.LastError.empty()) i.LastError = getLastError();
  return i;
}

template <class J>
void infoJSON(J& j, const Info& i) {
  j = J::object();
  j["registered"] = i.Registered;
  j["displayName"] = i.DisplayName;
  j["iconPath"] = i.IconPath;
  if (!i.LastError.empty()) j["lastError"] = i.LastError;
}
template <class J>
void writeJSON(J& j, const RegistryWrite& w) {
  j = J::object();
  j["key"] = w.Key;
  j["value"] = w.Value;
  j["data"] = w.Data;
}
void to_json(nlohmann::json& j, const Info& i) { infoJSON(j, i); }
void to_json(nlohmann::ordered_json& j, const Info& i) { infoJSON(j, i); }
void to_json(nlohmann::json& j, const RegistryWrite& w) { writeJSON(j, w); }
void to_json(nlohmann::ordered_json& j, const RegistryWrite& w) { writeJSON(j, w); }

}  // namespace deck::appidentity

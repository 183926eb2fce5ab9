#include "diskkeeper/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/strings.h"
#include "diskkeeper/advice.h"
#include "diskkeeper/errors.h"

namespace deck::diskkeeper {

namespace {

constexpr int64_t kSpaceCap = int64_t{1} << 62;

// A queue without room: a send waits until a receiver has taken the value,
// so the feeder never runs ahead of the workers and no result piles up.
template <class T>
class Rendezvous {
 public:
  void send(T v) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !slot_.has_value(); });
    slot_ = std::move(v);
    uint64_t mine = ++put_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return got_ >= mine; });
  }
  std::optional<T> recv() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value() || closed_; });
    if (!slot_) return std::nullopt;
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    ++got_;
    cv_.notify_all();
    return v;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  uint64_t put_ = 0;
  uint64_t got_ = 0;
  bool closed_ = false;
};

struct item {
  std::size_t index = 0;
  LocationResult result;
  bool present = false;
};

Time fromTimespec(const struct timespec& ts) { return Time::FromUnix(ts.tv_sec, ts.tv_nsec); }

Result<std::vector<WalkEntry>> listFolder(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return Fail(ErrnoError("open " + path, errno));
  std::vector<WalkEntry> out;
  int fd = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    WalkEntry w;
    w.name = name;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISREG(st.st_mode)) {
        w.type = WalkEntry::Type::kFile;
      } else if (S_ISDIR(st.st_mode)) {
        w.type = WalkEntry::Type::kDir;
      } else if (S_ISLNK(st.st_mode)) {
        w.type = WalkEntry::Type::kLink;
      }
      w.size = st.st_size;
      w.mtime = fromTimespec(st.st_mtim);
    }
    out.push_back(std::move(w));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const WalkEntry& a, const WalkEntry& b) { return a.name < b.name; });
  return out;
}

// Mount points as /proc/self/mountinfo writes them: octal escapes for space,
// tab, newline and backslash.
std::string unescapeMount(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      auto oct = s.substr(i + 1, 3);
      if (oct.size() == 3 && std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool keptName(const std::string& name, const std::vector<std::string>& keep) {
  return std::any_of(keep.begin(), keep.end(), [&](const std::string& k) { return EqualFold(k, name); });
}

void walkFolder(const Context& ctx, const std::string& dir, int depth, bool kept, const WalkFunc& fn,
                const walkSettings& s, walkOutcome& out) {
  if (ctx.Done()) {
    out.Stats.Partial = true;
    return;
  }
  auto listed = scanHooks().listDir(dir);
  if (!listed) {
    if (depth == 0) {
      out.Err = listed.error();
    } else {
      ++out.Stats.Unreadable;
    }
    return;
  }
  for (const auto& e : *listed) {
    if (ctx.Done()) {
      out.Stats.Partial = true;
      return;
    }
    std::string full = JoinPath(dir, e.name);
    if (e.type == WalkEntry::Type::kFile) {
      bool reclaimable = false;
      if (!kept && !(!s.Rule.PerFile && depth == 0 && keptName(e.name, s.Rule.Keep))) {
        reclaimable = fileReclaimable(s.Rule, s.Cutoff, e.name, e.mtime);
      }
      out.Stats.add(e, reclaimable);
      if (fn) fn(full, e, reclaimable);
    } else if (e.type == WalkEntry::Type::kDir) {
      if (isExcluded(full, s.Excluded)) continue;
      if (depth + 1 > s.MaxDepth) {
        out.Stats.Partial = true;
        continue;
      }
      bool child_kept = kept || (keptName(e.name, s.Rule.Keep) && (s.Rule.PerFile || depth == 0));
      walkFolder(ctx, full, depth + 1, child_kept, fn, s, out);
    }
    // Links, devices, pipes and sockets are never followed nor counted.
  }
}

}  // namespace

ScanHooks defaultScanHooks() {
  ScanHooks h;
  h.diskSpace = [](const std::string& root) { return platformDiskSpace(root); };
  h.systemDrive = [] { return platformSystemDrive(); };
  h.now = [] { return Now(); };
  h.withTimeLimit = [](const Context& ctx, std::chrono::milliseconds d) { return ctx.WithTimeout(d); };
  h.mountInfo = [] { return ReadFile("/proc/self/mountinfo"); };
  h.listDir = listFolder;
  return h;
}

ScanHooks& scanHooks() {
  static ScanHooks hooks = defaultScanHooks();
  return hooks;
}

Options Options::withDefaults() const {
  Options o = *this;
  if (o.MaxDepth <= 0) o.MaxDepth = 12;
  if (o.PerLocation.count() <= 0) o.PerLocation = std::chrono::seconds(20);
  if (o.Total.count() <= 0) o.Total = std::chrono::seconds(60);
  if (o.Concurrency <= 0) o.Concurrency = 4;
  if (!o.Now) o.Now = [] { return scanHooks().now(); };
  return o;
}

void walkStats::add(const WalkEntry& file, bool reclaimable) {
  Bytes += file.size;
  ++Files;
  if (!Newest || file.mtime > *Newest) Newest = file.mtime;
  if (!Oldest || file.mtime < *Oldest) Oldest = file.mtime;
  if (reclaimable) {
    OldBytes += file.size;
    ++OldFiles;
  }
}

walkOutcome walk(const Context& ctx, const std::string& root, const WalkFunc& fn, const walkSettings& s) {
  walkOutcome out;
  walkFolder(ctx, root, 0, false, fn, s, out);
  return out;
}

bool extMatch(const std::string& name, const std::vector<std::string>& exts) {
  if (exts.empty()) return true;
  std::string base = name.substr(name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1);
  auto dot = base.find_last_of('.');
  std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  return std::any_of(exts.begin(), exts.end(), [&](const std::string& e) { return EqualFold(e, ext); });
}

bool fileReclaimable(const AgeRule& rule, Time cutoff, const std::string& name, Time mtime) {
  if (!rule.PerFile) return true;
  return extMatch(name, rule.Exts) && mtime < cutoff;
}

std::vector<std::string> nestedRoots(const std::string& path, const std::vector<Location>& all) {
  std::vector<std::string> out;
  for (const auto& l : all) {
    if (within(path, l.Path)) out.push_back(l.Path);
  }
  return out;
}

bool isExcluded(const std::string& path, const std::vector<std::string>& excluded) {
  std::string key = pathKey(path);
  return std::any_of(excluded.begin(), excluded.end(), [&](const std::string& e) { return pathKey(e) == key; });
}

std::string diskRootOf(const std::string& path) {
  if (!HasPrefix(path, "/")) return {};
  std::string best = "/";
  auto info = scanHooks().mountInfo();
  if (!info) return best;
  for (const auto& line : Split(*info, "\n")) {
    auto fields = Fields(line);
    if (fields.size() < 5) continue;
    std::string mp = unescapeMount(fields[4]);
    if (withinOrEqual(mp, path) && pathKey(mp).size() > best.size()) best = pathKey(mp);
  }
  return best;
}

std::string resolvedDiskRoot(const std::string& path) {
  if (auto real = ResolveLinks(path)) {
    std::string root = diskRootOf(*real);
    if (!root.empty()) return root;
  }
  return diskRootOf(path);
}

Result<DiskSpace> platformDiskSpace(const std::string& root) {
  struct statvfs st {};
  if (::statvfs(root.c_str(), &st) != 0) return Fail(ErrnoError("statvfs " + root, errno));
  auto scaled = [&](unsigned long long blocks) {
    unsigned long long frsize = st.f_frsize ? st.f_frsize : st.f_bsize;
    if (frsize && blocks > static_cast<unsigned long long>(kSpaceCap) / frsize) return kSpaceCap;
    return static_cast<int64_t>(blocks * frsize);
  };
  return DiskSpace{scaled(st.f_blocks), scaled(st.f_bavail)};
}

std::string platformSystemDrive() {
  auto home = HomeDir();
  return diskRootOf(home ? CleanPath(*home) : "/");
}

std::vector<Disk> collectDisks(const std::vector<LocationResult>& results) {
  std::vector<Disk> disks;
  Disk sys;
  sys.Root = scanHooks().systemDrive();
  sys.System = true;
  disks.push_back(sys);
  for (const auto& r : results) {
    if (r.DiskRoot.empty()) continue;
    auto it = std::find_if(disks.begin(), disks.end(), [&](const Disk& d) { return d.Root == r.DiskRoot; });
    if (it == disks.end()) {
      Disk d;
      d.Root = r.DiskRoot;
      disks.push_back(d);
      it = disks.end() - 1;
    }
    it->LocationIDs.push_back(r.ID);
  }
  for (auto& d : disks) {
    auto space = scanHooks().diskSpace(d.Root);
    if (!space) {
      d.Err = space.error().message();
      continue;
    }
    d.Total = std::min(space->Total, kSpaceCap);
    d.Free = std::min(space->Free, kSpaceCap);
  }
  std::stable_sort(disks.begin(), disks.end(), [](const Disk& a, const Disk& b) { return a.System && !b.System; });
  return disks;
}

std::pair<LocationResult, bool> scanOne(const Context& ctx, const Location& loc, const std::vector<Location>& all,
                                        const Options& opts, Time start) {
  LocationResult r;
  r.ID = loc.ID;
  r.Category = loc.Category;
  r.Tool = loc.Tool;
  r.Name = loc.Name;
  r.NameEn = loc.NameEn;
  r.Description = loc.Description;
  r.DescriptionEn = loc.DescriptionEn;
  r.Path = loc.Path;
  r.Safety = loc.Safety;
  r.AgeRule = loc.AgeRule;

  auto info = Stat(loc.Path);
  if (!info) {
    if (Is(info.error(), ErrNotExist())) return {r, false};
    r.Err = info.error().message();
    r.DiskRoot = diskRootOf(loc.Path);
    return {r, true};
  }
  r.DiskRoot = resolvedDiskRoot(loc.Path);
  int age = 0;
  if (loc.AgeRule.PerFile) {
    age = loc.Category == "transcripts" && opts.TranscriptDays >= 1 ? opts.TranscriptDays : loc.AgeRule.MinAgeDays;
    if (age < 0) age = 0;
  }
  r.AgeDays = age;
  Time cutoff = start - std::chrono::hours(24) * age;

  if (info->IsDir()) {
    Context own = scanHooks().withTimeLimit(ctx, opts.PerLocation);
    walkSettings s{loc.AgeRule, cutoff, opts.MaxDepth, nestedRoots(loc.Path, all)};
    auto out = walk(own, loc.Path, nullptr, s);
    if (out.Err) r.Err = out.Err->message();
    r.Bytes = out.Stats.Bytes;
    r.Files = out.Stats.Files;
    r.OldBytes = out.Stats.OldBytes;
    r.OldFiles = out.Stats.OldFiles;
    r.Newest = out.Stats.Newest;
    r.Oldest = out.Stats.Oldest;
    r.Partial = out.Stats.Partial;
    r.Unreadable = out.Stats.Unreadable;
    if (r.Partial && ctx.Done()) {
      r.Err = "scan-timeout: 整体扫描时间已到,这个位置只统计了一部分";
    } else if (r.Partial && own.Done()) {
      r.Err = "scan-timeout: 这个位置太大,限定时间内只统计了一部分";
    }
    return {r, true};
  }
  if (!info->IsRegular()) return {r, false};
  r.IsFile = true;
  walkStats one;
  WalkEntry file;
  file.name = loc.Path.substr(loc.Path.find_last_of('/') + 1);
  file.size = info->size;
  file.mtime = info->mtime;
  one.add(file, fileReclaimable(loc.AgeRule, cutoff, file.name, file.mtime));
  r.Bytes = one.Bytes;
  r.Files = one.Files;
  r.OldBytes = one.OldBytes;
  r.OldFiles = one.OldFiles;
  r.Newest = one.Newest;
  r.Oldest = one.Oldest;
  return {r, true};
}

Result<Report> Scan(const Context& ctx, const std::vector<Location>& locs, Options opts) {
  opts = opts.withDefaults();
  Time start = opts.Now();
  Context overall = scanHooks().withTimeLimit(ctx, opts.Total);
  const std::size_t n = locs.size();
  std::vector<std::optional<LocationResult>> slots(n);

  Rendezvous<std::size_t> indexes;
  Rendezvous<item> results;
  std::vector<std::jthread> tasks;
  tasks.emplace_back([&] {
    for (std::size_t i = 0; i < n; ++i) indexes.send(i);
    indexes.close();
  });
  std::size_t workers = std::min<std::size_t>(n, static_cast<std::size_t>(opts.Concurrency));
  for (std::size_t w = 0; w < workers; ++w) {
    tasks.emplace_back([&] {
      while (auto i = indexes.recv()) {
        auto [res, present] = scanOne(overall, locs[*i], locs, opts, start);
        results.send(item{*i, std::move(res), present});
      }
    });
  }
  for (std::size_t got = 1; got <= n; ++got) {
    auto it = results.recv();
    if (!it) break;
    if (it->present) slots[it->index] = std::move(it->result);
    if (opts.Progress) opts.Progress(static_cast<int>(got), static_cast<int>(n), locs[it->index].ID);
  }
  tasks.clear();

  if (auto err = ctx.Err()) return Fail(MakeError(kKindFailed, "扫描已取消", *err));

  Report rep;
  rep.ScannedAt = start;
  rep.Platform = "linux";
  rep.CanClean = true;
  rep.TranscriptDays = opts.TranscriptDays > 0 ? opts.TranscriptDays : 90;
  rep.Checked = static_cast<int>(n);
  for (auto& s : slots) {
    if (!s) continue;
    if (s->Partial) rep.Partial = true;
    rep.Locations.push_back(std::move(*s));
  }
  rep.Disks = collectDisks(rep.Locations);
  for (const auto& cat : CategoryOrder()) {
    CategoryTotal t;
    t.Category = cat;
    for (const auto& l : rep.Locations) {
      if (l.Category != cat) continue;
      t.Bytes += l.Bytes;
      t.Reclaimable += l.OldBytes;
      ++t.Locations;
    }
    rep.Categories.push_back(t);
  }
  rep.Advice = Advise(&rep);
  rep.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(opts.Now().Sub(start)).count();
  return rep;
}

void to_json(nlohmann::ordered_json& j, const AgeRule& r) {
  j = nlohmann::ordered_json::object();
  j["perFile"] = r.PerFile;
  j["minAgeDays"] = r.MinAgeDays;
  if (!r.Exts.empty()) j["exts"] = r.Exts;
  if (!r.Keep.empty()) j["keep"] = r.Keep;
}

void to_json(nlohmann::ordered_json& j, const LocationResult& r) {
  j = nlohmann::ordered_json::object();
  j["id"] = r.ID;
  j["category"] = r.Category;
  j["tool"] = r.Tool;
  j["name"] = r.Name;
  j["nameEn"] = r.NameEn;
  j["description"] = r.Description;
  j["descriptionEn"] = r.DescriptionEn;
  j["path"] = r.Path;
  j["safety"] = r.Safety;
  j["ageRule"] = r.AgeRule;
  j["isFile"] = r.IsFile;
  j["bytes"] = r.Bytes;
  j["files"] = r.Files;
  if (r.Newest) j["newest"] = FormatRFC3339Nano(*r.Newest);
  if (r.Oldest) j["oldest"] = FormatRFC3339Nano(*r.Oldest);
  j["oldBytes"] = r.OldBytes;
  j["oldFiles"] = r.OldFiles;
  j["ageDays"] = r.AgeDays;
  j["partial"] = r.Partial;
  j["unreadable"] = r.Unreadable;
  j["diskRoot"] = r.DiskRoot;
  if (!r.Err.empty()) j["err"] = r.Err;
}

void to_json(nlohmann::ordered_json& j, const Disk& d) {
  j = nlohmann::ordered_json::object();
  j["root"] = d.Root;
  j["total"] = d.Total;
  j["free"] = d.Free;
  j["system"] = d.System;
  j["locationIds"] = d.LocationIDs;
  if (!d.Err.empty()) j["err"] = d.Err;
}

void to_json(nlohmann::ordered_json& j, const CategoryTotal& c) {
  j = nlohmann::ordered_json{
      {"category", c.Category}, {"bytes", c.Bytes}, {"reclaimable", c.Reclaimable}, {"locations", c.Locations}};
}

void to_json(nlohmann::ordered_json& j, const Advice& a) {
  j = nlohmann::ordered_json::object();
  j["kind"] = a.Kind;
  j["severity"] = a.Severity;
  j["title"] = a.Title;
  j["detail"] = a.Detail;
  j["bytes"] = a.Bytes;
  j["locationIds"] = a.LocationIDs;
  if (!a.Root.empty()) j["root"] = a.Root;
  if (a.Free != 0) j["free"] = a.Free;
  j["preselect"] = a.Preselect;
}

void to_json(nlohmann::ordered_json& j, const Report& r) {
  j = nlohmann::ordered_json::object();
  j["scannedAt"] = FormatRFC3339Nano(r.ScannedAt);
  j["durationMs"] = r.DurationMs;
  j["platform"] = r.Platform;
  j["canClean"] = r.CanClean;
  j["partial"] = r.Partial;
  j["transcriptDays"] = r.TranscriptDays;
  j["locations"] = r.Locations.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.Locations);
  j["disks"] = r.Disks;
  j["categories"] = r.Categories;
  j["advice"] = r.Advice;
  j["checked"] = r.Checked;
}

}  // namespace deck::diskkeeper

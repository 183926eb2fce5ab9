#include "diskkeeper/apply.h"

#include <sys/statfs.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "diskkeeper/errors.h"
#include "platform/trash/trash.h"

namespace deck::diskkeeper {

namespace {

constexpr std::string_view kLinkText = "路径现在是链接或特殊文件,为安全跳过";

// The device "major:minor" and file system type of the mount at root.
std::pair<std::string, std::string> mountDevice(const std::string& root) {
  auto info = scanHooks().mountInfo();
  if (!info) return {};
  for (const auto& line : Split(*info, "\n")) {
    auto fields = Fields(line);
    if (fields.size() < 5 || pathKey(fields[4]) != pathKey(root)) continue;
    auto dash = std::find(fields.begin(), fields.end(), "-");
    std::string type = dash != fields.end() && dash + 1 != fields.end() ? *(dash + 1) : "";
    return {fields[2], type};
  }
  return {};
}

bool fuseNetworkClient(const std::string& type) {
  static const std::set<std::string> clients = {"fuse.sshfs", "fuse.rclone", "fuse.s3fs", "fuse.gcsfuse",
                                                "fuse.curlftpfs", "fuse.smbnetfs", "fuse.glusterfs", "fuse.davfs",
                                                "fuse.gvfsd-fuse", "fuse.cephfs", "fuse.ceph-fuse"};
  return clients.contains(type);
}

}  // namespace

bool remoteFsType(int64_t type) {
  switch (type) {
    case 0x6969:              // NFS
    case 0x517B:              // SMB
    case 0xFF534D42:          // CIFS
    case 0xFE534D42:          // SMB2
    case 0x5346414F:          // AFS
    case 0x00C36400:          // Ceph
    case 0x6B414653:          // kAFS
      return true;
    default:
      return false;
  }
}

volumeInfo probeVolume(const std::string& root) {
  volumeInfo v;
  struct statfs st {};
  if (::statfs(root.c_str(), &st) != 0) {
    v.Unknown = true;
    return v;
  }
  auto [device, type] = mountDevice(root);
  if (remoteFsType(static_cast<int64_t>(st.f_type)) || fuseNetworkClient(type)) {
    v.Remote = true;
    return v;
  }
  if (!device.empty()) {
    // A partition's flag sits with the whole disk one level up.
    for (const char* at : {"/removable", "/../removable"}) {
      if (auto flag = ReadFile("/sys/dev/block/" + device + at)) {
        v.Removable = TrimSpace(*flag) == "1";
        break;
      }
    }
  }
  v.CapBytes = std::numeric_limits<int64_t>::max();
  return v;
}

std::map<std::string, skipReason> platformRecycleGuard(const std::vector<PlanEntry>& entries) {
  std::map<std::string, volumeInfo> volumes;
  volumeRoots roots;
  for (const auto& e : entries) {
    const std::string root = roots.of(e.Path);
    const std::string key = ToUpperASCII(root);
    if (!volumes.contains(key)) volumes[key] = probeVolume(root);
  }
  return guardDecide(entries, volumes);
}

int64_t platformRecycleCap(const std::string&) { return std::numeric_limits<int64_t>::max(); }

std::pair<std::vector<recycleOutcome>, std::optional<deck::Error>> platformRecycle(const Context& ctx,
                                                                                   const std::vector<recycleItem>& items) {
  std::vector<recycleOutcome> out;
  const Time when = Now();
  for (const auto& item : items) {
    // Items not reached before the deadline stay unanswered.
    if (ctx.Done()) break;
    if (!Lstat(item.Path)) {
      out.push_back({item.Path, "missing", ""});
      continue;
    }
    std::string base = item.Base.empty() ? ParentDir(item.Path) : item.Base;
    std::string rel;
    if (within(base, item.Path)) {
      rel = item.Path.substr(base.size() + (HasSuffix(base, "/") ? 0 : 1));
    } else {
      // A single-file location: the move walks down from its folder.
      base = ParentDir(item.Path);
      rel = item.Path.substr(item.Path.find_last_of('/') + 1);
    }
    auto moved = platform::trash::MoveBelow(base, rel, EnvLookup([](std::string_view n) { return Getenv(n); }), when);
    if (moved) {
      out.push_back({item.Path, "ok", ""});
      continue;
    }
    if (Is(moved.error(), ErrNotExist())) {
      out.push_back({item.Path, "missing", ""});
      continue;
    }
    const Errno* code = As<Errno>(moved.error());
    if (code && (code->code == ELOOP || code->code == ENOTDIR)) {
      out.push_back({item.Path, "error", "link: " + std::string(kLinkText)});
    } else {
      out.push_back({item.Path, "error", moved.error().message()});
    }
  }
  return {out, std::nullopt};
}

ApplyHooks defaultApplyHooks() {
  ApplyHooks h;
  h.recycle = platformRecycle;
  h.cap = platformRecycleCap;
  return h;
}

ApplyHooks& applyHooks() {
  static ApplyHooks hooks = defaultApplyHooks();
  return hooks;
}

std::pair<std::string, std::string> splitFailCode(const std::string& text) {
  auto colon = text.find(':');
  if (colon != std::string::npos && colon > 0) {
    const std::string code = text.substr(0, colon);
    if (code == "in-use" || code == "too-large" || code == "size-unknown" || code == "link") {
      return {code, std::string(TrimSpace(text.substr(colon + 1)))};
    }
  }
  return {"", text};
}

namespace {

std::optional<recycleOutcome> outcomeOf(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  recycleOutcome o;
  if (auto p = j.find("p"); p != j.end() && p->is_string()) o.Path = p->get<std::string>();
  if (auto s = j.find("s"); s != j.end() && s->is_string()) o.Status = s->get<std::string>();
  if (auto e = j.find("e"); e != j.end() && e->is_string()) o.Err = e->get<std::string>();
  return o;
}

std::string stripBOM(std::string_view s) {
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  return std::string(s);
}

}  // namespace

Result<std::vector<recycleOutcome>> parseOutcomes(std::string text) {
  text = std::string(TrimSpace(stripBOM(text)));
  if (text.empty()) return Fail(MakeError(kKindFailed, "回收站脚本没有输出结果"));
  auto whole = nlohmann::json::parse(text, nullptr, false);
  if (whole.is_array()) {
    std::vector<recycleOutcome> out;
    for (const auto& j : whole) {
      if (auto o = outcomeOf(j)) out.push_back(*o);
    }
    return out;
  }
  std::vector<recycleOutcome> out;
  std::optional<deck::Error> first;
  for (const auto& raw : Split(text, "\n")) {
    const std::string line = std::string(TrimSpace(stripBOM(TrimSpace(raw))));
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    auto o = j.is_discarded() ? std::nullopt : outcomeOf(j);
    if (!o || o->Path.empty()) {
      if (!first) first = deck::Error("bad outcome line: " + line.substr(0, 80));
      continue;
    }
    out.push_back(*o);
  }
  if (out.empty()) return Fail(MakeError(kKindFailed, "回收站脚本的输出无法解析", first));
  return out;
}

Result<CleanResult> Apply(const Context& ctx, const CleanPlan* plan, const std::vector<Location>& locs,
                          const ApplyProgress& progress) {
  if (!plan || plan->Entries.empty()) return Fail(MakeError(kKindPlanInvalid, "计划是空的,没有要清理的内容"));
  const auto start = std::chrono::steady_clock::now();
  CleanResult res;
  res.PlanID = plan->ID;
  std::map<std::string, Location> byID;
  for (const auto& l : locs) byID.emplace(l.ID, l);

  std::vector<PlanEntry> run;
  std::set<std::string> keys;
  for (const auto& e : plan->Entries) {
    if (!keys.insert(pathKey(e.Path)).second) continue;
    auto check = validateEntry(e, byID);
    if (check.Missing) {
      ++res.Missing;
    } else if (!check.Code.empty()) {
      res.Failed.push_back({e.Path, check.Code, check.Text});
    } else {
      run.push_back(e);
    }
  }
  run = dropCovered(run);
  if (guardHook()) {
    auto refused = guardHook()(run);
    if (!refused.empty()) {
      std::vector<PlanEntry> kept;
      for (auto& e : run) {
        auto it = refused.find(pathKey(e.Path));
        if (it == refused.end()) {
          kept.push_back(std::move(e));
        } else {
          res.Failed.push_back({e.Path, it->second.Code, it->second.Text});
        }
      }
      run = std::move(kept);
    }
  }

  const ApplyHooks& hooks = applyHooks();
  std::map<std::string, int64_t> caps;
  volumeRoots roots;
  const int total = static_cast<int>(run.size());
  for (int from = 0; from < total; from += kBatchSize) {
    const int to = std::min(total, from + kBatchSize);
    if (ctx.Done()) {
      res.Canceled = true;
      for (int i = from; i < total; ++i) res.Failed.push_back({run[i].Path, "canceled", "已取消,没有处理"});
      break;
    }
    std::vector<recycleItem> items;
    for (int i = from; i < to; ++i) {
      const std::string root = ToUpperASCII(roots.of(run[i].Path));
      if (!caps.contains(root)) caps[root] = hooks.cap ? hooks.cap(run[i].Path) : 0;
      const auto loc = byID.find(run[i].LocationID);
      items.push_back({run[i].Path, run[i].IsDir, caps[root], loc == byID.end() ? "" : loc->second.Path});
    }
    Context bctx = ctx.WithTimeout(hooks.batchLimit);
    auto [outcomes, err] = hooks.recycle(bctx, items);
    const bool timedOut = bctx.Err() && Is(*bctx.Err(), ErrContextDeadlineExceeded()) && !ctx.Done();
    std::map<std::string, int> index;
    for (int i = from; i < to; ++i) index.emplace(pathKey(run[i].Path), i);
    std::vector<bool> answered(static_cast<size_t>(to - from), false);
    for (const auto& o : outcomes) {
      auto it = index.find(pathKey(o.Path));
      if (it == index.end() || answered[static_cast<size_t>(it->second - from)]) continue;
      answered[static_cast<size_t>(it->second - from)] = true;
      const PlanEntry& e = run[static_cast<size_t>(it->second)];
      if (o.Status == "ok") {
        ++res.Moved;
        res.Bytes += e.Bytes;
      } else if (o.Status == "missing") {
        ++res.Missing;
      } else {
        std::string text(TrimSpace(o.Err));
        auto [code, msg] = splitFailCode(text.empty() ? "移到回收站失败" : text);
        res.Failed.push_back({e.Path, code, msg});
      }
    }
    for (int i = from; i < to; ++i) {
      if (answered[static_cast<size_t>(i - from)]) continue;
      if (timedOut) {
        res.Failed.push_back({run[i].Path, "timeout",
                              Sprintf("这一批超时(超过 %d 秒),这一项还没回报结果(可能没处理或只移走了一部分);"
                                      "重新扫描后可以再试一次",
                                      kBatchSeconds)});
      } else if (err) {
        res.Failed.push_back({run[i].Path, "", err->message()});
      } else {
        res.Failed.push_back({run[i].Path, "no-result", "没有拿到这一项的处理结果"});
      }
    }
    if (progress) progress(to, total);
    if (err && ErrorKind(*err) == kKindUnsupported) return Fail(*err);
  }
  res.DurationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return res;
}

void to_json(nlohmann::ordered_json& j, const FailedEntry& f) {
  j = {{"path", f.Path}, {"code", f.Code}, {"err", f.Err}};
}

void to_json(nlohmann::ordered_json& j, const CleanResult& r) {
  j = nlohmann::ordered_json::object();
  j["planId"] = r.PlanID;
  j["moved"] = r.Moved;
  j["bytes"] = r.Bytes;
  j["missing"] = r.Missing;
  j["failed"] = r.Failed;
  j["canceled"] = r.Canceled;
  j["durationMs"] = r.DurationMs;
}

}  // namespace deck::diskkeeper

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/time.h"
#include "dlengine/bundle.h"
#include "dlengine/errors.h"
#include "dlengine/weights.h"

namespace deck::dlengine {

namespace {

deck::Error weightsErr(std::string message) { return MakeError(kKindWeights, std::move(message)); }

// Deletes what a failed or cancelled start made, under its own deadline so a
// cancelled caller still cleans up; failures are left to the download centre.
void deleteCreated(WeightsEngine& engine, const std::vector<std::string>& ids) {
  std::stop_source own;
  Context ctx = Context(own.get_token()).WithTimeout(std::chrono::seconds(8));
  for (const auto& id : ids) (void)engine.CancelTask(ctx, id);
}

bool wordChar(unsigned char c) { return std::isalnum(c) || c == '_'; }
bool schemeChar(unsigned char c) {
  return std::isalnum(c) || c == '+' || c == '.' || c == '-';
}
bool spaceChar(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

Result<WeightsStartResult> StartWeights(const Context& ctx, const WeightsPlan* plan, WeightsEngine& engine,
                                        const WeightsDeps& deps) {
  if (!plan || plan->Items.empty()) return Fail(weightsErr("下载计划是空的"));
  if (deps.FreeSpace) {
    if (auto sp = deps.FreeSpace(plan->SaveDir)) {
      auto c = checkSpace(plan->TotalBytes, sp->first, sp->second);
      if (!c.OK) return Fail(MakeError(kKindDisk, Sprintf("磁盘空间不够，还差约 %s", FormatBytes(c.Short))));
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(plan->SaveDir, ec);
  struct stat st {};
  if (ec || ::stat(plan->SaveDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(weightsErr("无法创建保存文件夹，请换一个位置"));
  }
  std::vector<std::string> created;
  for (const auto& it : plan->Items) {
    if (ctx.Done()) {
      deleteCreated(engine, created);
      return Fail(weightsErr("已取消，没有开始下载"));
    }
    client::CreateTaskRequest req;
    req.URL = it.URL;
    req.FileName = it.FileName;
    req.SaveDir = plan->SaveDir;
    req.Checksum = plan->Checksum;
    auto id = engine.CreateTask(ctx, req);
    if (!id) {
      deleteCreated(engine, created);
      return Fail(id.error());
    }
    created.push_back(*id);
  }
  return WeightsStartResult{plan->PlanID, plan->RuntimeID, plan->SaveDir, std::move(created)};
}

std::string RedactLinks(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (auto nl = s.find_first_of("\r\n"); nl != std::string_view::npos) s = s.substr(0, nl);
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    bool start = std::isalpha(c) && (i == 0 || !wordChar(s[i - 1]));
    if (start) {
      size_t j = i + 1;
      while (j < s.size() && schemeChar(s[j])) ++j;
      if (s.substr(j, 3) == "://" && j + 3 < s.size() && !spaceChar(s[j + 3])) {
        size_t k = j + 3;
        while (k < s.size() && !spaceChar(s[k])) ++k;
        out += "<链接>";
        i = k;
        continue;
      }
      // No link starts anywhere inside this run of scheme characters.
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return std::string(TruncateUTF8(out, 300));
}

WeightsProgress ProgressFromTask(const client::TaskDTO& task) {
  static constexpr std::array<std::string_view, 6> kStates = {"pending",   "downloading", "paused",
                                                               "completed", "error",       "preparing"};
  WeightsProgress p;
  p.TaskID = task.TaskID;
  p.FileName = task.FileName;
  p.DownloadedBytes = task.DownloadedBytes;
  p.TotalBytes = task.TotalBytes;
  p.State = task.Status >= 0 && task.Status < 6 ? std::string(kStates[task.Status]) : "unknown";
  p.Error = RedactLinks(task.ErrorMessage);
  return p;
}

Result<ImportGuide> BuildImportGuide(const client::TaskDTO* task, std::string_view runtime,
                                     const std::function<bool(const std::string&)>& exists) {
  if (!task) return Fail(weightsErr("找不到这个下载任务"));
  if (task->Status != 3) return Fail(weightsErr("文件还没下载完，完成后再看导入指引"));
  if (TrimSpace(task->SaveDir).empty() || safeFileName(task->FileName).empty()) {
    return Fail(weightsErr("引擎没有给出文件位置，请在下载中心打开该任务"));
  }
  std::string path = JoinPath(task->SaveDir, task->FileName);
  if (exists && !exists(path)) return Fail(MakeError(kKindFile, "文件已被移动或删除，没法生成导入指引"));
  ImportGuide g;
  g.TaskID = task->TaskID;
  g.RuntimeID = std::string(runtime);
  g.FileName = task->FileName;
  g.Path = path;
  g.Text = localmodel::ImportHint(runtime, path);
  g.Steps = localmodel::ImportSteps(runtime, path);
  return g;
}

std::string weightsRegistryPath() {
  if (auto p = DefaultPaths()) return JoinPath(p->DataDir, "weights-tasks.json");
  const char* t = std::getenv("TMPDIR");
  std::string dir = t && *t ? t : "/tmp";
  return JoinPath(dir, "kavra-deck-weights-tasks.json");
}

std::vector<WeightsRegistry::weightsEntry> WeightsRegistry::readLocked() {
  std::vector<weightsEntry> out;
  std::ifstream in(path_);
  if (!in) return out;
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    if (!e.is_object()) continue;
    weightsEntry w;
    w.TaskID = e.value("taskId", "");
    w.RuntimeID = e.value("runtimeId", "");
    w.CreatedAt = e.value("createdAt", "");
    if (!w.TaskID.empty()) out.push_back(std::move(w));
  }
  return out;
}

Result<void> WeightsRegistry::writeLocked(const std::vector<weightsEntry>& entries) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  size_t from = entries.size() > kMaxWeightsEntries ? entries.size() - kMaxWeightsEntries : 0;
  for (size_t i = from; i < entries.size(); ++i) {
    arr.push_back({{"taskId", entries[i].TaskID},
                   {"runtimeId", entries[i].RuntimeID},
                   {"createdAt", entries[i].CreatedAt}});
  }
  std::error_code ec;
  auto dir = std::filesystem::path(path_).parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return Fail(Errorf("dlengine: create %s: %s", dir.string(), ec.message()));
    std::filesystem::permissions(dir, std::filesystem::perms(0755), std::filesystem::perm_options::replace, ec);
  }
  return atomicfile::WriteFile(path_, arr.dump(2) + "\n", 0600);
}

Result<void> WeightsRegistry::Add(const std::string& runtime, const std::vector<std::string>& taskIds) {
  if (taskIds.empty()) return {};
  std::lock_guard lk(mu_);
  auto entries = readLocked();
  std::string now = FormatRFC3339(Now().Local());
  for (const auto& id : taskIds) entries.push_back({id, runtime, now});
  return writeLocked(entries);
}

std::pair<std::string, bool> WeightsRegistry::Lookup(const std::string& taskId) {
  std::lock_guard lk(mu_);
  for (const auto& e : readLocked()) {
    if (e.TaskID == taskId) return {e.RuntimeID, true};
  }
  return {"", false};
}

Result<void> WeightsRegistry::Remove(const std::string& taskId) {
  std::lock_guard lk(mu_);
  auto entries = readLocked();
  auto before = entries.size();
  std::erase_if(entries, [&](const weightsEntry& e) { return e.TaskID == taskId; });
  if (entries.size() == before) return {};
  if (!entries.empty()) return writeLocked(entries);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(Errorf("dlengine: remove %s: %s", path_, ec.message()));
  }
  return {};
}

// JSON forms the front-end sees.

void to_json(nlohmann::ordered_json& j, const RewriteRule& r) { j = {{"from", r.From}, {"to", r.To}}; }

namespace {
std::string textOf(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
}  // namespace

void from_json(const nlohmann::ordered_json& j, RewriteRule& r) {
  if (!j.is_object()) return;
  r.From = textOf(j, "from");
  r.To = textOf(j, "to");
}

void from_json(const nlohmann::ordered_json& j, WeightsRequest& r) {
  if (!j.is_object()) return;
  r.RuntimeID = textOf(j, "runtimeId");
  r.SHA256 = textOf(j, "sha256");
  r.SaveDir = textOf(j, "saveDir");
  if (auto it = j.find("urls"); it != j.end() && it->is_array()) {
    for (const auto& u : *it) {
      if (u.is_string()) r.URLs.push_back(u.get<std::string>());
    }
  }
  if (auto it = j.find("rewrites"); it != j.end() && it->is_array()) {
    for (const auto& x : *it) r.Rewrites.push_back(x.get<RewriteRule>());
  }
}

void to_json(nlohmann::ordered_json& j, const WeightsItem& i) {
  j = {{"url", i.URL},           {"originalUrl", i.OriginalURL}, {"rewritten", i.Rewritten},
       {"fileName", i.FileName}, {"sizeBytes", i.SizeBytes},     {"exists", i.Exists}};
}

void to_json(nlohmann::ordered_json& j, const WeightsPlan& p) {
  j = nlohmann::ordered_json::object();
  j["planId"] = p.PlanID;
  j["runtimeId"] = p.RuntimeID;
  j["saveDir"] = p.SaveDir;
  j["items"] = p.Items;
  if (!p.Checksum.empty()) j["checksum"] = p.Checksum;
  j["totalBytes"] = p.TotalBytes;
  j["sizeKnown"] = p.SizeKnown;
  j["freeBytes"] = p.FreeBytes;
  j["volumeBytes"] = p.VolumeBytes;
  j["reserveBytes"] = p.ReserveBytes;
  j["shortBytes"] = p.ShortBytes;
  j["diskOk"] = p.DiskOK;
  j["diskChecked"] = p.DiskChecked;
  if (!p.Warnings.empty()) j["warnings"] = p.Warnings;
  if (!p.ExpiresAt.empty()) j["expiresAt"] = p.ExpiresAt;
}

void to_json(nlohmann::ordered_json& j, const WeightsStartResult& r) {
  j = {{"planId", r.PlanID}, {"runtimeId", r.RuntimeID}, {"saveDir", r.SaveDir}, {"taskIds", r.TaskIDs}};
}

void to_json(nlohmann::ordered_json& j, const WeightsProgress& p) {
  j = nlohmann::ordered_json::object();
  j["taskId"] = p.TaskID;
  j["state"] = p.State;
  if (!p.FileName.empty()) j["fileName"] = p.FileName;
  j["downloadedBytes"] = p.DownloadedBytes;
  j["totalBytes"] = p.TotalBytes;
  if (!p.Error.empty()) j["error"] = p.Error;
}

void to_json(nlohmann::ordered_json& j, const ImportGuide& g) {
  nlohmann::ordered_json steps = nlohmann::ordered_json::array();
  for (const auto& s : g.Steps) {
    nlohmann::ordered_json one;
    localmodel::to_json(one, s);
    steps.push_back(std::move(one));
  }
  j = {{"taskId", g.TaskID}, {"runtimeId", g.RuntimeID}, {"fileName", g.FileName},
       {"path", g.Path},     {"text", g.Text},           {"steps", std::move(steps)}};
}

}  // namespace deck::dlengine

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/downloads/register.h"
#include "app/downloads/weights.h"
#include "base/encoding.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "dlengine/errors.h"

namespace deck::bind {

std::string TsRecord<dlengine::WeightsRequest>::Declaration() {
  return R"(export interface DlRewriteRule {
  from: string
  to: string
}
export interface DlWeightsRequest {
  runtimeId: 'ollama' | 'lmstudio' | string
  urls: string[]
  sha256?: string
  saveDir?: string
  rewrites?: DlRewriteRule[]
}
)";
}
std::string TsRecord<dlengine::WeightsPlan>::Declaration() {
  return R"(export interface DlWeightsItem {
  url: string
  originalUrl: string
  rewritten: boolean
  fileName: string
  sizeBytes: number
  exists: boolean
}
export interface DlWeightsPlan {
  planId: string
  runtimeId: string
  saveDir: string
  items: DlWeightsItem[]
  checksum?: string
  totalBytes: number
  sizeKnown: boolean
  freeBytes: number
  volumeBytes: number
  reserveBytes: number
  shortBytes: number
  diskOk: boolean
  diskChecked: boolean
  warnings?: string[]
  expiresAt?: string
}
)";
}
std::string TsRecord<dlengine::WeightsStartResult>::Declaration() {
  return "export interface DlWeightsStartResult {\n  planId: string\n  runtimeId: string\n  saveDir: string\n"
         "  taskIds: string[]\n}\n";
}
std::string TsRecord<dlengine::WeightsProgress>::Declaration() {
  return R"(export interface DlWeightsProgress {
  taskId: string
  state: 'pending' | 'downloading' | 'paused' | 'completed' | 'error' | 'preparing' | 'missing' | 'unknown' | string
  fileName?: string
  downloadedBytes: number
  totalBytes: number
  error?: string
}
)";
}
std::string TsRecord<dlengine::ImportGuide>::Declaration() {
  return R"(export interface DlImportStep {
  id: string
  kind: string
  target?: string
  text?: string
}
export interface DlImportGuide {
  taskId: string
  runtimeId: string
  fileName: string
  path: string
  text: string
  steps: DlImportStep[]
}
)";
}

}  // namespace deck::bind

namespace deck::app {

namespace {

Error weightsErr(std::string message) { return dlengine::MakeError(dlengine::kKindWeights, std::move(message)); }

// The carried engine's manager as these methods see it.
class managerBackend : public weightsBackend {
 public:
  explicit managerBackend(dlengine::Manager* m) : m_(m) {}
  Result<void> CancelTask(const Context& ctx, const std::string& id) override { return m_->CancelTask(ctx, id); }
  Result<std::string> CreateTask(const Context& ctx, const dlengine::client::CreateTaskRequest& req) override {
    return m_->CreateTask(ctx, req);
  }
  Result<dlengine::Status> Ensure(const Context& ctx) override { return m_->Ensure(ctx); }
  Result<dlengine::client::TaskDTO> GetTask(const Context& ctx, const std::string& id) override {
    return m_->GetTask(ctx, id);
  }
  Result<void> ForgetTask(const Context& ctx, const std::string& id) override { return m_->ForgetTask(ctx, id); }

 private:
  dlengine::Manager* m_;
};

weightsBackend* defaultEngine() {
  static std::mutex mu;
  static std::map<dlengine::Manager*, std::unique_ptr<managerBackend>> adapters;
  auto* m = dlManager();
  if (!m) return nullptr;
  std::lock_guard lk(mu);
  auto& a = adapters[m];
  if (!a) a = std::make_unique<managerBackend>(m);
  return a.get();
}

dlengine::WeightsRegistry* defaultRegistry() {
  static dlengine::WeightsRegistry reg(dlengine::weightsRegistryPath());
  return &reg;
}

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

struct weightsPlanEntry {
  dlengine::WeightsPlan plan;
  Time expires;
  Time added;
  bool started = false;
  std::function<void()> cancel;
};

std::mutex storeMu;
std::map<std::string, weightsPlanEntry>& planStore() {
  static std::map<std::string, weightsPlanEntry> store;
  return store;
}

Time clockNow() { return weightsOverrides().clock ? weightsOverrides().clock() : Now().Local(); }

// A context that ends with the program and with its own cancel.
struct cancellable {
  std::stop_source own;
  std::optional<std::stop_callback<std::function<void()>>> link;
  Context ctx;
  cancellable() {
    App* app = ActiveApp();
    if (app) link.emplace(app->StopToken(), std::function<void()>([this] { own.request_stop(); }));
    ctx = Context(own.get_token());
  }
  ~cancellable() { own.request_stop(); }
};

}  // namespace

weightsHooks& weightsOverrides() {
  static weightsHooks hooks = [] {
    weightsHooks h;
    h.engine = defaultEngine;
    h.deps = dlengine::DefaultWeightsDeps;
    h.registry = defaultRegistry;
    h.clock = [] { return Now().Local(); };
    h.fileTest = isFile;
    return h;
  }();
  return hooks;
}

void resetWeightsOverrides() {
  auto& h = weightsOverrides();
  h.engine = defaultEngine;
  h.deps = dlengine::DefaultWeightsDeps;
  h.registry = defaultRegistry;
  h.clock = [] { return Now().Local(); };
  h.fileTest = isFile;
}

std::string newWeightsPlanID() {
  if (auto b = RandomBytes(12)) return "wp" + HexEncode(*b);
  // Without a random source: the clock reading keeps identifiers apart.
  Time t = Now().Local();
  auto c = t.Civil();
  std::string stamp = Sprintf("%02d%02d%02d.%09d", c.hour, c.minute, c.second, c.nanosecond);
  return "wp" + HexEncode(stamp);
}

void storeWeightsPlan(dlengine::WeightsPlan& plan) {
  Time now = clockNow();
  plan.PlanID = newWeightsPlanID();
  plan.ExpiresAt = FormatRFC3339(now + kPlanLifetime);
  weightsPlanEntry e;
  e.plan = plan;  // the store's own copy
  e.expires = now + kPlanLifetime;
  e.added = now;
  std::lock_guard lk(storeMu);
  auto& store = planStore();
  std::erase_if(store, [&](const auto& kv) { return !kv.second.started && kv.second.expires.Before(now); });
  while (store.size() >= kMaxStoredPlans) {
    auto oldest = store.end();
    for (auto it = store.begin(); it != store.end(); ++it) {
      if (it->second.started) continue;
      if (oldest == store.end() || it->second.added.Before(oldest->second.added)) oldest = it;
    }
    if (oldest == store.end()) break;  // every plan is starting
    store.erase(oldest);
  }
  store.emplace(plan.PlanID, std::move(e));
}

Result<dlengine::WeightsPlan> claimWeightsPlan(const std::string& id, std::function<void()> cancel) {
  Time now = clockNow();
  std::lock_guard lk(storeMu);
  auto& store = planStore();
  auto it = store.find(id);
  if (it == store.end() || now.After(it->second.expires)) {
    if (it != store.end()) store.erase(it);
    return Fail(weightsErr("这份下载计划已过期，请重新检查一次"));
  }
  if (it->second.started) return Fail(weightsErr("这份计划已经在启动了，请稍等"));
  it->second.started = true;
  it->second.cancel = std::move(cancel);
  return it->second.plan;
}

void releaseWeightsPlan(const std::string& id, bool finished) {
  std::lock_guard lk(storeMu);
  auto& store = planStore();
  auto it = store.find(id);
  if (it == store.end()) return;
  if (finished) {
    store.erase(it);  // a plan is used once
    return;
  }
  it->second.started = false;
  it->second.cancel = nullptr;
}

size_t storedWeightsPlans() {
  std::lock_guard lk(storeMu);
  return planStore().size();
}

void clearWeightsPlans() {
  std::lock_guard lk(storeMu);
  planStore().clear();
}

bool validWeightsTaskID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id) {
    if (!std::isalnum(c) && c != '_' && c != '.' && c != ':' && c != '-') return false;
  }
  return true;
}

Result<dlengine::WeightsPlan> DlWeightsPlan(dlengine::WeightsRequest req) {
  if (dlLocked()) return Fail(dlLockError());
  auto deps = weightsOverrides().deps ? weightsOverrides().deps() : dlengine::DefaultWeightsDeps();
  auto plan = dlengine::BuildWeightsPlan(ActiveAppContext(), deps, req.RuntimeID, req.URLs, req.SHA256, req.SaveDir,
                                         req.Rewrites);
  if (!plan) return Fail(plan.error());
  storeWeightsPlan(*plan);
  return *plan;
}

Result<dlengine::WeightsStartResult> DlWeightsStart(const std::string& planId) {
  if (dlLocked()) return Fail(dlLockError());
  cancellable run;
  std::string id(TrimSpace(planId));
  auto plan = claimWeightsPlan(id, [src = run.own]() mutable { src.request_stop(); });
  if (!plan) return Fail(plan.error());
  auto* engine = weightsOverrides().engine ? weightsOverrides().engine() : nullptr;
  if (!engine) {
    releaseWeightsPlan(id, false);
    return Fail(dlNoEngineError());
  }
  if (auto st = engine->Ensure(run.ctx); !st) {
    releaseWeightsPlan(id, false);
    if (run.ctx.Done()) return Fail(weightsErr("已取消，没有开始下载"));
    return Fail(st.error());
  }
  auto deps = weightsOverrides().deps ? weightsOverrides().deps() : dlengine::DefaultWeightsDeps();
  auto res = dlengine::StartWeights(run.ctx, &*plan, *engine, deps);
  if (!res) {
    releaseWeightsPlan(id, false);
    return Fail(res.error());
  }
  if (auto* reg = weightsOverrides().registry ? weightsOverrides().registry() : nullptr) {
    (void)reg->Add(plan->RuntimeID, res->TaskIDs);
  }
  releaseWeightsPlan(id, true);
  return *res;
}

Result<void> DlWeightsAbort(const std::string& planId) {
  if (dlLocked()) return Fail(dlLockError());
  std::function<void()> cancel;
  {
    std::lock_guard lk(storeMu);
    auto& store = planStore();
    if (auto it = store.find(std::string(TrimSpace(planId))); it != store.end()) cancel = it->second.cancel;
  }
  if (cancel) cancel();
  return {};
}

Result<std::vector<dlengine::WeightsProgress>> DlWeightsProgress(const std::vector<std::string>& ids) {
  if (dlLocked()) return Fail(dlLockError());
  if (ids.size() > 20) return Fail(weightsErr("一次最多查询 20 个任务"));
  for (const auto& id : ids) {
    if (!validWeightsTaskID(id)) return Fail(weightsErr("任务编号不合法"));
  }
  std::vector<dlengine::WeightsProgress> rows;
  if (ids.empty()) return rows;
  auto* engine = weightsOverrides().engine ? weightsOverrides().engine() : nullptr;
  if (!engine) return Fail(dlNoEngineError());
  Context ctx = ActiveAppContext().WithTimeout(std::chrono::seconds(10));
  for (const auto& id : ids) {
    auto t = engine->GetTask(ctx, id);
    if (t) {
      auto row = dlengine::ProgressFromTask(*t);
      row.TaskID = id;
      rows.push_back(std::move(row));
      continue;
    }
    if (dlengine::ErrorKind(t.error()) == dlengine::kKindBusy) return Fail(t.error());
    std::string text = t.error().message();
    std::string lower = ToLowerASCII(text);
    dlengine::WeightsProgress row;
    row.TaskID = id;
    row.State = Contains(lower, "not found") || Contains(lower, "no such") || Contains(text, "不存在") ? "missing"
                                                                                                       : "unknown";
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<void> DlWeightsCancel(const std::string& taskId) {
  if (dlLocked()) return Fail(dlLockError());
  if (!validWeightsTaskID(taskId)) return Fail(weightsErr("任务编号不合法"));
  auto* reg = weightsOverrides().registry ? weightsOverrides().registry() : nullptr;
  if (!reg || !reg->Lookup(taskId).second) {
    return Fail(weightsErr("这不是权重下载创建的任务，请在下载中心里管理它"));
  }
  auto* engine = weightsOverrides().engine ? weightsOverrides().engine() : nullptr;
  if (!engine) return Fail(dlNoEngineError());
  Context ctx = ActiveAppContext().WithTimeout(std::chrono::seconds(15));
  // A finished file is the user's model now: cancelling only drops the task.
  auto t = engine->GetTask(ctx, taskId);
  if (!t && dlengine::ErrorKind(t.error()) == dlengine::kKindBusy) return Fail(t.error());
  auto r = t && t->Status == 3 ? engine->ForgetTask(ctx, taskId) : engine->CancelTask(ctx, taskId);
  if (!r) return r;
  (void)reg->Remove(taskId);
  return {};
}

Result<dlengine::ImportGuide> DlWeightsImportGuide(const std::string& taskId) {
  if (dlLocked()) return Fail(dlLockError());
  if (!validWeightsTaskID(taskId)) return Fail(weightsErr("任务编号不合法"));
  auto* engine = weightsOverrides().engine ? weightsOverrides().engine() : nullptr;
  if (!engine) return Fail(dlNoEngineError());
  auto t = engine->GetTask(ActiveAppContext().WithTimeout(std::chrono::seconds(10)), taskId);
  if (!t) return Fail(t.error());
  std::string runtime;
  if (auto* reg = weightsOverrides().registry ? weightsOverrides().registry() : nullptr) {
    runtime = reg->Lookup(taskId).first;
  }
  auto g = dlengine::BuildImportGuide(&*t, runtime, weightsOverrides().fileTest);
  if (!g) return Fail(g.error());
  g->TaskID = taskId;
  return *g;
}

Result<void> RegisterDownloadWeightsBindings(bind::BindingTable& table) {
  if (auto r = table.Register(
          "DlWeightsPlan", [](dlengine::WeightsRequest req) { return DlWeightsPlan(std::move(req)); }, {"req"});
      !r) {
    return r;
  }
  if (auto r = table.Register("DlWeightsStart", [](const std::string& id) { return DlWeightsStart(id); }, {"planId"});
      !r) {
    return r;
  }
  if (auto r = table.Register("DlWeightsAbort", [](const std::string& id) { return DlWeightsAbort(id); }, {"planId"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "DlWeightsProgress", [](const std::vector<std::string>& ids) { return DlWeightsProgress(ids); }, {"taskIds"});
      !r) {
    return r;
  }
  if (auto r = table.Register("DlWeightsCancel", [](const std::string& id) { return DlWeightsCancel(id); }, {"taskId"});
      !r) {
    return r;
  }
  return table.Register(
      "DlWeightsImportGuide", [](const std::string& id) { return DlWeightsImportGuide(id); }, {"taskId"});
}

}  // namespace deck::app

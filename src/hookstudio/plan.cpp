/*
 * Turns a change request into the complete new text of a settings file without writing it. plan()
 * resolves a recipe if one is named, reads the target file, compares hashes, applies the edit in
 * memory and then fills in the diff and the findings. Studio::Plan wraps it and stores the result
 * under the studio's mutex, with plans holding the entries by ID and order their age, so both must
 * change together.
 */
#include "hookstudio/plan.h"

#include <algorithm>

#include "base/files.h"
#include "base/strings.h"
#include "hookstudio/load.h"

namespace deck::hookstudio {

namespace oj = orderedjson;

std::string planTime(const Time& t) { return FormatRFC3339Nano(t); }

Json ToJson(const Plan& p) {
  Json j{{"id", p.ID}, {"createdAt", planTime(p.CreatedAt)}, {"kind", p.Kind}, {"scope", p.Scope}};
  if (!p.ProjectDir.empty()) j["projectDir"] = p.ProjectDir;
  j["event"] = p.Event;
  j["file"] = p.File;
  j["fileExists"] = p.FileExists;
  j["summary"] = p.Summary;
  j["summaryEn"] = p.SummaryEn;
  Json diff = Json::array();
  for (const auto& d : p.Diff) diff.push_back(ToJson(d));
  j["diff"] = std::move(diff);
  j["added"] = p.Added;
  j["removed"] = p.Removed;
  j["beforeHash"] = p.BeforeHash;
  j["afterHash"] = p.AfterHash;
  Json issues = Json::array();
  for (const auto& i : p.Issues) issues.push_back(ToJson(i));
  j["issues"] = std::move(issues);
  if (!p.RecipeID.empty()) j["recipeId"] = p.RecipeID;
  if (!p.MissingTools.empty()) {
    Json m = Json::array();
    for (const auto& r : p.MissingTools) m.push_back(ToJson(r));
    j["missingTools"] = std::move(m);
  }
  return j;
}

Json ToJson(const PlanResult& r) {
  Json j = codedJson(r);
  if (r.Plan) j["plan"] = ToJson(*r.Plan);
  return j;
}

PlanResult failPlan(const StudioError& e) {
  PlanResult r;
  r.setError(e);
  return r;
}

std::vector<Issue> previewIssues(const Studio& st, std::string_view target, std::string_view planned,
                                 const Change& c) {
  const std::string tgt(target), bytes(planned);
  const std::string goos = st.Env.GOOS;
  // Answers for the target with the planned bytes and for other paths from disk, so the check sees
  // the file as it would be after the change.
  FileReader read = [tgt, bytes, goos](std::string_view path) -> Result<std::string> {
    if (samePathFor(goos, path, tgt)) return bytes;
    return ReadFile(path);
  };
  LoadSources src{.UserSettingsPath = st.UserSettingsPath, .ProjectDir = st.cleanDir(c.ProjectDir),
                  .ManagedSettingsPath = st.ManagedSettingsPath, .PluginsRoot = "-",
                  .Layout = {.ProjectConfigDir = st.ProjectConfigDir, .Platform = st.Env.GOOS}};
  Snapshot snap = LoadWith(src, read, {}, [&st] { return st.now(); });
  Annotate(snap, st.Env);
  std::vector<Issue> out;
  for (auto& i : Check(snap, st.Env)) {
    // Keeps findings about the edited scope and event, without duplicates across scopes, so old
    // problems elsewhere don't show up as results of this change.
    if (i.Scope == c.Scope && i.Event == c.Event && i.Code != "duplicate-cross-scope") out.push_back(std::move(i));
  }
  return out;
}

Coded<Plan> plan(const Studio& st, const Change& in) {
  using Fail = std::unexpected<StudioError>;
  Change c = in;
  c.ProjectDir = st.cleanDir(c.ProjectDir);
  std::vector<RequirementStatus> missingTools;
  // A request that brings its own handler skips the recipe lookup and its checks; RecipeID is
  // still carried into the plan.
  if (!c.RecipeID.empty() && !c.Handler) {
    const Recipe* r = FindRecipe(c.RecipeID);
    if (!r) return Fail(studioErr("unknown-recipe", "找不到这个配方", "刷新配方列表"));
    if (r->RequiresBridge) {
      const Snapshot snap = st.Load(c.ProjectDir);
      if (!snap.BridgeInstalled) {
        return Fail(studioErr("bridge-missing", "这个配方要先安装「自动化桥」",
                          "到工作台的「自动化」里安装自动化桥,再回来安装这个配方"));
      }
      if (const HookSet* user = snap.Set(kScopeUser)) {
        if (auto it = user->Events.find(r->Event); it != user->Events.end()) {
          for (const auto& g : it->second) {
            if (!g.Handlers) continue;
            for (const auto& h : *g.Handlers) {
              if (h.ManagedKind == "bridge") {
                return Fail(studioErr("already-present", "自动化桥已经接管了 " + r->Event + ",不需要再装",
                                  "在自动化桥里调整要转发的事件", {{"event", r->Event}}));
              }
            }
          }
        }
      }
    }
    auto missing = missingRequirements(*r, st.Env);
    if (!missing.empty()) {
      // Missing tools stop the plan unless the request accepts them, in which case they are listed
      // in it.
      if (!c.IgnoreMissing) {
        std::vector<std::string> labels;
        for (const auto& m : missing) labels.push_back(m.Req.Label);
        return Fail(studioErr("missing-tools", "这个配方需要的外部工具还没装:" + Join(labels, "、"),
                          "先安装这些工具;也可以先装上配方,工具装好后自动生效", {{"tools", Join(labels, ", ")}}));
      }
      missingTools = std::move(missing);
    }
    // From here the recipe is an ordinary add-handler change; scope and project still come from
    // the request.
    c.Kind = std::string(kAddHandler);
    c.Handler = r->HandlerFor(st.Env.GOOS, st.Env.ExePath);
    c.Event = r->Event;
    c.Matcher = r->Matcher;
  }
  auto target = st.targetPath(c.Scope, c.ProjectDir);
  if (target.err) return Fail(*target.err);
  Plan p;
  p.File = target.path;
  auto data = ReadFile(p.File);
  if (!data) {
    // A missing file isn't an error: before and its hash stay empty and FileExists stays false.
    if (!Is(data.error(), ErrNotExist())) {
      const std::string e = data.error().message();
      return Fail(studioErr("read-failed", "读取失败:" + e, "检查文件权限后重试", {{"error", e}}));
    }
  } else {
    p.FileExists = true;
    p.before = std::move(*data);
    p.BeforeHash = hashBytes(p.before);
  }
  // An empty ExpectedHash skips this test. For a file that is gone BeforeHash is empty, so a
  // non-empty expected hash counts as stale.
  if (!c.ExpectedHash.empty() && c.ExpectedHash != p.BeforeHash) {
    return Fail(studioErr("stale", "这份设置文件在你打开之后被别的程序改过了", "刷新后再改一次"));
  }
  auto edit = applyChange(p.before, c, st.Env);
  if (!edit) return Fail(edit.error());
  // Creating a file passes even if the edit yields empty bytes, because only an existing file can
  // be unchanged.
  if (p.FileExists && edit->bytes == p.before) return Fail(studioErr("no-change", "这次修改不会改变文件内容"));
  p.after = std::move(edit->bytes);
  // The byte order mark is left out for the diff only; the hashes cover the full bytes.
  const auto diff = LineDiff(oj::stripBOM(p.before), oj::stripBOM(p.after));
  p.ID = newID();
  p.CreatedAt = st.now();
  p.Kind = c.Kind;
  p.Scope = c.Scope;
  p.ProjectDir = c.ProjectDir;
  p.Event = c.Event;
  p.Summary = std::move(edit->summary);
  p.SummaryEn = std::move(edit->summaryEn);
  p.Diff = diff.Lines;
  p.Added = diff.Added;
  p.Removed = diff.Removed;
  p.AfterHash = hashBytes(p.after);
  p.RecipeID = c.RecipeID;
  p.MissingTools = std::move(missingTools);
  p.Issues = previewIssues(st, p.File, p.after, c);
  return p;
}

void dropPlan(Studio& st, std::string_view id) {
  st.plans.erase(std::string(id));
  std::erase(st.order, std::string(id));
}

PlanResult Studio::Plan(const Change& c) {
  auto p = plan(*this, c);
  if (!p) return failPlan(p.error());
  PlanResult r;
  r.Success = true;
  r.Plan = *p;
  // Taken only now, so reading files and building the diff don't hold the mutex.
  std::lock_guard lock(mu);
  const std::string id = p->ID;
  plans[id] = std::make_shared<const hookstudio::Plan>(std::move(*p));
  order.push_back(id);
  // With 16 plans stored, a seventeenth drops the front of order, which is the oldest.
  while (order.size() > kMaxPlans) {
    plans.erase(order.front());
    order.erase(order.begin());
  }
  return r;
}

}  // namespace deck::hookstudio

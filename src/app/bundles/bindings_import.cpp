// Importing from a share bundle: permission rules and skills as change plans
// the user reviews and applies, a record of every import, taking one back.
#include <nlohmann/json.hpp>

#include "app/bundles/register.h"
#include "app/configs/app_configapply.h"
#include "app/services.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/time.h"
#include "bundle/permissions.h"
#include "bundle/remove.h"
#include "datadir/datadir.h"
#include "mcp/mcp.h"
#include "preset/preset.h"
#include "promptlib/promptlib.h"
#include "skillsmgr/skillsmgr.h"
#include "toolconfig/toolconfig.h"

namespace deck::app {

namespace {

// The tool that receives permission rules, and skills without a tool.
constexpr std::string_view kDefaultTool = "quarn";

bundle::ImportDeleters appDeleters() {
  return bundle::ImportDeleters{
      [](std::string_view id) -> Result<void> {
        mcp::Store* store = Core().mcpStr.get();
        if (!store) return Fail("mcp store not initialized");
        return store->DeletePreset(id);
      },
      [](std::string_view id) -> Result<void> {
        promptlib::Store* store = Core().promptStr.get();
        if (!store) return Fail("prompt store not initialized");
        return store->DeletePrompt(id);
      },
      [](std::string_view tool, std::string_view id) -> Result<void> {
        preset::UserPresetStore* store = Core().userPresets.get();
        if (!store) return Fail("user preset store not initialized");
        return store->Delete(tool, id);
      },
  };
}

}  // namespace

bundle::ProvenanceStore& bundleProvenance() {
  static bundle::ProvenanceStore store(JoinPath(datadir::AppDataBaseDir(), "bundle-imports.json"));
  return store;
}

Result<std::string> bundleSkillTarget(std::string_view home, std::string_view dir_name, std::string_view tool,
                                      const EnvLookup& lookup) {
  const std::string id(TrimSpace(tool).empty() ? kDefaultTool : tool);
  auto spec = skillsmgr::Lookup(id);
  if (!spec || spec->UserSkillsDir.empty()) return Fail(Errorf("tool %q has no known skills directory", id));
  auto dir = skillsmgr::ResolveUserDirIn(spec->UserSkillsDir, home, lookup);
  if (!dir || dir->empty()) return Fail(Errorf("cannot resolve skills directory for %q", id));
  return JoinPath(JoinPath(*dir, dir_name), "SKILL.md");
}

Result<bind::Json> BundlePlanPermissions(const std::vector<std::string>& allow, const std::vector<std::string>& deny) {
  if (allow.size() > bundle::kMaxPermissionRules || deny.size() > bundle::kMaxPermissionRules)
    return Fail("too many permission rules");
  if (auto applier = SharedApplier(); !applier) return Fail(applier.error());
  auto current = toolconfig::ReadConfig(kDefaultTool);
  if (!current) return Fail(current.error());
  auto merged = bundle::MergePermissions(current->content, allow, deny);
  if (!merged) return Fail(merged.error());
  auto plan = BuildChangePlan("save-tool-config", bind::Json{{"tool", kDefaultTool}, {"content", merged->Text}});
  if (!plan) return Fail(plan.error());
  return bind::Json(*plan);
}

Result<bind::Json> BundlePlanSkill(const std::string& name, const std::string& content, const std::string& tool) {
  if (TrimSpace(content).empty() || content.size() > 32768) return Fail("skill content is empty or too large");
  if (auto applier = SharedApplier(); !applier) return Fail(applier.error());
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  auto target = bundleSkillTarget(*home, bundle::SkillDirName(name), tool, Getenv);
  if (!target) return Fail(target.error());
  auto plan = BuildChangePlan("save-single-file", bind::Json{{"path", *target}, {"content", content}});
  if (!plan) return Fail(plan.error());
  return bind::Json(*plan);
}

Result<bind::Json> BundleRecordImport(const bind::Json& raw) {
  bundle::ImportRecord rec;
  try {
    rec = raw.get<bundle::ImportRecord>();
  } catch (const std::exception& e) {
    return Fail(Errorf("bundle: invalid import record: %s", e.what()));
  }
  auto stored = bundleProvenance().Add(Now(), std::move(rec));
  if (!stored) return Fail(stored.error());
  return bind::Json(*stored);
}

Result<bind::Json> BundleListImports() {
  auto list = bundleProvenance().List();
  if (!list) return Fail(list.error());
  bind::Json out = bind::Json::array();
  for (const auto& rec : *list) out.push_back(rec);
  return out;
}

Result<bind::Json> BundleRemoveImport(const std::string& id) {
  auto got = bundle::RemoveImport(bundleProvenance(), id, appDeleters());
  if (!got) return Fail(got.error());
  return bind::Json(*got);
}

Result<void> RegisterBundleImportBindings(bind::BindingTable& table) {
  if (auto r = table.Register(
          "BundlePlanPermissions",
          [](std::vector<std::string> allow, std::vector<std::string> deny) { return BundlePlanPermissions(allow, deny); },
          {"allow", "deny"});
      !r)
    return r;
  if (auto r = table.Register(
          "BundlePlanSkill",
          [](std::string name, std::string content, std::string tool) { return BundlePlanSkill(name, content, tool); },
          {"name", "content", "tool"});
      !r)
    return r;
  if (auto r = table.Register("BundleRecordImport", [](bind::Json rec) { return BundleRecordImport(rec); }, {"record"});
      !r)
    return r;
  if (auto r = table.Register("BundleListImports", [] { return BundleListImports(); }); !r) return r;
  return table.Register("BundleRemoveImport", [](std::string id) { return BundleRemoveImport(id); }, {"id"});
}

}  // namespace deck::app

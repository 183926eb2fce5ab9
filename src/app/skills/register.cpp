#include "app/skills/register.h"

#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/services.h"
#include "base/strings.h"
#include "datadir/datadir.h"
#include "proxy/proxy.h"
#include "skillsmgr/copy.h"
#include "skillsmgr/export.h"
#include "skillsmgr/gitinstall.h"
#include "skillsmgr/open.h"
#include "skillsmgr/provenance.h"
#include "skillsmgr/recycle.h"
#include "skillsmgr/sources.h"
#include "starterpack/record.h"
#include "teampack/deliver/ledger.h"

namespace deck::bind {

template <>
struct TsRecord<skillsmgr::ToolSummary> {
  static constexpr std::string_view kName = "SkillToolSummary";
  static std::string Declaration() {
    return "export interface SkillToolSummary {\n  toolId: string\n  displayName: string\n  supportsSkills: boolean\n"
           "  supportsAgents: boolean\n  supportsCommands: boolean\n  commandFormat?: string\n  sourceUrl: string\n}\n";
  }
};

template <>
struct TsRecord<skillsmgr::Report> {
  static constexpr std::string_view kName = "SkillsReport";
  static std::string Declaration() {
    return "export interface SkillIssue {\n  code: string\n  severity: 'error' | 'warn' | 'info'\n  message: string\n"
           "  fix?: string\n}\n\n"
           "export interface SkillItem {\n  id: string\n  kind: 'skill' | 'agent' | 'command'\n  toolId: string\n"
           "  toolName: string\n  scope: 'user' | 'project'\n  projectDir?: string\n  name: string\n"
           "  description: string\n  path: string\n  dir: string\n  format: string\n"
           "  frontmatter?: Record<string, unknown>\n  files?: string[]\n  bytes: number\n  modifiedAt: string\n"
           "  issues?: SkillIssue[]\n  broken: boolean\n  provenance?: string\n  provenanceLabel?: string\n}\n\n"
           "export interface SkillsReport {\n  scannedAt: string\n  items: SkillItem[] | null\n  errors?: string[]\n}\n";
  }
};

template <>
struct TsRecord<skillsmgr::CopyPlan> {
  static constexpr std::string_view kName = "SkillCopyPlan";
  static std::string Declaration() {
    return "export interface SkillCopyPlan {\n  srcPath: string\n  srcKind: string\n  name: string\n  dstTool: string\n"
           "  dstToolName: string\n  dstScope: string\n  dstProjectDir?: string\n  dstPath: string\n"
           "  conflict: 'new' | 'same' | 'different'\n}\n";
  }
};

template <>
struct TsRecord<skillsmgr::CopyResult> {
  static constexpr std::string_view kName = "SkillCopyResult";
  static std::string Declaration() {
    return "export interface SkillCopyResult {\n  dstPath: string\n  backupManifest?: string\n}\n";
  }
};

template <>
struct TsRecord<skillsmgr::ExportRequest> {
  static constexpr std::string_view kName = "SkillExportRequest";
  static std::string Declaration() {
    return "export interface SkillExportRequest {\n  path: string\n  kind: 'skill' | 'agent' | 'command'\n"
           "  toolId: string\n  scope: string\n  name: string\n}\n";
  }
};

template <>
struct TsRecord<skillsmgr::RecycleOutcome> {
  static constexpr std::string_view kName = "SkillRecycleOutcome";
  static std::string Declaration() {
    return "export interface SkillRecycleOutcome {\n  path: string\n  status: 'ok' | 'missing' | 'error'\n"
           "  err?: string\n}\n";
  }
};

template <>
struct TsRecord<skillsmgr::Source> {
  static constexpr std::string_view kName = "SkillSource";
  static std::string Declaration() {
    return "export interface SkillSource {\n  id: string\n  repo: string\n  subdir: string\n  title: string\n"
           "  description: string\n  sourceUrl: string\n}\n";
  }
};

template <>
struct TsRecord<skillsmgr::GitInstallResult> {
  static constexpr std::string_view kName = "SkillGitInstallResult";
  static std::string Declaration() {
    return "export interface SkillGitInstallResult {\n  dstPath: string\n  backupManifest?: string\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

namespace {

constexpr auto kCacheFor = std::chrono::seconds(120);

struct ScanCache {
  std::mutex mu;
  std::optional<skillsmgr::Report> report;
  Time stored;
  std::string key;
  const Clock* clock = &SystemClock();
};

ScanCache& cache() {
  static ScanCache c;
  return c;
}

}  // namespace

std::vector<skillsmgr::ProvenanceHint> teampackSkillHints(const std::string& data_dir) {
  teampack::deliver::Ledger ledger(teampack::deliver::LedgerPath(data_dir));
  if (!ledger.Load()) return {};
  std::vector<skillsmgr::ProvenanceHint> hints;
  for (const auto& e : ledger.All()) {
    if (e.Kind != skillsmgr::kKindSkill || e.Path.empty()) continue;
    hints.push_back({e.Path, std::string(skillsmgr::kOriginTeam), e.PackName.empty() ? e.SourceID : e.PackName});
  }
  return hints;
}

std::vector<skillsmgr::ProvenanceHint> starterpackSkillHints(const std::string& data_dir) {
  auto entries = ListDir(starterpack::RecordsDir(data_dir));
  if (!entries) return {};
  std::vector<skillsmgr::ProvenanceHint> hints;
  for (const DirEntry& e : *entries) {
    if (e.is_dir || !HasSuffix(e.name, ".json")) continue;
    auto text = ReadFile(JoinPath(starterpack::RecordsDir(data_dir), e.name));
    if (!text) continue;
    auto rec = starterpack::DecodeRecord(*text);
    if (!rec || rec->Status != starterpack::kStatusApplied) continue;
    const std::string label = rec->PackTitle.ZH.empty() ? rec->PackID : rec->PackTitle.ZH;
    for (const auto& f : rec->Spec.Files) {
      if (skillsmgr::isSkillPath(f.Path)) hints.push_back({f.Path, std::string(skillsmgr::kOriginStarter), label});
    }
  }
  return hints;
}

std::vector<skillsmgr::ProvenanceHint> collectSkillsProvenanceHints() {
  const std::string data_dir = datadir::AppDataBaseDir();
  auto hints = teampackSkillHints(data_dir);
  auto starter = starterpackSkillHints(data_dir);
  hints.insert(hints.end(), std::make_move_iterator(starter.begin()), std::make_move_iterator(starter.end()));
  return hints;
}

void annotateSkillsReport(skillsmgr::Report& report) {
  if (report.Items.empty()) return;
  skillsmgr::AnnotateProvenance(report.Items, collectSkillsProvenanceHints());
}

std::string skillsUpstreamProxyURL() {
  proxy::ProxyManager* mgr = Core().proxyMgr.get();
  if (!mgr) return "";
  const auto settings = mgr->GetSettings();
  if (!settings.UpstreamProxy || !settings.UpstreamProxy->enabled) return "";
  return std::string(TrimSpace(settings.UpstreamProxy->url));
}

Result<skillsmgr::GitInstallResult> SkillsInstallFromGit(const std::string& source_id, std::string repo,
                                                         std::string subdir, const std::string& tool,
                                                         const std::string& scope, const std::string& project_dir,
                                                         bool overwrite) {
  if (!source_id.empty()) {
    auto src = skillsmgr::LookupSource(source_id);
    if (!src) return Fail(skillsmgr::ErrUnknownSource(source_id));
    repo = src->Repo;
    subdir = src->Subdir;
  }
  auto got = skillsmgr::InstallFromGit(ActiveAppContext(), repo, subdir, tool, scope, project_dir, overwrite,
                                       datadir::AppDataBaseDir(), skillsUpstreamProxyURL());
  if (got) invalidateSkillsScanCache();
  return got;
}

void setSkillsCacheClockForTest(const Clock* clock) {
  ScanCache& c = cache();
  std::lock_guard lock(c.mu);
  c.clock = clock ? clock : &SystemClock();
}

void invalidateSkillsScanCache() {
  ScanCache& c = cache();
  std::lock_guard lock(c.mu);
  c.report.reset();
}

Result<skillsmgr::Report> SkillsScan(const std::vector<std::string>& project_dirs, bool refresh) {
  std::string key;
  for (const auto& dir : project_dirs) {
    key += dir;
    key.push_back('\0');
  }
  ScanCache& c = cache();
  std::optional<skillsmgr::Report> hit;
  {
    std::lock_guard lock(c.mu);
    if (!refresh && c.report && c.key == key && c.clock->Now().Sub(c.stored) < kCacheFor) {
      hit = *c.report;
    }
  }
  // Provenance is looked up again for every answer; the stored report keeps
  // the marks it was stored with.
  if (hit) {
    annotateSkillsReport(*hit);
    return *hit;
  }
  auto report = skillsmgr::Scan(ActiveAppContext(), project_dirs);
  if (!report) return report;
  annotateSkillsReport(*report);
  std::lock_guard lock(c.mu);
  c.report = *report;
  c.stored = c.clock->Now();
  c.key = std::move(key);
  return report;
}

Result<void> RegisterSkillsBindings(bind::BindingTable& table) {
  if (auto r = table.Register("SkillsScan", SkillsScan, {"projectDirs", "refresh"}); !r) return r;
  if (auto r = table.Register("SkillsTools", [] { return skillsmgr::Tools(); }); !r) return r;
  if (auto r = table.Register("SkillsSources", [] { return skillsmgr::Sources(); }); !r) return r;
  if (auto r = table.Register(
          "SkillsOpen", [](std::string path) { return skillsmgr::OpenDir(path); }, {"path"});
      !r) {
    return r;
  }
  if (auto r = table.Register("SkillsInstallFromGit", SkillsInstallFromGit,
                              {"sourceId", "repo", "subdir", "dstTool", "dstScope", "dstProjectDir", "overwrite"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "SkillsCopyPlan",
          [](std::string src, std::string kind, std::string tool, std::string scope, std::string project) {
            return skillsmgr::PlanCopy(src, kind, tool, scope, project);
          },
          {"srcPath", "srcKind", "dstTool", "dstScope", "dstProjectDir"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "SkillsCopyApply",
          [](std::optional<skillsmgr::CopyPlan> plan, bool overwrite) -> Result<skillsmgr::CopyResult> {
            auto got = skillsmgr::ApplyCopy(plan, overwrite, datadir::AppDataBaseDir());
            if (got) invalidateSkillsScanCache();
            return got;
          },
          {"plan", "overwrite"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "SkillsRestore",
          [](std::string manifest) -> Result<skillsmgr::CopyResult> {
            auto got = skillsmgr::Restore(manifest, datadir::AppDataBaseDir());
            if (got) invalidateSkillsScanCache();
            return got;
          },
          {"manifestPath"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "SkillsExport",
          [](std::vector<skillsmgr::ExportRequest> items, std::string out_dir) {
            return skillsmgr::Export(items, out_dir, datadir::AppDataBaseDir());
          },
          {"items", "outDir"});
      !r) {
    return r;
  }
  return table.Register(
      "SkillsRecycle",
      [](std::vector<std::string> paths) -> Result<std::vector<skillsmgr::RecycleOutcome>> {
        auto got = skillsmgr::Recycle(ActiveAppContext(), paths);
        invalidateSkillsScanCache();
        if (got.err) return Fail(*got.err);
        return got.outcomes;
      },
      {"paths"});
}

}  // namespace deck::app

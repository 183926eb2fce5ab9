// The skills page's methods: the tool list, the scan with its 120-second
// cache and provenance marks, copy plans and their apply, restoring a backup,
// installs from git (the built-in sources or a typed repository), the zip
// export, sending items to the Trash and showing a folder.
#pragma once

#include <string>
#include <vector>

#include "app/bindings.h"
#include "base/time.h"
#include "skillsmgr/gitinstall.h"
#include "skillsmgr/provenance.h"
#include "skillsmgr/scan.h"

namespace deck::app {

Result<void> RegisterSkillsBindings(bind::BindingTable& table);

// The cached scan: a hit within 120 s for the same folders (each followed by
// a NUL byte, in the order given) unless refresh is set.
Result<skillsmgr::Report> SkillsScan(const std::vector<std::string>& project_dirs, bool refresh);
// A built-in source id, when given, replaces the repository and sub-folder.
Result<skillsmgr::GitInstallResult> SkillsInstallFromGit(const std::string& source_id, std::string repo,
                                                         std::string subdir, const std::string& tool,
                                                         const std::string& scope, const std::string& project_dir,
                                                         bool overwrite);
// The enabled upstream proxy's address, trimmed, for git; else empty.
std::string skillsUpstreamProxyURL();
// Team hints from the delivery ledger, then starter hints from the applied
// starter-pack records of data_dir.
std::vector<skillsmgr::ProvenanceHint> teampackSkillHints(const std::string& data_dir);
std::vector<skillsmgr::ProvenanceHint> starterpackSkillHints(const std::string& data_dir);
void annotateSkillsReport(skillsmgr::Report& report);
// Dropped after every recycle and every successful copy, restore or install.
void invalidateSkillsScanCache();
// The cache's clock; tests move it.
void setSkillsCacheClockForTest(const Clock* clock);

}  // namespace deck::app

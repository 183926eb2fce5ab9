// My workstation: the marked instruction block in the user-level instruction
// files of Quarn, Claude Code, Codex and Gemini CLI (planned as one change,
// applied after a backup, restored from a backup), the timeline of the
// machine's stable facts and tool versions, and the delivered-file ledger.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/bindings.h"
#include "base/error.h"
#include "configapply/plan.h"
#include "deliverledger/ledger.h"
#include "sysprofile/profile.h"
#include "workstation/block.h"
#include "workstation/store.h"

namespace deck::app {

Result<void> RegisterWorkstationBindings(bind::BindingTable& table);

// The system profile a timeline entry is recorded from (tests inject one);
// null when none comes back.
extern std::function<std::shared_ptr<const sysprofile::Profile>()> workstationProfile;
// The versions an entry records: installed tools, Python installs, WSL
// distributions, the OS build, the first real discrete GPU, the NVIDIA driver.
std::map<std::string, std::string> snapshotVersions(const sysprofile::Profile& p);

// The target's user-level instruction file under the user's home folder.
Result<std::string> instructionTargetPath(const std::string& target);

// The front-end methods.
std::vector<workstation::TargetInfo> GetInstructionTargets();
Result<configapply::ChangePlan> PlanInstructionBlock(const std::string& target, const std::string& id,
                                                     const std::string& block);
Result<configapply::ChangePlan> PlanInstructionRestore(const std::string& target, const std::string& backup_id);
configapply::ApplyResult ApplyInstructionBlock(const std::string& target, const configapply::ChangePlan& plan);
Result<std::vector<workstation::BackupMeta>> ListInstructionBackups(const std::string& target);
Result<std::vector<workstation::Snapshot>> RecordWorkstationSnapshot();
Result<std::vector<workstation::Snapshot>> ListWorkstationSnapshots();

// The process's one delivered-file ledger in the data folder; a failed open
// stays failed for the life of the process.
Result<deliverledger::Store*> deliverStore();
Result<bind::Json> DeliverLedgerList();
Result<void> DeliverLedgerRecord(const std::string& path, const std::string& hash, const std::string& source,
                                 const std::string& tool_id);

}  // namespace deck::app

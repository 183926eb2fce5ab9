// The doctor area: run the checks, preview a fix, apply one fix at a time
// (cancellable, its stages sent as "doctor:fix-stage"), list the fix backups
// and restore one. Applying and restoring need every right and are audited.
// The setup optimizer's methods join the same area.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/bindings.h"
#include "dlengine/bundle.h"
#include "doctor/doctor.h"

namespace deck::app {

Result<void> RegisterDoctorBindings(bind::BindingTable& table);

inline constexpr std::string_view kDoctorFixBusy = "另一项修复还在进行中，请等它完成或先取消，再试一次。";

// Where a running fix's stages go: "doctor:fix-stage" {fixId, stage} to the
// window by default; tests put a recorder in its place.
using DoctorStageFn = std::function<void(const std::string& fixID, const std::string& stage)>;
DoctorStageFn& DoctorStageEmitter();

// The manifest of the engine programs this program carries, set where the
// engine is carried; unset, the doctor knows no engine files to check.
std::function<Result<dlengine::Manifest>()>& DoctorEngineManifest();

Result<doctor::Report> RunDoctor();
Result<doctor::FixPreview> PreviewDoctorFix(const std::string& fixID);
Result<doctor::FixResult> ApplyDoctorFix(const std::string& fixID);
bool CancelDoctorFix();
Result<std::vector<doctor::FixBackup>> ListDoctorFixBackups();
Result<doctor::FixResult> RestoreDoctorFix(const std::string& backupID);

}  // namespace deck::app

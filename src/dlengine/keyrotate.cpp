// Replacing the engine access key: the new key is either stored and in force,
// or neither, with the engine left running or stopped as it was found.
#include "dlengine/errors.h"
#include "dlengine/launch.h"
#include "dlengine/manager.h"
#include "dlengine/state.h"
#include "secretbox/secretbox.h"

namespace deck::dlengine {

Result<Status> Manager::RotateAccessKey(const Context& ctx) {
  if (initErr_) return Fail(initErr_->ToError());
  std::lock_guard rotation(rotateMu_);
  bool active = false;
  {
    std::lock_guard l(mu_);
    active = state_ == StateRunning || state_ == StateStarting || state_ == StateRestarting || state_ == StateExtracting;
  }
  if (active) {
    if (auto r = Stop(); !r) return Fail(MakeError(kKindEngineConfig, "停止下载引擎失败,新密钥未生效", r.error()));
  }
  // After the stop, a failure brings the engine back with the old key.
  auto failed = [&](std::string message, const deck::Error& cause) -> Result<Status> {
    if (active) (void)Restart(ctx);
    return Fail(MakeError(kKindEngineConfig, std::move(message), cause));
  };
  auto key = generateAccessKey();
  if (!key) return failed("无法生成新的访问密钥", key.error());
  auto sealed = secretbox::Seal(*key);
  if (!sealed) return failed("无法保存新的访问密钥", sealed.error());
  diskState st = loadDiskState(paths_.StateFile);
  st.SealedAccessKey = *sealed;
  if (auto r = saveDiskState(paths_.StateFile, st); !r) return failed("无法保存新的访问密钥", r.error());
  {
    std::lock_guard l(mu_);
    accessKey_ = *key;
  }
  if (active) return Restart(ctx);
  return GetStatus();
}

}  // namespace deck::dlengine

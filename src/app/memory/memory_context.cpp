// The memory integrations in the coding tools' files, kept by the memory
// service: the SessionStart hook entry that follows the server's
// "generate" switch, and at start-up the hook and bridge entries that a
// moved executable left behind, re-pointed.
#include "app/memory/memory_mcp.h"
#include "app/memory/memory_service.h"
#include "applog/applog.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "memory/mcpconfig.h"
#include "recallo/ctxhook/install.h"
#include "updater/selfupdater.h"

namespace deck::app {

using namespace std::chrono_literals;

std::string memoryService::claudeSettings() const { return deps_.ClaudeSettings ? deps_.ClaudeSettings() : ""; }

Result<std::string> memoryService::executable() const {
  if (deps_.Executable) return deps_.Executable();
  return updater::ResolveExecutable();
}

void memoryService::syncContextHook(bool want) {
  if (memoryLocked()) return;
  const std::string settings = claudeSettings();
  if (settings.empty()) return;
  auto exe = executable();
  if (!exe || exe->empty()) {
    log(Sprintf("memory: locate own executable for the context hook: %v", exe ? std::string() : exe.error().message()));
    return;
  }
  if (want) {
    if (auto r = recallo::ctxhook::Install(settings, *exe); !r) log(Sprintf("memory: install context hook: %v", r.error()));
  } else if (auto r = recallo::ctxhook::Uninstall(settings, *exe); !r) {
    log(Sprintf("memory: uninstall context hook: %v", r.error()));
  }
}

void memoryService::reconcileContextHook() {
  if (!mgr_) return;
  auto c = mgr_->Client();
  if (!c) return;
  auto settings = (*c)->GetSettings(Context().WithTimeout(3s));
  if (!settings) return;
  syncContextHook(settings->Generate);
}

void memoryService::healIntegration() {
  if (memoryLocked()) return;
  auto exe = executable();
  if (!exe || exe->empty()) return;
  if (const std::string settings = claudeSettings(); !settings.empty()) {
    auto st = recallo::ctxhook::CurrentStatus(settings, *exe);
    if (st && st->Installed && st->Stale) {
      if (auto r = recallo::ctxhook::Install(settings, *exe); !r) {
        log(Sprintf("memory: re-point context hook: %v", r.error()));
      }
    }
  }
  if (deck::memory::DevBuild()) return;
  auto home = HomeDir();
  if (!home || home->empty()) return;
  if (auto r = deck::memory::HealBridge(deck::memory::Targets(*home), *exe, deck::memory::mcpBackupDir("memory-mcp-heal")); !r) {
    log(Sprintf("memory: re-point MCP bridge entries: %v", r.error()));
  }
  auto env = mcpEnv(*this);
  if (!env) return;
  if (auto r = healMemoryMcpCodex(*env); !r) log(Sprintf("memory: re-point the Codex MCP bridge entry: %v", r.error()));
}

void memoryHealIntegration() {
  if (auto s = currentMemoryService()) s->healIntegration();
}

}  // namespace deck::app

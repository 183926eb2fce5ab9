#include "app/memory/memory_cli.h"

#include <csignal>

#include "appconfig/mode.h"
#include "appconfig/settings.h"
#include "base/context.h"
#include "base/files.h"
#include "datadir/datadir.h"
#include "recallo/ctxhook/hook.h"
#include "recallo/mcpbridge/mcpbridge.h"
#include "recallo/memsync/projects.h"
#include "recallo/memsync/registry.h"
#include "recallo/proposals/proposals.h"
#include "recallo/sidecar/files.h"

namespace deck::app::memory {

MemoryCLISettings memoryCLISettings() {
  MemoryCLISettings out;
  auto s = appconfig::LoadAppSettings();
  if (!s) return out;
  out.endUser = s->appMode == appconfig::ModeEndUser.String();
  out.language = s->language;
  return out;
}

int runMemoryMCPCLI(int in_fd, int out_fd, std::FILE* err, MemoryMCPOptions opts) {
  if (!opts.settings) opts.settings = memoryCLISettings;
  if (!opts.dataDir) opts.dataDir = [] { return recallo::sidecar::DefaultDir(); };
  if (!opts.appDataDir) opts.appDataDir = [] { return datadir::AppDataBaseDir(); };
  if (opts.settings().endUser) return 0;

  // A tool that closes its end of the pipe ends the reading loop, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  recallo::mcpbridge::Deps d;
  auto dir = opts.dataDir();
  if (dir && !dir->empty()) {
    d.Endpoint = [folder = *dir] { return recallo::sidecar::LoadEndpoint(folder); };
  } else {
    d.Endpoint = []() -> Result<recallo::sidecar::Endpoint> { return Fail("memory data directory unavailable"); };
  }
  d.Proposals = recallo::mcpbridge::StoreQueue(
      recallo::proposals::NewStore(JoinPath(opts.appDataDir(), "memory-pending")));
  d.Log = [err](const std::string& line) {
    std::fprintf(err, "%s\n", line.c_str());
    std::fflush(err);
  };
  return recallo::mcpbridge::Run(Context(), in_fd, out_fd, std::move(d));
}

namespace {

int runMemoryContext(int in_fd, int out_fd, MemoryContextOptions& opts) {
  if (!opts.settings) opts.settings = memoryCLISettings;
  if (!opts.dataDir) opts.dataDir = [] { return recallo::sidecar::DefaultDir(); };
  const MemoryCLISettings settings = opts.settings();
  if (settings.endUser) return 0;  // the input is not even read
  auto dir = opts.dataDir();
  if (!dir || dir->empty()) return 0;

  auto resolver = std::make_shared<recallo::memsync::ProjectResolver>();
  resolver->GitTimeout = std::chrono::milliseconds(400);
  auto own = std::make_shared<recallo::memsync::SelfSessions>(JoinPath(*dir, "self-sessions.json"),
                                                              recallo::memsync::kDefaultRegistryCap);
  recallo::ctxhook::Deps d;
  d.Endpoint = [folder = *dir](recallo::sidecar::Endpoint* partial) {
    return recallo::sidecar::LoadEndpoint(folder, partial);
  };
  d.ProjectKey = [resolver](const Context& ctx, std::string_view folder) { return resolver->KeyCtx(ctx, folder); };
  // A registry that cannot be read cannot rule a session out: serve none.
  d.IsOwnSession = [own](std::string_view id) {
    auto has = own->HasChecked(id);
    return !has || *has;
  };
  d.Lang = [lang = settings.language] { return lang; };
  d.Cache = std::make_shared<recallo::ctxhook::Cache>(JoinPath(*dir, "context-cache"));
  return recallo::ctxhook::Run(in_fd, out_fd, std::move(d));
}

}  // namespace

int runMemoryContextCLI(int in_fd, int out_fd, MemoryContextOptions opts) {
  try {
    return runMemoryContext(in_fd, out_fd, opts);
  } catch (...) {
    return 0;
  }
}

}  // namespace deck::app::memory

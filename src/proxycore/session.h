// The records of a client started as a managed session: what the front-end
// asks to start, the preview of that command and the session's status.
#pragma once

#include <string>
#include <vector>

#include "bind/bind.h"
#include "proxycore/proxycore.h"

namespace deck::proxycore {

struct StartSpec {
  std::string Kind;
  std::string ExePath;
  std::string ConfigPath;
  static constexpr std::string_view kTsName = "ProxyCoreStartSpec";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("kind", &StartSpec::Kind), bind::Field("exePath", &StartSpec::ExePath),
                      bind::Field("configPath", &StartSpec::ConfigPath)};
  }
};

struct CommandPreview {
  std::vector<std::string> Args;
  std::string Display;
  std::string Version;
  bool Identified = false;
  std::string LogDir;
  std::vector<Inbound> Inbounds;
  std::string Reason;
  static constexpr std::string_view kTsName = "ProxyCoreCommandPreview";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("args", &CommandPreview::Args),         bind::Field("display", &CommandPreview::Display),
                      bind::Field("version", &CommandPreview::Version),   bind::Field("identified", &CommandPreview::Identified),
                      bind::Field("logDir", &CommandPreview::LogDir),     bind::Field("inbounds", &CommandPreview::Inbounds),
                      bind::Field("reason", &CommandPreview::Reason)};
  }
};

struct SessionStatus {
  std::string ID;
  std::string Kind;
  std::string ExePath;
  std::string ConfigPath;
  int PID = 0;
  std::string State;  // "starting", "running", "exited" or "failed"
  std::string StartedAt;
  int ExitCode = 0;
  std::string Error;
  std::string LogPath;
  static constexpr std::string_view kTsName = "ProxyCoreSessionStatus";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("id", &SessionStatus::ID),           bind::Field("kind", &SessionStatus::Kind),
                      bind::Field("exePath", &SessionStatus::ExePath), bind::Field("configPath", &SessionStatus::ConfigPath),
                      bind::Field("pid", &SessionStatus::PID),         bind::Field("state", &SessionStatus::State),
                      bind::Field("startedAt", &SessionStatus::StartedAt), bind::Field("exitCode", &SessionStatus::ExitCode),
                      bind::Field("error", &SessionStatus::Error),     bind::Field("logPath", &SessionStatus::LogPath)};
  }
};

// "proxycore: not a Deck-managed session"; compare by identity.
const Error& ErrNotManaged();

}  // namespace deck::proxycore

// What this machine keeps on disk about the memory server, and the small
// readers other processes use to find the server the desktop process started:
// the folder layout, sidecar.json with the sealed API key, the port file and
// where the server program is looked for.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace deck::recallo::sidecar {

// Every file of one memory data folder.
struct Paths {
  std::string Dir;
  std::string Config;     // recallo.toml
  std::string PortFile;   // port, written by the server
  std::string StateFile;  // sidecar.json
  std::string LogsDir;    // logs
  std::string LogFile;    // logs/recallo.log
  std::string DBPath;     // memories.db
  std::string HistoryDB;  // history.db
};
Paths NewPaths(std::string_view dir);

// <local data>/kavra-deck/memory and <local data>/kavra-deck/recallo/bin,
// where local data is $LOCALAPPDATA, else $XDG_DATA_HOME, else
// ~/.local/share. Fail only when the home folder is needed and unknown.
Result<std::string> DefaultDir();
Result<std::string> DefaultBinRoot();

// The record in sidecar.json.
struct FileState {
  int64_t version = 0;
  std::string sealed_api_key;
  std::string llm_app_id;
  std::string user_id;
  int64_t pid = 0;
};

// A read failure (a missing file included) as it is; content that is not the
// record: "sidecar state <path> is corrupt: ...".
Result<FileState> LoadState(std::string_view path);
// Writes version 1, two-space JSON, mode 0600, in one step.
Result<void> SaveState(std::string_view path, FileState st);
// A new 64-hex-digit key, sealed into the state file (other fields kept; a
// missing or damaged file starts a fresh record). Returns the key in clear.
// The caller serialises its own read-modify-write cycles.
Result<std::string> RotateAPIKey(std::string_view state_path);

// The port in the server's port file; 0 when missing, unreadable or invalid.
int ReadPort(std::string_view path);

// Everything a client needs to call the running server.
struct Endpoint {
  std::string BaseURL;
  std::string APIKey;
  std::string UserID;
};

// "memory sidecar port file is missing or invalid"
const Error& ErrPortFile();

// The running server of a data folder. On failure *partial (when given) holds
// what was learnt before it: the user id once it was checked, the key once it
// was opened, never the base address; it must not be used to reach a server.
Result<Endpoint> LoadEndpoint(std::string_view dir, Endpoint* partial = nullptr);

// 1 to 128 of A-Z a-z 0-9 _ . : @ -
bool ValidUserID(std::string_view id);

// Where Locate looks; each lookup may be replaced.
struct LocateOptions {
  std::function<std::optional<std::string>(std::string_view)> Env;
  std::function<Result<std::string>()> SelfPath;
  std::function<Result<std::string>(std::string_view)> SearchPath;
  std::string Managed;  // the downloaded release, may be empty

  LocateOptions withDefaults() const;
};

// "recallo-server binary not found"
const Error& ErrBinaryNotFound();

// Locate's failure; wraps ErrBinaryNotFound.
struct LocateError {
  std::vector<std::string> Tried;
  std::string Error() const;
};

// KAVRA_RECALLO_BIN, the managed release, recallo-server beside this
// program, then PATH.
Result<std::string> Locate(const LocateOptions& opts);

// A regular file, links followed.
bool isFile(std::string_view path);

}  // namespace deck::recallo::sidecar

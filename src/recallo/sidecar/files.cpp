#include "recallo/sidecar/files.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/process/process.h"
#include "secretbox/secretbox.h"

namespace deck::recallo::sidecar {

namespace {

constexpr std::string_view kServerName = "recallo-server";

// The local (not roaming) per-user data folder.
Result<std::string> localBase() {
  if (auto v = Getenv("LOCALAPPDATA"); v && !v->empty()) return *v;
  if (auto v = Getenv("XDG_DATA_HOME"); v && !v->empty()) return *v;
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  return JoinPath(JoinPath(*home, ".local"), "share");
}

// A field as a decoder into the record reads it: absent or null is the zero value.
template <class Check, class Get>
bool readField(const nlohmann::ordered_json& doc, std::string_view key, Check check, Get get) {
  const auto* v = json::MemberValue(doc, key);
  if (v == nullptr) return true;
  if (!check(*v)) return false;
  get(*v);
  return true;
}

}  // namespace

Paths NewPaths(std::string_view dir) {
  Paths p;
  p.Dir = CleanPath(dir);
  p.Config = JoinPath(dir, "recallo.toml");
  p.PortFile = JoinPath(dir, "port");
  p.StateFile = JoinPath(dir, "sidecar.json");
  p.LogsDir = JoinPath(dir, "logs");
  p.LogFile = JoinPath(p.LogsDir, "recallo.log");
  p.DBPath = JoinPath(dir, "memories.db");
  p.HistoryDB = JoinPath(dir, "history.db");
  return p;
}

Result<std::string> DefaultDir() {
  auto base = localBase();
  if (!base) return Fail(base.error());
  return JoinPath(JoinPath(*base, "kavra-deck"), "memory");
}

Result<std::string> DefaultBinRoot() {
  auto base = localBase();
  if (!base) return Fail(base.error());
  return JoinPath(JoinPath(JoinPath(*base, "kavra-deck"), "recallo"), "bin");
}

Result<FileState> LoadState(std::string_view path) {
  auto data = ReadFile(path);
  if (!data) return Fail(data.error());
  auto corrupt = [&](const Error& cause) { return Fail(Errorf("sidecar state %s is corrupt: %w", path, cause)); };
  auto doc = json::Unmarshal(*data);
  if (!doc) return corrupt(doc.error());
  FileState st;
  if (doc->is_null()) return st;
  if (!doc->is_object()) return corrupt(Error("json: cannot unmarshal into the sidecar state record"));
  auto is_int = [](const nlohmann::ordered_json& v) { return v.is_number_integer(); };
  auto is_str = [](const nlohmann::ordered_json& v) { return v.is_string(); };
  const bool ok =
      readField(*doc, "version", is_int, [&](const auto& v) { st.version = v.template get<int64_t>(); }) &&
      readField(*doc, "sealed_api_key", is_str, [&](const auto& v) { st.sealed_api_key = v.template get<std::string>(); }) &&
      readField(*doc, "llm_app_id", is_str, [&](const auto& v) { st.llm_app_id = v.template get<std::string>(); }) &&
      readField(*doc, "user_id", is_str, [&](const auto& v) { st.user_id = v.template get<std::string>(); }) &&
      readField(*doc, "pid", is_int, [&](const auto& v) { st.pid = v.template get<int64_t>(); });
  if (!ok) return corrupt(Error("json: a field of the sidecar state has the wrong type"));
  return st;
}

Result<void> SaveState(std::string_view path, FileState st) {
  st.version = 1;
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["version"] = st.version;
  if (!st.sealed_api_key.empty()) doc["sealed_api_key"] = st.sealed_api_key;
  if (!st.llm_app_id.empty()) doc["llm_app_id"] = st.llm_app_id;
  if (!st.user_id.empty()) doc["user_id"] = st.user_id;
  if (st.pid != 0) doc["pid"] = st.pid;
  return atomicfile::WriteFile(path, json::Marshal(doc), 0600);
}

Result<std::string> RotateAPIKey(std::string_view state_path) {
  FileState st;
  if (auto loaded = LoadState(state_path)) st = *loaded;
  auto raw = RandomBytes(32);
  if (!raw) return Fail(Errorf("generate api key: %w", raw.error()));
  std::string key = HexEncode(*raw);
  auto sealed = secretbox::Seal(key);
  if (!sealed) return Fail(Errorf("seal api key: %w", sealed.error()));
  if (auto r = MkdirAll(ParentDir(state_path), 0700); !r) return Fail(r.error());
  st.sealed_api_key = *sealed;
  if (auto r = SaveState(state_path, st); !r) return Fail(Errorf("save sidecar state: %w", r.error()));
  return key;
}

int ReadPort(std::string_view path) {
  auto data = ReadFile(path);
  if (!data) return 0;
  int value = 0;
  for (char c : *data) {
    if (c == '\n' || c == '\r' || c == ' ') continue;
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
    if (value > 65535) return 0;
  }
  return value;
}

const Error& ErrPortFile() {
  static const Error& e = *new Error("memory sidecar port file is missing or invalid");
  return e;
}

Result<Endpoint> LoadEndpoint(std::string_view dir, Endpoint* partial) {
  Endpoint ep;
  auto fail = [&](Error err) {
    if (partial) *partial = ep;
    return Fail(std::move(err));
  };
  const Paths paths = NewPaths(dir);
  auto st = LoadState(paths.StateFile);
  if (!st) return fail(st.error());
  const std::string user = st->user_id.empty() ? std::string("local") : st->user_id;
  if (!ValidUserID(user)) return fail(Errorf("sidecar state has an invalid user id %q", user));
  ep.UserID = user;
  if (st->sealed_api_key.empty()) return fail(Error("sidecar state has no api key yet"));
  auto key = secretbox::Open(st->sealed_api_key);
  if (!key) return fail(Errorf("open sealed api key: %w", key.error()));
  ep.APIKey = *key;
  const int port = ReadPort(paths.PortFile);
  if (port == 0) return fail(ErrPortFile());
  ep.BaseURL = "http://127.0.0.1:" + std::to_string(port);
  return ep;
}

bool ValidUserID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == ':' || c == '@' || c == '-';
    if (!ok) return false;
  }
  return true;
}

LocateOptions LocateOptions::withDefaults() const {
  LocateOptions o = *this;
  if (!o.Env) o.Env = [](std::string_view name) { return Getenv(name); };
  if (!o.SelfPath) {
    o.SelfPath = []() -> Result<std::string> {
      char buf[4096];
      ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
      if (n <= 0) return Fail("readlink /proc/self/exe: " + ErrnoText(errno));
      return std::string(buf, static_cast<size_t>(n));
    };
  }
  if (!o.SearchPath) o.SearchPath = [](std::string_view name) { return platform::process::LookPath(name); };
  return o;
}

const Error& ErrBinaryNotFound() {
  static const Error& e = *new Error("recallo-server binary not found");
  return e;
}

std::string LocateError::Error() const {
  return Sprintf("%v (looked in: %s)", ErrBinaryNotFound(), Join(Tried, "; "));
}

Result<std::string> Locate(const LocateOptions& in) {
  const LocateOptions o = in.withDefaults();
  LocateError failure;
  const std::string env = std::string(TrimSpace(o.Env("KAVRA_RECALLO_BIN").value_or("")));
  if (!env.empty()) {
    if (isFile(env)) return env;
    failure.Tried.push_back("KAVRA_RECALLO_BIN=" + env);
  }
  if (!o.Managed.empty()) {
    if (isFile(o.Managed)) return o.Managed;
    failure.Tried.push_back(o.Managed);
  }
  if (auto self = o.SelfPath(); self && !self->empty()) {
    const std::string beside = JoinPath(ParentDir(*self), kServerName);
    if (isFile(beside)) return beside;
    failure.Tried.push_back(beside);
  }
  if (auto found = o.SearchPath(kServerName); found && isFile(*found)) return *found;
  failure.Tried.push_back("PATH");
  return Fail(Error::Typed(std::move(failure), ErrBinaryNotFound()));
}

bool isFile(std::string_view path) {
  auto info = Stat(path);
  return info && info->IsRegular();
}

}  // namespace deck::recallo::sidecar

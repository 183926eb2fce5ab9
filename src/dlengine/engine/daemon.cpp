#include "dlengine/engine/daemon.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/time.h"
#include "dlengine/engine/aria2.h"
#include "dlengine/engine/common.h"
#include "dlengine/engine/socks_relay.h"
#include "platform/http/server.h"

namespace deck::dlengine::engine {

namespace {

constexpr std::string_view kProgram = "deck-dl-daemon";

// Task status codes of the engine contract.
enum Status : int { kPending = 0, kDownloading = 1, kPaused = 2, kCompleted = 3, kFailed = 4, kPreparing = 5 };

bool Finished(int status) { return status == kCompleted || status == kFailed; }

struct Task {
  std::string id, url, file_name, save_dir;
  int status = kPreparing;
  int64_t downloaded = 0, total = 0;
  std::string error, created_at, completed_at;
  Json request = Json::object();  // the create request as given, to add it again after a restart
  std::string gid;                // aria2's id while aria2 holds it; not stored
  int64_t speed = 0;              // not stored
};

// Which aria2c a task belongs to: 1 for links that ignore TLS errors.
int Kind(const Json& request) { return request.value("ignoreTlsErrors", false) ? 1 : 0; }

Json TaskDTO(const Task& t) {
  return Json{{"taskId", t.id},
              {"url", t.url},
              {"fileName", t.file_name},
              {"saveDir", t.save_dir},
              {"status", t.status},
              {"downloadedBytes", t.downloaded},
              {"totalBytes", t.total},
              {"errorMessage", t.error},
              {"createdAt", t.created_at},
              {"completedAt", t.completed_at}};
}

Json TaskRecord(const Task& t) {
  Json j = TaskDTO(t);
  j["request"] = t.request;
  return j;
}

Task TaskFromRecord(const Json& j) {
  Task t;
  t.id = j.value("taskId", "");
  t.url = j.value("url", "");
  t.file_name = j.value("fileName", "");
  t.save_dir = j.value("saveDir", "");
  t.status = j.value("status", 0);
  t.downloaded = j.value("downloadedBytes", int64_t{0});
  t.total = j.value("totalBytes", int64_t{0});
  t.error = j.value("errorMessage", "");
  t.created_at = j.value("createdAt", "");
  t.completed_at = j.value("completedAt", "");
  t.request = j.value("request", Json::object());
  return t;
}

std::string Stamp() { return FormatRFC3339(Now()); }

// The host part of an http(s) link, without brackets; "" when it has none.
std::string UrlHost(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with("[")) return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.find(':')));
}

bool LoopbackHost(std::string_view host) {
  if (EqualFoldASCII(host, "localhost")) return true;
  return ParseLoopbackAddr(Sprintf("[%s]:1", host)).has_value() || ParseLoopbackAddr(Sprintf("%s:1", host)).has_value();
}

// "sha256:<hex>", "sha-256=<hex>" or the bare digest, as aria2's "sha-256=<hex>".
Result<std::string> Aria2Checksum(std::string_view text) {
  std::string s = ToLowerASCII(TrimSpace(text));
  for (std::string_view prefix : {"sha-256=", "sha256:", "sha256=", "sha-256:"}) {
    if (s.starts_with(prefix)) {
      s = s.substr(prefix.size());
      break;
    }
  }
  bool hex = s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
             });
  if (!hex) return Fail(NewRpcError(kInvalidParams, "checksum must be a SHA-256 digest", "invalidParams", false,
                                    Json{{"field", "checksum"}}));
  return "sha-256=" + s;
}

// The bypass list as aria2's no-proxy: commas, "*.example.com" as ".example.com".
std::string NoProxyList(std::string_view list) {
  std::vector<std::string> out = {"localhost", "127.0.0.1", "::1"};
  std::string cur;
  auto flush = [&] {
    std::string item(TrimSpace(cur));
    cur.clear();
    if (item.starts_with("*.")) item = item.substr(1);
    if (!item.empty() && item != "<local>") out.push_back(item);
  };
  for (char c : list) {
    if (c == ',' || c == ';' || c == ' ') {
      flush();
    } else {
      cur.push_back(c);
    }
  }
  flush();
  return Join(out, ",");
}

bool OnNoProxyList(std::string_view host, std::string_view list) {
  for (const auto& raw : Split(NoProxyList(list), ",")) {
    std::string_view item = raw;
    if (item.starts_with(".")) {
      if (HasSuffix(ToLowerASCII(host), ToLowerASCII(item)) || EqualFoldASCII(host, item.substr(1))) return true;
    } else if (EqualFoldASCII(host, item)) {
      return true;
    }
  }
  return false;
}

class Daemon {
 public:
  int Run();

 private:
  Result<void> LoadConfig();
  Result<void> SaveConfigLocked();
  void LoadTasks();
  void SaveTasksLocked();
  std::string ConfigValue(const std::string& key);
  Result<Json> ProxyOptions(const std::string& url, const std::string& request_proxy);
  Result<std::string> AddToAria2(const Task& t, bool fresh, bool paused);
  void StartAria2();
  Result<void> EnsureInstance(int kind);
  void ResumeUnfinished();
  void PollLoop();
  void Refresh();
  void Stop();
  void BuildTable();

  Result<Json> Create(const Json& params);
  Result<Json> Delete(const Json& params);
  Result<Json> PauseResume(const Json& params, bool pause);
  Result<Json> Snapshot();
  Result<Json> PatchConfig(const Json& params);

  std::string data_dir_, token_;
  HostPort addr_;
  EventHub hub_;
  MethodTable table_;
  // aria2 checks certificates for the whole process, so links that ignore
  // TLS errors go to a second aria2c of their own, started when first needed.
  Aria2 aria2_[2];
  bool started_[2] = {false, false};
  std::string aria2_error_;  // why the main aria2c is not there (under ops_)
  std::atomic<bool> aria2_ready_{false};  // the same, for readers without ops_

  // ops_ serialises what changes aria2 (create, delete, pause, the poll);
  // mu_ guards the records. Order: ops_, then the hub's lock, then mu_.
  std::mutex ops_;
  std::mutex mu_;
  std::vector<Task> tasks_;
  uint64_t revision_ = 0;
  std::map<std::string, std::string> config_;
  std::vector<std::unique_ptr<SocksRelay>> relays_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  bool wake_ = false;
};

Result<void> Daemon::LoadConfig() {
  std::string path = JoinPath(data_dir_, "config.json");
  if (auto data = ReadFile(path); data) {
    auto j = Json::parse(*data, nullptr, false);
    if (j.is_object()) {
      revision_ = j.value("revision", uint64_t{1});
      Json values = j.value("values", Json::object());
      for (auto& [k, v] : values.items())
        if (v.is_string()) config_[k] = v.get<std::string>();
      return {};
    }
    Logf(kProgram, "config.json does not decode; starting from the seed");
  }
  // The first run takes the host's seed as its configuration.
  if (std::string seed = Env("RAVOZIZU_CONFIG_SEED"); !seed.empty()) {
    if (auto data = ReadFile(seed); data) {
      auto j = Json::parse(*data, nullptr, false);
      if (j.is_object()) {
        for (auto& [k, v] : j.items())
          if (v.is_string()) config_[k] = v.get<std::string>();
      } else {
        Logf(kProgram, "the configuration seed does not decode; ignored");
      }
    }
  }
  revision_ = 1;
  std::lock_guard lock(mu_);
  return SaveConfigLocked();
}

Result<void> Daemon::SaveConfigLocked() {
  Json values = Json::object();
  for (const auto& [k, v] : config_) values[k] = v;
  Json j{{"revision", revision_}, {"values", values}};
  return atomicfile::WriteFile(JoinPath(data_dir_, "config.json"), j.dump(2), 0600);
}

void Daemon::LoadTasks() {
  auto data = ReadFile(JoinPath(data_dir_, "tasks.json"));
  if (!data) return;
  auto j = Json::parse(*data, nullptr, false);
  if (!j.is_object() || !j.contains("tasks") || !j["tasks"].is_array()) {
    Logf(kProgram, "tasks.json does not decode; starting without tasks");
    return;
  }
  for (const auto& r : j["tasks"]) {
    if (!r.is_object()) continue;
    Task t = TaskFromRecord(r);
    if (!t.id.empty()) tasks_.push_back(std::move(t));
  }
}

void Daemon::SaveTasksLocked() {
  Json list = Json::array();
  for (const auto& t : tasks_) list.push_back(TaskRecord(t));
  if (auto r = atomicfile::WriteFile(JoinPath(data_dir_, "tasks.json"), Json{{"tasks", list}}.dump(1), 0600); !r)
    Logf(kProgram, "saving tasks.json failed: " + r.error().message());
}

std::string Daemon::ConfigValue(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = config_.find(key);
  return it == config_.end() ? "" : it->second;
}

// Where one download's requests go: a link's own proxy, else the configured
// one unless the host is loopback or on the bypass list.
Result<Json> Daemon::ProxyOptions(const std::string& url, const std::string& request_proxy) {
  Json opts = Json::object();
  std::string host = UrlHost(url);
  std::string type, phost, pport, user, pass;
  if (!request_proxy.empty()) {
    std::string_view p = request_proxy;
    auto scheme = p.find("://");
    if (scheme == std::string_view::npos)
      return Fail(NewRpcError(kInvalidParams, "proxyUrl has no scheme", "invalidParams", false, {{"field", "proxyUrl"}}));
    type = ToLowerASCII(p.substr(0, scheme));
    std::string_view rest = p.substr(scheme + 3);
    rest = rest.substr(0, rest.find('/'));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) {
      std::string_view cred = rest.substr(0, at);
      rest = rest.substr(at + 1);
      auto colon = cred.find(':');
      user = std::string(cred.substr(0, colon));
      if (colon != std::string_view::npos) pass = std::string(cred.substr(colon + 1));
    }
    std::string hp(rest);
    phost = UrlHost("x://" + hp);
    auto colon = hp.rfind(':');
    if (colon != std::string::npos && hp.find(']', colon) == std::string::npos) pport = hp.substr(colon + 1);
    if (type == "socks5h") type = "socks5";
  } else {
    if (ConfigValue("proxy_mode") != "manual") return opts;
    if (LoopbackHost(host) || OnNoProxyList(host, ConfigValue("proxy_no_list"))) return opts;
    type = ToLowerASCII(ConfigValue("proxy_type"));
    phost = ConfigValue("proxy_host");
    pport = ConfigValue("proxy_port");
    user = ConfigValue("proxy_username");
    pass = ConfigValue("proxy_password");
  }
  if (phost.empty()) return opts;
  std::string hostport = phost.find(':') != std::string::npos ? "[" + phost + "]" : phost;
  if (!pport.empty()) hostport += ":" + pport;
  if (type == "http" || type == "https") {
    // aria2 speaks to HTTP proxies; HTTPS links go through them with CONNECT.
    opts["all-proxy"] = "http://" + hostport;
    if (!user.empty()) opts["all-proxy-user"] = user;
    if (!pass.empty()) opts["all-proxy-passwd"] = pass;
  } else if (type == "socks5") {
    SocksUpstream up{phost, pport.empty() ? 1080 : std::atoi(pport.c_str()), user, pass};
    SocksRelay* relay = nullptr;
    {
      std::lock_guard lock(mu_);
      for (auto& r : relays_)
        if (r->upstream() == up) relay = r.get();
    }
    if (relay == nullptr) {
      auto started = SocksRelay::Start(up);
      if (!started) return Fail(started.error());
      relay = started->get();
      std::lock_guard lock(mu_);
      relays_.push_back(std::move(*started));
    }
    opts["all-proxy"] = relay->ProxyURL();
    opts["proxy-method"] = "tunnel";
  } else {
    return Fail(NewRpcError(kInvalidParams, Sprintf("proxy type %q is not supported", type), "invalidParams", false,
                            {{"field", "proxy_type"}}));
  }
  if (request_proxy.empty()) opts["no-proxy"] = NoProxyList(ConfigValue("proxy_no_list"));
  return opts;
}

Result<std::string> Daemon::AddToAria2(const Task& t, bool fresh, bool paused) {
  const Json& rq = t.request;
  Json opts = Json::object();
  opts["dir"] = t.save_dir;
  if (!t.file_name.empty()) opts["out"] = t.file_name;
  int segments = rq.value("segments", 0);
  if (segments <= 0) segments = 4;
  segments = std::min(segments, 64);
  opts["split"] = std::to_string(segments);
  opts["max-connection-per-server"] = std::to_string(std::min(segments, 16));
  if (std::string sum = rq.value("checksum", ""); !sum.empty()) {
    auto c = Aria2Checksum(sum);
    if (!c) return Fail(c.error());
    opts["checksum"] = *c;
  }
  Json headers = Json::array();
  if (auto h = rq.find("headers"); h != rq.end() && h->is_object())
    for (auto& [k, v] : h->items())
      if (v.is_string() && k.find_first_of("\r\n:") == std::string::npos &&
          v.get<std::string>().find_first_of("\r\n") == std::string::npos)
        headers.push_back(k + ": " + v.get<std::string>());
  if (std::string c = rq.value("cookies", ""); !c.empty() && c.find_first_of("\r\n") == std::string::npos)
    headers.push_back("Cookie: " + c);
  if (!headers.empty()) opts["header"] = headers;
  if (std::string r = rq.value("referrer", ""); !r.empty()) opts["referer"] = r;
  if (std::string ua = rq.value("userAgent", ""); !ua.empty()) opts["user-agent"] = ua;
  auto proxy = ProxyOptions(t.url, rq.value("proxyUrl", ""));
  if (!proxy) return Fail(proxy.error());
  for (auto& [k, v] : proxy->items()) opts[k] = v;
  // A new task never takes over a file that is already there; an interrupted
  // one goes on from aria2's control file.
  opts["continue"] = fresh ? "false" : "true";
  opts["auto-file-renaming"] = fresh ? "true" : "false";
  if (paused) opts["pause"] = "true";
  int kind = Kind(rq);
  if (auto r = EnsureInstance(kind); !r) return Fail(r.error());
  auto gid = aria2_[kind].Call("aria2.addUri", Json::array({Json::array({t.url}), opts}));
  if (!gid) return Fail(Errorf("aria2 refused the link: %w", gid.error()));
  if (!gid->is_string()) return Fail(Error("aria2 answered addUri without a gid"));
  return gid->get<std::string>();
}

void Daemon::StartAria2() {
  if (!Aria2::Installed()) {
    aria2_error_ = kAria2Missing;
    aria2_ready_ = false;
    Logf(kProgram, aria2_error_);
    return;
  }
  auto r = EnsureInstance(0);
  aria2_ready_ = r.has_value();
  if (!r) {
    aria2_error_ = r.error().message();
    Logf(kProgram, aria2_error_);
    return;
  }
  aria2_error_.clear();
}

Result<void> Daemon::EnsureInstance(int kind) {
  if (started_[kind]) return {};
  if (!Aria2::Installed()) return Fail(Error(kAria2Missing));
  Aria2::Options o;
  o.data_dir = data_dir_;
  o.name = kind == 0 ? "aria2" : "aria2-insecure";
  o.log_file = JoinPath(JoinPath(data_dir_, "logs"), o.name + ".log");
  if (kind == 1) o.extra_args = {"--check-certificate=false"};
  auto r = aria2_[kind].Start(o, [this](const std::string&, const Json&) {
    // aria2's own notices (start, pause, complete, error) only wake the poll.
    std::lock_guard lock(stop_mu_);
    wake_ = true;
    stop_cv_.notify_all();
  });
  if (!r) return Fail(Errorf("aria2c did not start: %w", r.error()));
  started_[kind] = true;
  return {};
}

// Puts every unfinished task back into aria2, which goes on from its control
// file; paused tasks (and all of them when the configuration says not to
// resume on start) come back paused.
void Daemon::ResumeUnfinished() {
  bool resume = ConfigValue("auto_resume_on_start") != "false";
  std::vector<Task> todo;
  {
    std::lock_guard lock(mu_);
    for (const auto& t : tasks_)
      if (!Finished(t.status) && t.gid.empty()) todo.push_back(t);
  }
  for (const auto& t : todo) {
    bool paused = t.status == kPaused || !resume;
    auto gid = AddToAria2(t, false, paused);
    hub_.Publish([&] {
      std::vector<Json> events;
      std::lock_guard lock(mu_);
      for (auto& task : tasks_) {
        if (task.id != t.id) continue;
        if (gid) {
          task.gid = *gid;
          if (paused) task.status = kPaused;
        } else {
          task.status = kFailed;
          task.error = gid.error().message();
        }
        events.push_back(Json{{"type", "taskChanged"}, {"data", TaskDTO(task)}});
      }
      SaveTasksLocked();
      return events;
    });
  }
}

void Daemon::Refresh() {
  std::lock_guard ops(ops_);
  if (!aria2_error_.empty()) return;
  bool lost = false;
  for (int kind : {0, 1}) {
    if (!started_[kind] || aria2_[kind].Alive()) continue;
    // aria2 went away under us: start it again and hand it the tasks back.
    Logf(kProgram, "aria2c is gone; starting it again");
    aria2_[kind].Stop(std::chrono::milliseconds(100));
    started_[kind] = false;
    std::lock_guard lock(mu_);
    for (auto& t : tasks_)
      if (Kind(t.request) == kind) t.gid.clear();
    lost = true;
  }
  if (lost) {
    StartAria2();
    if (aria2_error_.empty()) ResumeUnfinished();
    return;
  }
  struct Seen {
    std::string id, gid;
    int kind;
    Json status;
  };
  std::vector<Seen> seen;
  {
    std::lock_guard lock(mu_);
    for (const auto& t : tasks_)
      if (!t.gid.empty()) seen.push_back({t.id, t.gid, Kind(t.request), Json()});
  }
  for (auto& s : seen) {
    auto st = aria2_[s.kind].Call("aria2.tellStatus",
                          Json::array({s.gid, Json::array({"status", "totalLength", "completedLength", "downloadSpeed",
                                                           "errorCode", "errorMessage", "files"})}));
    if (st) s.status = std::move(*st);
  }
  std::vector<std::pair<int, std::string>> done_gids;
  hub_.Publish([&] {
    std::vector<Json> events;
    std::lock_guard lock(mu_);
    bool changed = false;
    for (const auto& s : seen) {
      if (!s.status.is_object()) continue;
      auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const Task& t) { return t.id == s.id; });
      if (it == tasks_.end() || it->gid != s.gid) continue;
      Task& t = *it;
      std::string a = s.status.value("status", "");
      auto num = [&](const char* k) { return std::atoll(s.status.value(k, "0").c_str()); };
      int status = t.status;
      if (a == "active") {
        status = num("totalLength") == 0 && num("completedLength") == 0 ? kPreparing : kDownloading;
      } else if (a == "waiting") {
        status = kPending;
      } else if (a == "paused") {
        status = kPaused;
      } else if (a == "complete") {
        status = kCompleted;
      } else if (a == "error" || a == "removed") {
        status = kFailed;
        std::string code = s.status.value("errorCode", "");
        std::string msg = s.status.value("errorMessage", "");
        t.error = code == "32" ? "checksum mismatch: " + msg : (msg.empty() ? "download failed (aria2 error " + code + ")" : msg);
      }
      t.downloaded = num("completedLength");
      t.total = num("totalLength");
      t.speed = status == kDownloading ? num("downloadSpeed") : 0;
      if (t.file_name.empty()) {
        if (auto f = s.status.find("files"); f != s.status.end() && f->is_array() && !f->empty()) {
          std::string path = (*f)[0].value("path", "");
          if (!path.empty()) t.file_name = path.substr(path.rfind('/') + 1);
        }
      }
      if (status != t.status) {
        t.status = status;
        if (status == kCompleted) t.completed_at = Stamp();
        if (status != kFailed) t.error.clear();
        events.push_back(Json{{"type", "taskChanged"}, {"data", TaskDTO(t)}});
        changed = true;
      }
      if (status == kDownloading) {
        events.push_back(Json{{"type", "engine"},
                              {"data",
                               {{"type", "taskProgress"},
                                {"taskId", t.id},
                                {"status", t.status},
                                {"speed", t.speed},
                                {"downloadedBytes", t.downloaded},
                                {"totalBytes", t.total},
                                {"fileName", t.file_name}}}});
      }
      if (Finished(status)) {
        done_gids.emplace_back(s.kind, t.gid);
        t.gid.clear();
      }
    }
    if (changed) SaveTasksLocked();
    return events;
  });
  for (const auto& [kind, gid] : done_gids) (void)aria2_[kind].Call("aria2.removeDownloadResult", Json::array({gid}));
}

void Daemon::PollLoop() {
  int round = 0;
  for (;;) {
    {
      std::unique_lock lock(stop_mu_);
      stop_cv_.wait_for(lock, std::chrono::milliseconds(500), [&] { return stopping_ || wake_; });
      if (stopping_) return;
      wake_ = false;
    }
    Refresh();
    // Progress is kept now and then, so a restart shows about where a task was.
    if (++round % 20 == 0) {
      std::lock_guard lock(mu_);
      SaveTasksLocked();
    }
  }
}

void Daemon::Stop() {
  std::lock_guard lock(stop_mu_);
  stopping_ = true;
  stop_cv_.notify_all();
}

Result<Json> Daemon::Create(const Json& params) {
  Json rq = params.is_object() ? params.value("request", Json()) : Json();
  if (!rq.is_object()) return Fail(NewRpcError(kInvalidParams, "request is required", "invalidParams"));
  std::string url = rq.value("url", "");
  std::string lower = ToLowerASCII(url);
  if (!lower.starts_with("http://") && !lower.starts_with("https://"))
    return Fail(NewRpcError(kInvalidParams, "only http and https links can be downloaded", "invalidParams", false,
                            {{"field", "url"}}));
  std::string file_name = rq.value("fileName", "");
  if (file_name.find('/') != std::string::npos || file_name == "." || file_name == "..")
    return Fail(NewRpcError(kInvalidParams, "fileName must be a plain file name", "invalidParams", false,
                            {{"field", "fileName"}}));
  std::lock_guard ops(ops_);
  if (!aria2_error_.empty()) return Fail(NewRpcError(kServerError, aria2_error_, "engineUnavailable"));
  Task t;
  auto id = RandomBytes(12);
  if (!id) return Fail(id.error());
  t.id = HexEncode(*id);
  t.url = url;
  t.file_name = file_name;
  t.save_dir = rq.value("saveDir", "");
  if (t.save_dir.empty()) t.save_dir = ConfigValue("download_dir");
  if (t.save_dir.empty()) t.save_dir = Env("RAVOZIZU_SAVE_DIR");
  if (t.save_dir.empty()) {
    auto home = HomeDir();
    if (!home) return Fail(NewRpcError(kInvalidParams, "saveDir is required", "invalidParams", false, {{"field", "saveDir"}}));
    t.save_dir = JoinPath(*home, "Downloads");
  }
  if (auto r = MkdirAll(t.save_dir, 0755); !r)
    return Fail(NewRpcError(kServerError, "cannot make the save folder: " + r.error().message(), "ioError"));
  t.request = rq;
  t.created_at = Stamp();
  bool paused = rq.value("startPaused", false);
  t.status = paused ? kPaused : kPreparing;
  auto gid = AddToAria2(t, true, paused);
  if (!gid) {
    if (gid.error().As<RpcError>() != nullptr) return Fail(gid.error());
    return Fail(NewRpcError(kServerError, gid.error().message(), "engineError"));
  }
  t.gid = *gid;
  hub_.Publish([&] {
    std::lock_guard lock(mu_);
    tasks_.push_back(t);
    SaveTasksLocked();
    return std::vector<Json>{Json{{"type", "taskChanged"}, {"data", TaskDTO(t)}}};
  });
  // The log names the link without what may carry a credential: user info, query and fragment.
  Logf(kProgram, "task " + t.id + " added: " + LinkForLog(t.url));
  return Json{{"taskId", t.id}};
}

deck::Error TaskNotFound(const std::string& id) {
  return NewRpcError(kServerError, Sprintf("task %q not found", id), "notFound");
}

Result<Json> Daemon::Delete(const Json& params) {
  std::string id = StrParam(params, "taskId");
  bool delete_files = params.is_object() && params.value("deleteFiles", false);
  std::lock_guard ops(ops_);
  Task t;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const Task& x) { return x.id == id; });
    if (it == tasks_.end()) return Fail(TaskNotFound(id));
    t = *it;
  }
  if (Aria2& a = aria2_[Kind(t.request)]; !t.gid.empty() && aria2_error_.empty()) {
    (void)a.Call("aria2.forceRemove", Json::array({t.gid}));
    // aria2 stops the transfer on its own time; the result goes once it has.
    for (int i = 0; i < 100; ++i) {
      auto st = a.Call("aria2.tellStatus", Json::array({t.gid, Json::array({"status"})}));
      if (!st || !st->is_object() || st->value("status", "") != "active") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    (void)a.Call("aria2.removeDownloadResult", Json::array({t.gid}));
  }
  if (delete_files && !t.file_name.empty()) {
    for (const std::string& name : {t.file_name, t.file_name + ".aria2"}) {
      auto path = JoinInside(t.save_dir, name);
      if (path) ::unlink(path->c_str());
    }
  }
  hub_.Publish([&] {
    std::lock_guard lock(mu_);
    std::erase_if(tasks_, [&](const Task& x) { return x.id == id; });
    SaveTasksLocked();
    return std::vector<Json>{Json{{"type", "taskDeleted"}, {"data", {{"taskId", id}}}}};
  });
  return Json::object();
}

Result<Json> Daemon::PauseResume(const Json& params, bool pause) {
  std::string id = StrParam(params, "taskId");
  std::string gid;
  int kind = 0;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const Task& x) { return x.id == id; });
    if (it == tasks_.end()) return Fail(TaskNotFound(id));
    gid = it->gid;
    kind = Kind(it->request);
  }
  if (!gid.empty()) {
    std::lock_guard ops(ops_);
    auto r = aria2_[kind].Call(pause ? "aria2.forcePause" : "aria2.unpause", Json::array({gid}));
    if (!r) return Fail(NewRpcError(kServerError, r.error().message(), "engineError"));
  }
  Refresh();
  return Json::object();
}

Result<Json> Daemon::Snapshot() {
  Json out;
  hub_.Locked([&](int64_t seq) {
    std::lock_guard lock(mu_);
    Json tasks = Json::array();
    for (const auto& t : tasks_) tasks.push_back(TaskDTO(t));
    out = SnapshotFrame(hub_.epoch(), seq, "daemon", Json{{"tasks", tasks}});
  });
  return out;
}

Result<Json> Daemon::PatchConfig(const Json& params) {
  Json values = params.is_object() ? params.value("values", Json()) : Json();
  if (!values.is_object()) return Fail(NewRpcError(kInvalidParams, "values must be an object", "invalidParams"));
  for (auto& [k, v] : values.items())
    if (!v.is_string())
      return Fail(NewRpcError(kInvalidParams, Sprintf("value of %q must be text", k), "invalidParams", false,
                              {{"field", k}}));
  std::lock_guard lock(mu_);
  if (auto it = params.find("expectedRevision"); it != params.end() && !it->is_null()) {
    if (!it->is_number_unsigned() && !it->is_number_integer())
      return Fail(NewRpcError(kInvalidParams, "expectedRevision must be a number", "invalidParams"));
    if (it->get<uint64_t>() != revision_)
      return Fail(NewRpcError(kServerError, "configuration changed meanwhile", "conflict", true,
                              Json{{"revision", revision_}}));
  }
  for (auto& [k, v] : values.items()) config_[k] = v.get<std::string>();
  ++revision_;
  if (auto r = SaveConfigLocked(); !r) return Fail(NewRpcError(kServerError, r.error().message(), "ioError"));
  return Json{{"revision", revision_}};
}

void Daemon::BuildTable() {
  table_.SetTestMode(TestMode());
  table_.Add("system.hello", [this](const Json& p, const CallContext&) {
    return AnswerHello(p, "daemon", kProgram, hub_.epoch(),
                       aria2_ready_ ? Json::array({"aria2"}) : Json::array());
  });
  table_.Add("system.snapshot", [this](const Json&, const CallContext&) { return Snapshot(); });
  table_.Add("system.shutdown", [this](const Json&, const CallContext& ctx) -> Result<Json> {
    ctx.after_reply = [this] { Stop(); };
    return Json::object();
  });
  table_.Add("daemon.task.create", [this](const Json& p, const CallContext&) { return Create(p); });
  table_.Add("daemon.task.get", [this](const Json& p, const CallContext&) -> Result<Json> {
    std::string id = StrParam(p, "taskId");
    std::lock_guard lock(mu_);
    for (const auto& t : tasks_)
      if (t.id == id) return TaskDTO(t);
    return Fail(TaskNotFound(id));
  });
  table_.Add("daemon.task.list", [this](const Json& p, const CallContext&) -> Result<Json> {
    // With "withRequest" each task also carries the options it was created with.
    const bool withRequest = p.is_object() && p.value("withRequest", false);
    std::lock_guard lock(mu_);
    Json list = Json::array();
    for (const auto& t : tasks_) list.push_back(withRequest ? TaskRecord(t) : TaskDTO(t));
    return list;
  });
  table_.Add("daemon.task.delete", [this](const Json& p, const CallContext&) { return Delete(p); });
  table_.Add("daemon.task.pause", [this](const Json& p, const CallContext&) { return PauseResume(p, true); });
  table_.Add("daemon.task.resume", [this](const Json& p, const CallContext&) { return PauseResume(p, false); });
  auto all = [this](const char* method, bool settle) {
    return [this, method, settle](const Json&, const CallContext&) -> Result<Json> {
      {
        std::lock_guard ops(ops_);
        for (int kind : {0, 1}) {
          if (!started_[kind]) continue;
          auto r = aria2_[kind].Call(method);
          if (!r) return Fail(NewRpcError(kServerError, r.error().message(), "engineError"));
        }
        // aria2 pauses on its own time: the answer (and the tasks' record, which the
        // next run resumes from) waits until nothing is active any more, so a quit
        // right after a pause keeps the tasks paused.
        for (int kind : {0, 1}) {
          if (!settle || !started_[kind]) continue;
          for (int i = 0; i < 100; ++i) {
            if (aria2_[kind].NoneActive().value_or(true)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }
      }
      Refresh();
      return Json::object();
    };
  };
  table_.Add("daemon.task.pauseAll", all("aria2.forcePauseAll", true));
  table_.Add("daemon.task.resumeAll", all("aria2.unpauseAll", false));
  table_.Add("daemon.config.get", [this](const Json&, const CallContext&) -> Result<Json> {
    std::lock_guard lock(mu_);
    Json values = Json::object();
    for (const auto& [k, v] : config_) values[k] = v;
    return Json{{"revision", revision_}, {"values", values}};
  });
  table_.Add("daemon.config.patch", [this](const Json& p, const CallContext&) { return PatchConfig(p); });
}

int Daemon::Run() {
  auto url = Env("RAVOZIZU_DAEMON_URL");
  auto addr = ParseLoopbackWsURL(url);
  if (!addr) {
    Logf(kProgram, "RAVOZIZU_DAEMON_URL: " + addr.error().message());
    return 2;
  }
  addr_ = *addr;
  data_dir_ = Env("RAVOZIZU_DATA_DIR");
  token_ = Env("RAVOZIZU_TOKEN");
  if (data_dir_.empty() || token_.empty()) {
    Logf(kProgram, "RAVOZIZU_DATA_DIR and RAVOZIZU_TOKEN must be set");
    return 2;
  }
  auto lock = LockFolder(data_dir_, "daemon.lock");
  if (!lock) {
    Logf(kProgram, lock.error().message());
    return 1;
  }
  if (!lock->has_value()) {
    Logf(kProgram, "another daemon holds " + data_dir_ + "; leaving");
    return 0;
  }
  (void)MkdirAll(JoinPath(data_dir_, "logs"), 0700);
  (void)atomicfile::WriteFile(JoinPath(data_dir_, "daemon.pid"), std::to_string(::getpid()), 0644);
  HandleStopSignals([this] { Stop(); });
  if (auto r = LoadConfig(); !r) Logf(kProgram, "saving config.json failed: " + r.error().message());
  LoadTasks();
  BuildTable();
  StartAria2();
  if (aria2_error_.empty()) ResumeUnfinished();

  platform::http::ServeMux mux;
  (void)mux.Handle("/rpc", [this](platform::http::Request& req, platform::http::ResponseWriter& w) {
    ServeRpc(req, w, token_, table_, [this](const std::shared_ptr<Peer>& p) { hub_.Subscribe(p); });
  });
  platform::http::ServerOptions so;
  so.host = addr_.host;
  so.port = addr_.port;
  so.handler = mux;
  so.handlers_wait = true;
  so.read_body_timeout = std::chrono::milliseconds(0);
  so.idle_timeout = std::chrono::hours(24 * 365);
  platform::http::Server server(so);
  if (auto r = server.Start(); !r) {
    Logf(kProgram, r.error().message());
    aria2_[0].Stop(std::chrono::seconds(2));
    return 1;
  }
  Logf(kProgram, Sprintf("serving on %s:%d", addr_.host, addr_.port));
  PollLoop();
  Logf(kProgram, "stopping");
  {
    std::lock_guard ops(ops_);
    // aria2c takes a few seconds to wind down: both at once.
    std::thread second([this] { aria2_[1].Stop(std::chrono::seconds(5)); });
    aria2_[0].Stop(std::chrono::seconds(5));
    second.join();
    std::lock_guard l(mu_);
    SaveTasksLocked();
    relays_.clear();
  }
  hub_.CloseAll();
  (void)server.Shutdown(std::chrono::seconds(2));
  return 0;
}

}  // namespace

int RunDaemon() {
  // Never freed: request threads may still be finishing when it returns.
  ExitNow((new Daemon())->Run());
}

}  // namespace deck::dlengine::engine

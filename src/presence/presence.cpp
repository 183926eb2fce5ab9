#include "presence/presence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <climits>

#include <openssl/rand.h>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace deck::presence {

namespace {

constexpr int64_t kMaxRecordBytes = 65536;

std::string fileFor(std::string_view dir, std::string_view product) {
  return JoinPath(dir, std::string(product) + ".json");
}

std::string timeText(const Time& t) { return FormatRFC3339Nano(t); }

// A trimmed, non-blank device_id content, or nothing.
std::optional<std::string> readDeviceID(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return std::nullopt;
  std::string id(TrimSpace(*data));
  if (id.empty()) return std::nullopt;
  return id;
}

// Writes the id to a temporary file and links it to path, which fails when
// path exists, as an exclusive create does; a reader never finds the file
// created but still blank.
Result<void> linkNewID(const std::string& dir, const std::string& path, const std::string& id) {
  std::string tmpl = JoinPath(dir, ".device_id-XXXXXX");
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(ErrnoError("presence: create " + tmpl, errno));
  struct Cleanup {
    std::string p;
    ~Cleanup() { ::unlink(p.c_str()); }
  } cleanup{tmpl};
  const std::string line = id + "\n";
  bool ok = ::fchmod(fd, 0644) == 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
            ::fsync(fd) == 0;
  int werr = errno;
  if (::close(fd) != 0 && ok) return Fail(ErrnoError("presence: close " + tmpl, errno));
  if (!ok) return Fail(ErrnoError("presence: write " + tmpl, werr));
  if (::link(tmpl.c_str(), path.c_str()) != 0) return Fail(ErrnoError("presence: create " + path, errno));
  return {};
}

}  // namespace

std::string Root() {
  auto home = HomeDir();
  if (!home || home->empty()) return "";
  return JoinPath(*home, ".kavra");
}

std::string Dir() {
  std::string root = Root();
  return root.empty() ? "" : JoinPath(root, "presence");
}

Result<std::string> DeviceID(std::string_view dir_in) {
  if (dir_in.empty()) return Fail("presence: no home directory");
  const std::string dir(dir_in);
  const std::string path = JoinPath(dir, "device_id");
  if (auto id = readDeviceID(path)) return *id;
  if (auto made = MkdirAll(dir, 0755); !made) return Fail(made.error());
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail("presence: random source failed");
  const std::string id = HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  auto created = linkNewID(dir, path, id);
  if (created) return id;
  // Someone else is creating it: take theirs once it can be read.
  for (int i = 0; i < 100; ++i) {
    if (auto other = readDeviceID(path)) return *other;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return Fail(created.error());
}

bool validProduct(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

void to_json(nlohmann::ordered_json& j, const MCPEndpoint& m) {
  j = nlohmann::ordered_json::object();
  j["cmd"] = m.Cmd;
  if (!m.Args.empty()) j["args"] = m.Args;
}

void to_json(nlohmann::ordered_json& j, const Endpoints& e) {
  j = nlohmann::ordered_json::object();
  if (!e.REST.empty()) j["rest"] = e.REST;
  if (e.MCP) j["mcp"] = *e.MCP;
}

void to_json(nlohmann::ordered_json& j, const Requirement& r) {
  j = nlohmann::ordered_json{{"cap", r.Cap}, {"optional", r.Optional}};
}

void to_json(nlohmann::ordered_json& j, const Resources& r) {
  j = nlohmann::ordered_json::object();
  if (r.CPU != 0) j["cpu"] = r.CPU;
  if (r.Mem != 0) j["mem"] = r.Mem;
  if (!r.GPU.empty()) j["gpu"] = r.GPU;
}

void to_json(nlohmann::ordered_json& j, const Record& r) {
  j = nlohmann::ordered_json::object();
  j["schema"] = r.Schema;
  j["product"] = r.Product;
  if (!r.Version.empty()) j["version"] = r.Version;
  j["pid"] = r.PID;
  j["device_id"] = r.DeviceID;
  j["startedAt"] = timeText(r.StartedAt);
  j["heartbeatAt"] = timeText(r.HeartbeatAt);
  j["endpoints"] = r.Endpoints;
  j["provides"] = r.Provides;
  if (!r.Requires.empty()) j["requires"] = r.Requires;
  j["resources"] = r.Resources;
  if (!r.Deeplink.empty()) j["deeplink"] = r.Deeplink;
  if (!r.DataDir.empty()) j["dataDir"] = r.DataDir;
}

namespace {

using J = nlohmann::ordered_json;

Error kindError(std::string_view key) { return Errorf("presence: %s has the wrong type", key); }

Result<void> getString(const J& obj, std::string_view key, std::string& out) {
  const J* v = json::MemberValue(obj, key);
  if (!v) return {};
  if (!v->is_string()) return Fail(kindError(key));
  out = v->get<std::string>();
  return {};
}

Result<void> getStrings(const J& obj, std::string_view key, std::vector<std::string>& out) {
  const J* v = json::MemberValue(obj, key);
  if (!v) return {};
  if (!v->is_array()) return Fail(kindError(key));
  for (const auto& s : *v) {
    if (!s.is_string()) return Fail(kindError(key));
    out.push_back(s.get<std::string>());
  }
  return {};
}

Result<void> getNumber(const J& obj, std::string_view key, double& out) {
  const J* v = json::MemberValue(obj, key);
  if (!v) return {};
  if (!v->is_number()) return Fail(kindError(key));
  out = v->get<double>();
  return {};
}

Result<void> getTime(const J& obj, std::string_view key, Time& out) {
  std::string text;
  if (auto r = getString(obj, key, text); !r) return r;
  if (text.empty() && !json::MemberValue(obj, key)) return {};
  auto t = ParseRFC3339(text);
  if (!t) return Fail(kindError(key));
  out = *t;
  return {};
}

Result<Endpoints> endpointsFromJSON(const J& obj) {
  Endpoints e;
  if (!obj.is_object()) return Fail(kindError("endpoints"));
  if (auto r = getString(obj, "rest", e.REST); !r) return Fail(r.error());
  if (const J* mcp = json::MemberValue(obj, "mcp")) {
    if (!mcp->is_object()) return Fail(kindError("mcp"));
    MCPEndpoint m;
    if (auto r = getString(*mcp, "cmd", m.Cmd); !r) return Fail(r.error());
    if (auto r = getStrings(*mcp, "args", m.Args); !r) return Fail(r.error());
    e.MCP = std::move(m);
  }
  return e;
}

}  // namespace

Result<Record> recordFromJSON(const J& j) {
  if (!j.is_object()) return Fail("presence: record is not an object");
  Record r;
  if (const J* v = json::MemberValue(j, "schema")) {
    if (!v->is_number_integer()) return Fail(kindError("schema"));
    r.Schema = v->get<int64_t>();
  }
  if (const J* v = json::MemberValue(j, "pid")) {
    if (!v->is_number_integer()) return Fail(kindError("pid"));
    r.PID = v->get<int64_t>();
  }
  for (auto [key, field] : {std::pair{"product", &r.Product}, {"version", &r.Version}, {"device_id", &r.DeviceID},
                            {"deeplink", &r.Deeplink}, {"dataDir", &r.DataDir}}) {
    if (auto res = getString(j, key, *field); !res) return Fail(res.error());
  }
  if (auto res = getTime(j, "startedAt", r.StartedAt); !res) return Fail(res.error());
  if (auto res = getTime(j, "heartbeatAt", r.HeartbeatAt); !res) return Fail(res.error());
  if (const J* v = json::MemberValue(j, "endpoints")) {
    auto e = endpointsFromJSON(*v);
    if (!e) return Fail(e.error());
    r.Endpoints = std::move(*e);
  }
  if (auto res = getStrings(j, "provides", r.Provides); !res) return Fail(res.error());
  if (const J* v = json::MemberValue(j, "requires")) {
    if (!v->is_array()) return Fail(kindError("requires"));
    for (const auto& item : *v) {
      if (!item.is_object()) return Fail(kindError("requires"));
      Requirement req;
      if (auto res = getString(item, "cap", req.Cap); !res) return Fail(res.error());
      if (const J* opt = json::MemberValue(item, "optional")) {
        if (!opt->is_boolean()) return Fail(kindError("optional"));
        req.Optional = opt->get<bool>();
      }
      r.Requires.push_back(std::move(req));
    }
  }
  if (const J* v = json::MemberValue(j, "resources")) {
    if (!v->is_object()) return Fail(kindError("resources"));
    if (auto res = getNumber(*v, "cpu", r.Resources.CPU); !res) return Fail(res.error());
    if (auto res = getNumber(*v, "mem", r.Resources.Mem); !res) return Fail(res.error());
    if (auto res = getString(*v, "gpu", r.Resources.GPU); !res) return Fail(res.error());
  }
  return r;
}

bool PIDAlive(int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

Result<void> Write(std::string_view dir, Record rec) {
  if (!validProduct(rec.Product)) return Fail("presence: invalid product id " + rec.Product);
  if (auto made = MkdirAll(dir, 0755); !made) return Fail(made.error());
  rec.Schema = 1;
  nlohmann::ordered_json j = rec;
  return atomicfile::WriteFile(fileFor(dir, rec.Product), json::Marshal(j), 0644);
}

Result<void> Remove(std::string_view dir, std::string_view product) {
  if (!validProduct(product)) return {};
  const std::string path = fileFor(dir, product);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError("presence: remove " + path, errno));
  return {};
}

std::vector<Entry> ReadAll(std::string_view dir, const Time& now, const PIDTest& test) {
  std::vector<Entry> out;
  auto entries = ListDir(dir);
  if (!entries) return out;
  const PIDTest alive = test ? test : PIDTest(PIDAlive);
  for (const auto& e : *entries) {
    if (e.is_dir || !HasSuffix(e.name, ".json")) continue;
    const std::string path = JoinPath(dir, e.name);
    auto info = Stat(path);
    if (!info || !info->IsRegular() || info->size > kMaxRecordBytes) continue;
    auto data = ReadFile(path);
    if (!data || static_cast<int64_t>(data->size()) > kMaxRecordBytes) continue;
    auto doc = json::Unmarshal(*data);
    if (!doc) continue;
    auto rec = recordFromJSON(*doc);
    if (!rec || rec->Schema != 1) continue;
    const std::string_view stem = TrimSuffix(e.name, ".json");
    if (stem != rec->Product || !validProduct(rec->Product)) continue;
    Entry entry{std::move(*rec), false};
    entry.Alive = IsLive(now, alive, entry.record);
    out.push_back(std::move(entry));
  }
  return out;
}

bool IsLive(const Time& now, const PIDTest& test, const Record& rec) {
  if (rec.HeartbeatAt.IsZero()) return false;
  if (now.Sub(rec.HeartbeatAt) > std::chrono::nanoseconds(kLiveWindow)) return false;
  if (rec.PID <= 0 || !test) return true;
  return test(rec.PID);
}

Publisher::Publisher(std::string dir, Record rec, Refresh refresh, std::chrono::milliseconds interval)
    : dir_(std::move(dir)), refresh_(std::move(refresh)), interval_(interval), rec_(std::move(rec)) {}

Publisher::~Publisher() { Stop(); }

Result<void> Publisher::Start() {
  {
    std::lock_guard lock(mu_);
    if (running_) return {};
    if (rec_.StartedAt.IsZero()) rec_.StartedAt = Now();
    if (rec_.PID == 0) rec_.PID = ::getpid();
    running_ = true;
    {
      std::lock_guard stop_lock(stopMu_);
      stopRequested_ = false;
    }
    // Its first tick comes one interval from now, after the beat below.
    task_ = std::thread([this] { loop(); });
  }
  return beat();
}

void Publisher::Stop() {
  std::thread task;
  std::string product;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
    task = std::move(task_);
    product = rec_.Product;
  }
  {
    std::lock_guard stop_lock(stopMu_);
    stopRequested_ = true;
  }
  stopCv_.notify_all();
  // A beat in progress finishes before the file goes, so nothing writes it again.
  if (task.joinable()) task.join();
  // Also after a Start beat that was still writing on another thread.
  std::lock_guard write_lock(writeMu_);
  (void)Remove(dir_, product);
}

Record Publisher::Current() const {
  std::lock_guard lock(mu_);
  return rec_;
}

Result<void> Publisher::beat() {
  std::lock_guard write_lock(writeMu_);
  Record copy;
  {
    std::lock_guard lock(mu_);
    if (!running_) return {};
    if (refresh_) refresh_(rec_);
    rec_.HeartbeatAt = Now();
    copy = rec_;
  }
  return Write(dir_, std::move(copy));
}

void Publisher::loop() {
  std::unique_lock lock(stopMu_);
  while (!stopCv_.wait_for(lock, interval_, [this] { return stopRequested_; })) {
    lock.unlock();
    (void)beat();
    lock.lock();
  }
}

std::unique_ptr<Publisher> NewPublisher(std::string dir, Record rec, Publisher::Refresh refresh) {
  return std::make_unique<Publisher>(std::move(dir), std::move(rec), std::move(refresh));
}

}  // namespace deck::presence

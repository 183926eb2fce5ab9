// The team's front door (the program's own door server and proxy) in front
// of an engine address, the load target of run.sh. One member key is known,
// the gate is open and the per-key rate and concurrency caps are lifted, so
// a load run measures the door's routing, key checks and streaming proxy,
// not its refusals. Prints "listening on 127.0.0.1:PORT" once it accepts and
// serves until SIGINT/SIGTERM; on the way out it prints how many forwarded
// calls it reported as a key's use.
//   bench_door_server --engine http://127.0.0.1:PORT [--key sk-bench] [--port 0]
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/context.h"
#include "team/door/door.h"

namespace door = deck::team::door;
namespace teamapi = deck::teamapi;

namespace {

class benchBackend final : public teamapi::DoorBackend {
 public:
  benchBackend(std::string engine, std::string key) : engine_(std::move(engine)), key_(std::move(key)) {}

  std::string EngineURL() const override { return engine_; }
  deck::Result<teamapi::DeviceEnrollResult> EnrollDevice(const deck::Context&, const teamapi::DeviceEnrollRequest&) override {
    return deck::Fail(deck::Error("not in the bench"));
  }
  std::pair<bool, std::string> Gate() const override { return {false, ""}; }
  deck::Result<void> HeartbeatDevice(const deck::Context&, const teamapi::DeviceHeartbeatRequest&) override {
    return deck::Fail(deck::Error("not in the bench"));
  }
  deck::Result<teamapi::JoinResult> Join(const deck::Context&, const teamapi::JoinRequest&) override {
    return deck::Fail(deck::Error("not in the bench"));
  }
  deck::Result<teamapi::PublicInfo> LinkInfo(std::string_view) override { return deck::Fail(teamapi::ErrLinkNotFound()); }
  std::optional<int64_t> LookupKey(std::string_view key) const override {
    if (key == key_) return 1;
    return std::nullopt;
  }
  teamapi::PublicInfo PublicInfo() const override {
    teamapi::PublicInfo info;
    info.TeamName = "压测队";
    info.Message = "bench";
    info.Online = true;
    info.Models = {"m"};
    return info;
  }
  void Touch(int64_t, const deck::Time&) override { touched.fetch_add(1, std::memory_order_relaxed); }

  std::atomic<int64_t> touched{0};

 private:
  std::string engine_, key_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string engine, key = "sk-bench", port = "0";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--engine") == 0) engine = argv[i + 1];
    if (std::strcmp(argv[i], "--key") == 0) key = argv[i + 1];
    if (std::strcmp(argv[i], "--port") == 0) port = argv[i + 1];
  }
  if (engine.empty()) {
    std::fprintf(stderr, "usage: bench_door_server --engine http://127.0.0.1:PORT [--key KEY] [--port N]\n");
    return 2;
  }
  // Block the stop signals before any thread starts so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto backend = std::make_shared<benchBackend>(engine, key);
  door::Options o;
  o.Addr = "127.0.0.1:" + port;
  o.Backend = backend;
  o.Limits.RPMPerKey = 1'000'000'000;
  o.Limits.ConcurrencyPerKey = 1'000'000;
  auto srv = door::Server::New(std::move(o));
  if (!srv) {
    std::fprintf(stderr, "%s\n", srv.error().what());
    return 1;
  }
  if (auto r = (*srv)->Start(); !r) {
    std::fprintf(stderr, "%s\n", r.error().what());
    return 1;
  }
  std::printf("listening on %s\n", (*srv)->Addr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (void)(*srv)->Shutdown(deck::Context().WithTimeout(std::chrono::seconds(2)));
  std::printf("uses reported %lld\n", static_cast<long long>(backend->touched.load()));
  return 0;
}

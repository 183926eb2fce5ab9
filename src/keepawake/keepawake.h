// Keep-awake holds: callers hold named reasons; while at least one is held
// the Keeper asks the platform to keep the machine from sleeping (not the
// display), renews the request every 30 seconds, and withdraws it as soon as
// the last reason goes or the Keeper is closed. Platform requests are made
// only from the Keeper's own loop thread; callers never wait for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace deck::keepawake {

struct Status {
  bool Supported = false;
  bool Active = false;
  std::vector<std::string> Reasons;  // ascending, never null in JSON
  std::string Error;                 // omitted from JSON when empty
};
// {"supported", "active", "reasons", "error"?}
nlohmann::ordered_json ToJSON(const Status& s);

class Keeper;
using Option = std::function<void(Keeper&)>;
using SetFn = std::function<Result<void>(bool on)>;

// The platform request; tests give a fake.
Option WithSet(SetFn set, bool supported = true);
// The renewal period (30 seconds unless changed).
Option WithReassert(std::chrono::milliseconds period);

class Keeper {
 public:
  // The platform's request (a logind inhibitor on Linux) unless an option
  // replaces it; the loop runs from here until Close.
  static std::unique_ptr<Keeper> New(std::vector<Option> opts = {});
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  void Acquire(std::string_view reason);
  void Release(std::string_view reason);
  void ReleaseAll();
  deck::keepawake::Status Status();
  // Withdraws the request and waits for the loop to end. A second call returns at once.
  void Close();

 private:
  friend Option WithSet(SetFn, bool);
  friend Option WithReassert(std::chrono::milliseconds);
  Keeper() = default;
  void poke();
  bool want();
  void apply(bool on);
  void loop();

  SetFn set_;
  bool supported_ = false;
  std::chrono::milliseconds reassert_{30000};
  // The logind lock's description names the reasons held when it was taken.
  std::shared_ptr<void> platform_;

  std::mutex mu_;
  std::map<std::string, int, std::less<>> counts_;
  bool applied_ = false;
  std::string lastErr_;
  bool closed_ = false;

  std::mutex sigMu_;
  std::condition_variable sigCv_;
  bool wake_ = false;  // the queue of one
  bool stop_ = false;
  std::thread loop_;
};

}  // namespace deck::keepawake

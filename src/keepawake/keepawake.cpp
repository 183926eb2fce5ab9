#include "keepawake/keepawake.h"

#include <nlohmann/json.hpp>

#include "platform/power/power.h"

namespace deck::keepawake {

nlohmann::ordered_json ToJSON(const Status& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["supported"] = s.Supported;
  j["active"] = s.Active;
  j["reasons"] = nlohmann::ordered_json::array();
  for (const auto& r : s.Reasons) j["reasons"].push_back(r);
  if (!s.Error.empty()) j["error"] = s.Error;
  return j;
}

Option WithSet(SetFn set, bool supported) {
  return [set = std::move(set), supported](Keeper& k) {
    k.set_ = set;
    k.supported_ = supported;
  };
}

Option WithReassert(std::chrono::milliseconds period) {
  return [period](Keeper& k) { k.reassert_ = period; };
}

std::unique_ptr<Keeper> Keeper::New(std::vector<Option> opts) {
  std::unique_ptr<Keeper> k(new Keeper());
  for (auto& o : opts) o(*k);
  if (!k->set_) {
    std::shared_ptr<platform::power::Inhibitor> inh = platform::power::Inhibitor::New();
    k->supported_ = inh->Supported();
    Keeper* self = k.get();
    k->set_ = [inh, self](bool on) {
      std::string why;
      for (const auto& r : self->Status().Reasons) why += (why.empty() ? "" : ", ") + r;
      return inh->Set(on, "keeping the machine awake: " + why);
    };
    k->platform_ = inh;
  }
  k->loop_ = std::thread([self = k.get()] { self->loop(); });
  return k;
}

Keeper::~Keeper() { Close(); }

void Keeper::Acquire(std::string_view reason) {
  if (reason.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    auto it = counts_.find(reason);
    if (it == counts_.end()) {
      counts_.emplace(std::string(reason), 1);
    } else {
      ++it->second;
    }
  }
  poke();
}

void Keeper::Release(std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    auto it = counts_.find(reason);
    if (it != counts_.end()) {
      if (it->second <= 1) {
        counts_.erase(it);
      } else {
        --it->second;
      }
    }
  }
  poke();
}

void Keeper::ReleaseAll() {
  {
    std::lock_guard lock(mu_);
    counts_.clear();
  }
  poke();
}

Status Keeper::Status() {
  std::lock_guard lock(mu_);
  deck::keepawake::Status s;
  s.Supported = supported_;
  s.Active = supported_ && applied_;
  for (const auto& [r, n] : counts_) s.Reasons.push_back(r);  // the map is in byte order
  s.Error = lastErr_;
  return s;
}

void Keeper::Close() {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      counts_.clear();
      first = true;
    }
  }
  if (first) {
    {
      std::lock_guard lock(sigMu_);
      stop_ = true;
    }
    sigCv_.notify_all();
    if (loop_.joinable()) loop_.join();
  }
}

void Keeper::poke() {
  {
    std::lock_guard lock(sigMu_);
    wake_ = true;  // a signal already pending absorbs this one
  }
  sigCv_.notify_all();
}

bool Keeper::want() {
  std::lock_guard lock(mu_);
  return !counts_.empty();
}

void Keeper::apply(bool on) {
  Result<void> r = set_ ? set_(on) : Result<void>{};
  std::lock_guard lock(mu_);
  if (!r) {
    lastErr_ = r.error().message();
    applied_ = false;
  } else {
    lastErr_.clear();
    applied_ = on;
  }
}

void Keeper::loop() {
  // A std::thread is one operating-system thread for its whole life, so
  // every platform request already comes from the same thread.
  auto next_tick = std::chrono::steady_clock::now() + reassert_;
  for (;;) {
    bool woken = false;
    {
      std::unique_lock lock(sigMu_);
      sigCv_.wait_until(lock, next_tick, [&] { return stop_ || wake_; });
      if (stop_) break;
      woken = wake_;
      wake_ = false;
    }
    if (woken) {
      apply(want());
      continue;
    }
    if (std::chrono::steady_clock::now() >= next_tick) {
      next_tick = std::chrono::steady_clock::now() + reassert_;
      if (want()) apply(true);
    }
  }
  apply(false);
}

}  // namespace deck::keepawake

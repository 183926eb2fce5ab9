// Probes of the sibling programs' local services, for programs that write no
// presence record: the Recallo daemon at the port in its port file, Brenn's
// status and Orvek's health on loopback, and a local model server through a
// test the caller gives. Each probe has 800 ms; they run at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "presence/presence.h"

namespace deck::presence {

struct Probe {
  std::string Product{};  // "recallo", "brenn", "orvek" or "local-models"
  bool Found = false;
  std::string Version{};
  presence::Endpoints Endpoints{};
  std::string DataDir{};
  std::string Detail{};
};

// (found, detail) of a local model server within the context.
using LocalModelProbe = std::function<std::pair<bool, std::string>(const Context&)>;

inline constexpr std::chrono::milliseconds kProbeTimeout{800};
inline constexpr std::size_t kProbeBodyLimit = 256 * 1024;
// The fixed addresses; KAVRA_BRENN_URL and KAVRA_ORVEK_URL replace them.
inline constexpr std::string_view kBrennURL = "http://127.0.0.1:7423";
inline constexpr std::string_view kOrvekURL = "http://127.0.0.1:3000";
std::string BrennURL();
std::string OrvekURL();

// Recallo, Brenn, Orvek, then the local models when a test is given. Never
// fails: a probe that errs or runs out of time is not found.
std::vector<Probe> RunProbes(const Context& ctx, std::string_view home, const LocalModelProbe& localModels = {});

// Exposed for tests.
Probe probeRecallo(const Context& ctx, std::string_view home);
Probe probeBrenn(const Context& ctx);
Probe probeOrvek(const Context& ctx);

}  // namespace deck::presence

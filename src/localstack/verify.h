// The self-test of an imported model: one tiny chat request straight to the
// engine's OpenAI-compatible endpoint on loopback, its outcome sorted into a
// few classes the page explains. One test at a time: a new one stops the one
// before.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "platform/http/client.h"

namespace deck::localstack {

struct VerifyResult {
  bool OK = false;
  std::string Class;
  std::string Reply;
  int64_t LatencyMs = 0;
  std::string Detail;
};
void to_json(nlohmann::ordered_json& j, const VerifyResult& r);

// http(s) to localhost (any case), 127.0.0.0/8 or ::1, with or without a port.
bool isLoopback(std::string_view url);
// The request body, keys sorted.
std::string verifyBody(std::string_view tag);
// Never fails: every failure is a class. A null transport gets the loopback
// client (3 s to connect, 150 s in all, never a proxy).
VerifyResult Verify(const Context& ctx, std::string_view base_url, std::string_view tag,
                    std::shared_ptr<platform::http::Transport> transport = nullptr);

// A test's context and the function to call when it ends.
struct VerifyRun {
  std::shared_ptr<void> scope;  // keeps the context's cancel source alive
  Context ctx;
  std::function<void()> done;
};
// Stops the test that runs, if any, and starts the slot's next generation.
VerifyRun beginVerify(const Context& parent);
// Stops the running test; nothing when none runs.
void cancelVerify();

}  // namespace deck::localstack

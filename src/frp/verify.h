// Whether the service behind the tunnel can really be reached from outside:
// one request to the public address, made from this machine the way a member
// or an outside client makes it, and the answer explained with its likely
// cause.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace deck::frp {

struct Status;

struct VerifyResult {
  bool ProcessRunning = false;
  bool Connected = false;
  bool DoorRunning = false;
  std::string Purpose;
  bool LocalReady = false;
  bool Reachable = false;
  int StatusCode = 0;
  int64_t LatencyMS = 0;
  std::string PublicURL;
  bool Plaintext = false;
  std::string Message;
  std::string Hint;
};
void to_json(nlohmann::ordered_json& j, const VerifyResult& r);
void from_json(const nlohmann::ordered_json& j, VerifyResult& r);
std::string VerifyResultTsDeclaration();

// What one probe gave.
struct probeOutcome {
  int status = 0;
  int64_t latencyMS = 0;
  bool marker = false;  // the front door's own header came with the answer
  std::optional<Error> err;
};

// The verdict of a probe that did not prove reachability while the tunnel
// runs, is connected and the local service is ready.
std::pair<std::string, std::string> classifyProbe(std::string_view purpose, int status, bool marker,
                                                  const std::optional<Error>& err, const Status& st);
// A time-out of the network or of the request.
bool isTimeout(const Error& err);

}  // namespace deck::frp

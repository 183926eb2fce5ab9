// The daemon's aria2: `aria2c --enable-rpc` as a child of its own on a free
// loopback port with a random secret, driven over its JSON-RPC WebSocket.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "dlengine/engine/rpc.h"
#include "platform/process/process.h"

namespace deck::dlengine::engine {

// Said wherever a download needs aria2 and it is not there.
inline constexpr const char* kAria2Missing =
    "aria2c was not found on PATH: install the Debian package \"aria2\" (apt-get install aria2)";

class Aria2 {
 public:
  struct Options {
    std::string data_dir;  // holds the session and configuration files
    std::string name = "aria2";  // their base name
    std::string log_file;
    std::vector<std::string> extra_args;  // global options ("--all-proxy=...")
  };

  // Found on PATH?
  static bool Installed();
  Result<void> Start(const Options& opts, std::function<void(const std::string& method, const Json& params)> on_event);
  // aria2's own method with the secret in front of params.
  Result<Json> Call(const std::string& method, Json params = Json::array(),
                    std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Whether aria2 has no download in its active list (a pause asked for is done
  // once its download has left it); an error when aria2 does not answer.
  Result<bool> NoneActive(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // True while the child runs and its connection is up.
  bool Alive();
  // Asks aria2 to save its control files and session and stop; kills it after the grace.
  void Stop(std::chrono::milliseconds grace);

 private:
  std::mutex mu_;
  std::unique_ptr<platform::process::Child> child_;
  std::shared_ptr<Peer> peer_;
  std::string secret_;
};

}  // namespace deck::dlengine::engine

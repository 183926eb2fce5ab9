// Starting the memory server and where its output goes. The server runs in
// a process group of its own with a death signal armed before its first
// instruction, so it cannot outlive the desktop program; it gets a minimal
// environment; its standard output and error pass through a writer that
// masks the API key and the synthesis token, whole lines at a time.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace deck::recallo::sidecar {

// Where output goes: every piece written whole, its errors ignored by callers.
using Writer = std::function<void(std::string_view)>;

struct LaunchSpec {
  std::string Exe;
  std::vector<std::string> Args;
  std::vector<std::string> Env;  // the whole environment, "NAME=value" each
  std::string Dir;
  Writer Out;  // standard output and standard error, in the order written
};

// A started server.
class Process {
 public:
  virtual ~Process() = default;
  // Ends the server and everything in its group; one already gone is no error.
  virtual Result<void> Kill() = 0;
  virtual int Pid() const = 0;
  // Waits for the end once; every caller gets the same result.
  virtual Result<void> Wait() = 0;
};

using Launcher = std::function<Result<std::shared_ptr<Process>>(const LaunchSpec&)>;

// The launcher of the real server.
Result<std::shared_ptr<Process>> defaultLaunch(const LaunchSpec& spec);

// The 17 names passed on from the desktop process, compared in upper case.
const std::vector<std::string_view>& envAllowList();

// The allow-listed parent entries as they stand, "RUST_LOG=info", the
// additions in name order, then the extra entries.
std::vector<std::string> buildEnv(const std::vector<std::string>& parent,
                                  const std::map<std::string, std::string>& additions,
                                  const std::vector<std::string>& extra);

// The redacting writer: masks each secret of 8 bytes or more as "***" in
// whole lines however they were split; a line without a line feed is let out
// past 64 KiB, keeping the longest secret less one byte back.
class redactor {
 public:
  redactor(Writer target, std::vector<std::string> secrets);
  ~redactor() = default;
  // Reports every byte as written.
  size_t Write(std::string_view data);
  void Flush();
  Result<void> Close();
  std::string String(std::string_view text) const;

  size_t pendingForTest() const;

 private:
  void emit(std::string_view piece);

  mutable std::mutex mu_;
  Writer target_;
  std::vector<std::string> secrets_;
  size_t longest_ = 0;
  std::string pending_;
};

std::shared_ptr<redactor> newRedactor(Writer target, std::vector<std::string> secrets);

inline constexpr size_t kRedactorLineLimit = 65536;

}  // namespace deck::recallo::sidecar

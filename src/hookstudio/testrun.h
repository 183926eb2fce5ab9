// The hook test bench: runs one handler on this machine the way the agent
// would (a command through its shell or directly, an HTTP hook as one POST)
// on a sample or a given payload, and explains what came back. Nothing runs
// unless the request says the user confirmed it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "hookstudio/explain.h"
#include "hookstudio/model.h"
#include "platform/http/client.h"

namespace deck::hookstudio {

struct TestRequest {
  std::string Scope;
  std::string PluginID;
  std::string File;
  std::string Event;
  int MatcherIndex = 0;
  int HandlerIndex = 0;
  std::optional<hookstudio::Handler> Handler;
  std::string Matcher;
  std::string Payload;
  std::string ProjectDir;
  bool Confirmed = false;
  bool SampleOnly = false;
};
TestRequest TestRequestFromJson(const Json& j);

struct TestResult {
  bool Success = false;
  std::string Code;
  std::string Message;
  std::string Fix;
  std::map<std::string, std::string> Params;
  std::string Payload;
  bool Ran = false;
  bool Runnable = false;
  std::string Kind;
  std::string Runner;
  std::string Display;
  std::string WorkDir;
  int ExitCode = 0;
  int HTTPStatus = 0;
  std::string Stdout;
  std::string Stderr;
  bool StdoutTruncated = false;
  bool StderrTruncated = false;
  int64_t DurationMs = 0;
  bool TimedOut = false;
  double TimeoutSec = 0;
  std::string EnvFile;
  std::vector<hookstudio::Explain> Explain;
  std::string Outcome;
};
Json ToJson(const TestResult& r);

inline constexpr size_t kTestOutputCap = 65536;
inline constexpr size_t kEnvFileCap = 16384;

// An output sink with a byte limit: keeps what fits, notes what did not, and
// always takes the whole chunk so the writer never stalls on it.
struct capBuf {
  size_t max = kTestOutputCap;
  std::string data;
  bool truncated = false;
  size_t Write(std::string_view chunk);
};

struct FoundHandler {
  hookstudio::Handler handler;
  std::string matcher;
  HookSet set;
};
std::optional<FoundHandler> findHandler(const Snapshot& snap, std::string_view scope, std::string_view pluginId,
                                        std::string_view file, std::string_view event, int matcherIndex,
                                        int handlerIndex);

// Words joined by blanks, each quoted when empty or holding a blank or quote.
std::string quoteDisplay(const std::vector<std::string>& words);

// The HTTP client of one run, given the run's time-out; tests hand in their own.
using HTTPClientFactory = std::function<platform::http::Client(std::chrono::milliseconds timeout)>;

}  // namespace deck::hookstudio

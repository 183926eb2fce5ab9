// How much of each model request a coding tool sends goes to tool
// definitions (above all those of MCP servers), the system prompt and the
// conversation, with short advice on what to trim. The gateway hands every
// request body to a Collector, which measures at most one body per tool per
// second without keeping it and remembers the last measurements per tool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/time.h"

namespace deck::contextdiet {

struct ServerStat {
  int Tools = 0;
  int64_t Bytes = 0;
};

// The sizes of one request body, in bytes of its JSON text.
struct Sample {
  Time At;
  int64_t TotalBytes = 0;
  int64_t ToolsBytes = 0;
  int ToolCount = 0;
  int DeferredCount = 0;
  int64_t SystemBytes = 0;
  int64_t MessagesBytes = 0;
  std::map<std::string, ServerStat> Servers;  // "" groups the tools of no MCP server

  // Named servers by size, largest first; the unnamed group last.
  std::vector<std::string> ServerNames() const;
};

struct ServerReport {
  std::string Name;
  int AvgTools = 0;
  int64_t AvgTokens = 0;
  double Share = 0;
};

struct Advice {
  std::string Kind;
  std::string Server;
  std::string Text;
  std::string TextEn;  // the same advice in English
};

struct ToolReport {
  std::string Tool;
  int Samples = 0;
  Time LastAt;
  int64_t AvgTotalTokens = 0;
  int64_t AvgToolsTokens = 0;
  int64_t AvgSystemTokens = 0;
  int64_t AvgMessagesTokens = 0;
  double ToolsShare = 0;
  double SystemShare = 0;
  double MessagesShare = 0;
  int AvgToolCount = 0;
  double DeferredShare = 0;
  std::vector<ServerReport> Servers;
  std::vector<Advice> advice;
};

struct Report {
  Time GeneratedAt{};
  std::vector<ToolReport> Tools{};
};

nlohmann::ordered_json ToJSON(const Report& r);

// The sample of a request body in any of the OpenAI Chat and Responses,
// Anthropic Messages and Gemini shapes; nothing when it is no model request.
// Sizes are taken from raw spans of the text; no document tree is built.
std::optional<Sample> Analyze(std::string_view body);
// The MCP server of a tool name ("mcp__github__create_issue": "github"), or empty.
std::string ServerOf(std::string_view name);
ToolReport summarize(std::string tool, const std::vector<Sample>& samples);
std::vector<Advice> advise(const ToolReport& r);
// 999 -> "999", 15400 -> "15.4k".
std::string fmtK(int64_t n);

class Collector {
 public:
  // Bodies of one tool closer together than min_gap are ignored; keep > 0.
  Collector(std::chrono::nanoseconds min_gap, size_t keep, std::function<Time()> now = {});

  // On the gateway's request threads; returns at once for a tool sampled
  // within the gap, and analyses outside the lock otherwise.
  void Observe(std::string_view tool, std::string_view body);
  ::deck::contextdiet::Report Report() const;

  const std::chrono::nanoseconds MinGap;
  const size_t Keep;

 private:
  struct ring {
    std::vector<Sample> buf;
    size_t next = 0;
    bool full = false;
  };
  Time now() const { return now_ ? now_() : deck::Now(); }

  mutable std::mutex mu_;
  std::map<std::string, ring, std::less<>> perTool_;
  std::map<std::string, Time, std::less<>> lastAt_;
  std::function<Time()> now_;
};

}  // namespace deck::contextdiet

// Whether download sources answer: one small ranged GET per source, all at
// once, each within 6 s.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/http/client.h"

namespace deck::installer {

struct ProbeTarget {
  std::string ID;  // "npm", "node" or "bun"
  std::string URL;
};

struct SourceProbe {
  std::string ID;
  std::string URL;
  bool OK = false;
  int64_t Ms = 0;   // until the status and up to 1 KiB of the body arrived
  std::string Err;  // empty when it answered
};

SourceProbe probeOne(const Context& ctx, const platform::http::Client& client, const std::string& id,
                     const std::string& url);
// In the order of the targets; an absent client is a new default one.
std::vector<SourceProbe> ProbeSources(const Context& ctx, std::optional<platform::http::Client> client,
                                      const std::vector<ProbeTarget>& targets);

}  // namespace deck::installer

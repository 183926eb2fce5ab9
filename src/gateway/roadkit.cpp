#include "gateway/roadkit.h"

#include <algorithm>

#include "gateway/server.h"

namespace deck::gateway {

RequestSlot::RequestSlot(Server& s) : s_(s) { s_.activeReqs().fetch_add(1); }

RequestSlot::~RequestSlot() {
  s_.activeReqs().fetch_sub(1);
  s_.concurrencySem().Release();
}

ResponseHead readResponseHead(platform::http::ClientResponse& resp, size_t limit) {
  ResponseHead out;
  char buf[4096];
  while (out.bytes.size() < limit) {
    auto n = resp.Read(buf, std::min(sizeof buf, limit - out.bytes.size()));
    if (!n) {
      out.ok = false;
      break;
    }
    if (*n == 0) break;
    out.bytes.append(buf, *n);
  }
  return out;
}

}  // namespace deck::gateway

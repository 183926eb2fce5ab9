// Small pieces every request road uses around one request: holding its
// concurrency slot and its place in the active count, the views of the
// upstream answer and of the client answer the stream translators work on,
// and the bounded head of a rejected answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "translator/pump.h"

namespace deck::gateway {

class Server;

// Counts the request as in progress for the handler's whole run.
class ActiveRequest {
 public:
  explicit ActiveRequest(std::atomic<int32_t>& n) : n_(n) { n_.fetch_add(1); }
  ~ActiveRequest() { n_.fetch_sub(1); }
  ActiveRequest(const ActiveRequest&) = delete;
  ActiveRequest& operator=(const ActiveRequest&) = delete;

 private:
  std::atomic<int32_t>& n_;
};

// Taken once the semaphore gave a slot: counts the request as active and
// gives the slot back on every return.
class RequestSlot {
 public:
  explicit RequestSlot(Server& s);
  ~RequestSlot();
  RequestSlot(const RequestSlot&) = delete;
  RequestSlot& operator=(const RequestSlot&) = delete;

 private:
  Server& s_;
};

// The upstream answer's body as the stream translators read it.
class UpstreamReader final : public translator::UpstreamBody {
 public:
  explicit UpstreamReader(platform::http::ClientResponse& resp) : resp_(resp) {}
  Result<std::optional<std::string>> Next() override { return resp_.ReadChunk(); }
  void Close() override { resp_.Close(); }

 private:
  platform::http::ClientResponse& resp_;
};

// The client's answer as the translators write to it.
class ClientSink final : public translator::ClientWriter {
 public:
  explicit ClientSink(platform::http::ResponseWriter& w) : w_(w) {}
  Result<void> Write(std::string_view data) override { return w_.Write(data); }

 private:
  platform::http::ResponseWriter& w_;
};

struct ResponseHead {
  std::string bytes;
  bool ok = true;  // false when a read failed part-way
};
// At most limit bytes of the answer (fewer when it ends or breaks first);
// the body stays open.
ResponseHead readResponseHead(platform::http::ClientResponse& resp, size_t limit);

// The request body under the gateway's cap, or nullopt with the OpenAI-form
// answer written: 413 "request_too_large" past the cap, else 400 with
// unreadableCode as type and code.
std::optional<std::string> readOpenAIBody(platform::http::Request& req, platform::http::ResponseWriter& w,
                                          std::string_view unreadableCode);

}  // namespace deck::gateway

// Small pieces every request road uses around one request: holding its
// concurrency slot and its place in the active count, the one parsed view of
// the request body, the views of the upstream answer and of the client
// answer the stream translators work on, and the bounded head of a rejected
// answer.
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

// What the walls and the forwarding read from a JSON request body, taken
// from one parse of it (a 1 MiB body costs milliseconds per parse).
struct BodyView {
  bool object = false;  // the body is a JSON object
  // The top-level "model": its string, or its raw text when it is not one.
  std::string model;
  bool modelIsString = false;
  bool stream = false;        // "stream": true
  bool includeUsage = false;  // "stream_options": {"include_usage": true}
  bool hasTools = false;      // a non-empty "tools" array
  bool newTurn = false;       // the last of "messages" is the user's
};
BodyView viewBody(std::string_view body);
// The chat body asking a stream for its usage (stream_options.include_usage),
// rewritten only when it streams without asking; view follows.
std::string ensureStreamUsage(std::string body, BodyView& view);

// The request body under the gateway's cap, or nullopt with the OpenAI-form
// answer written: 413 "request_too_large" past the cap, else 400 with
// unreadableCode as type and code.
std::optional<std::string> readOpenAIBody(platform::http::Request& req, platform::http::ResponseWriter& w,
                                          std::string_view unreadableCode);

}  // namespace deck::gateway

// Server-sent events (text/event-stream): an incremental parser for reading
// streams from upstream servers and a writer for answering with one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/http/server.h"

namespace deck::platform::http {

struct SSEEvent {
  std::string event;             // the block's event field; "" when it had none
  std::string data;              // its data lines joined with "\n"
  std::string id;                // the stream's last event ID once this block is read
  bool has_data = false;         // at least one data line (blocks without are dropped by default)
  std::optional<int64_t> retry;  // a valid retry field in this block (milliseconds)
  // Every field line of the block in order, when SSEParserOptions::keep_fields is set.
  std::vector<std::pair<std::string, std::string>> fields;

  // The type a browser reports: the event field, or "message".
  std::string_view Type() const {
    return event.empty() ? std::string_view("message") : std::string_view(event);
  }
};

struct SSEParserOptions {
  // Also deliver blocks with no data line (an "event: ping" alone), which
  // EventSource drops; they arrive with has_data false.
  bool deliver_empty = false;
  // Fill SSEEvent::fields.
  bool keep_fields = false;
};

// Takes a stream in chunks of any size. Lines end in CR, LF or CRLF (a CRLF
// split across chunks counts once); one leading BOM is dropped; a blank line
// ends an event.
class SSEParser {
 public:
  using EventFn = std::function<void(const SSEEvent&)>;
  // The text after ':' of a comment line, one leading space removed
  // (": keep-alive" gives "keep-alive").
  using CommentFn = std::function<void(std::string_view)>;

  explicit SSEParser(EventFn on_event, CommentFn on_comment = nullptr, SSEParserOptions options = {});

  void Feed(std::string_view chunk);
  // The stream ended. An event without its closing blank line is dropped, as
  // EventSource does, unless `dispatch_incomplete` (lenient readers of
  // servers that end the stream right after the last data line).
  void End(bool dispatch_incomplete = false);

  const std::string& last_event_id() const { return last_id_; }
  // The reconnection time from the last valid retry field.
  std::optional<int64_t> retry() const { return retry_; }

 private:
  void FeedLines(std::string_view chunk);
  void Line(std::string_view line);
  void Dispatch();

  EventFn on_event_;
  CommentFn on_comment_;
  SSEParserOptions options_;
  bool bom_done_ = false;
  std::string head_;  // the first bytes, until the BOM question is settled
  bool skip_lf_ = false;
  std::string line_;
  SSEEvent pending_;
  bool any_field_ = false;
  std::string last_id_;
  std::optional<int64_t> retry_;
};

// One event in wire form. Data with line breaks becomes several data lines;
// line breaks in the event name or id are dropped so they cannot end the
// field early. Empty event and id are left out.
std::string FormatSSEEvent(std::string_view event, std::string_view data, std::string_view id = {});
// A comment block (": keep-alive\n\n"), which readers ignore but which keeps
// idle streams and the proxies on their way open.
std::string FormatSSEComment(std::string_view text);

// Answers a request with an event stream; every call sends at once.
class SSEWriter {
 public:
  explicit SSEWriter(ResponseWriter& w) : w_(w) {}

  // Status 200 with Content-Type text/event-stream and Cache-Control no-cache
  // (unless the handler set them), sent at once; the first Send or Comment
  // does the same in one piece with its event.
  Result<void> Start();
  Result<void> Send(std::string_view event, std::string_view data, std::string_view id = {});
  Result<void> Comment(std::string_view text = "keep-alive");
  Result<void> Retry(std::chrono::milliseconds delay);

 private:
  void Begin();
  Result<void> WriteFlush(const std::string& text);

  ResponseWriter& w_;
  bool started_ = false;
};

}  // namespace deck::platform::http

// Two filters between an upstream's answer and the client: the tidy of an
// OpenAI Chat event stream (empty finish reasons, empty fields and content
// part lists some upstreams send break strict clients), and the mapping of
// an upstream error answer onto the error form of the caller's dialect.
#pragma once

#include <string>
#include <string_view>

#include "gateway/dialect.h"
#include "platform/http/client.h"
#include "platform/http/server.h"

namespace deck::gateway {

namespace http = deck::platform::http;

// One per streamed answer: holds the bytes of a line not yet complete.
class chatTidy {
 public:
  // The complete lines of pending + chunk, tidied; the rest waits. A stream
  // that sends more than 1 MiB without a line feed is passed on as it is.
  std::string write(std::string_view chunk);
  // What is still held (the relay tidies it once at the end of the stream).
  std::string takePending();

 private:
  std::string pending_;
};

// A block of complete lines, tidied; a block without markers is copied whole.
std::string tidyLines(std::string_view block);
// Whether any tidy marker occurs.
bool needsTidy(std::string_view block);
// One line (with its line ending, if any).
std::string tidyLine(std::string_view line);

struct NamesResult {
  std::string list;
  bool changed = false;
};
// The tool-call list without empty function names.
NamesResult withoutEmptyNames(std::string_view toolCalls);

struct PartsText {
  std::string text;
  std::string thinking;
  bool ok = false;
};
// The text and thinking of a list of content parts.
PartsText partsText(std::string_view value);

struct NormalizedError {
  int status = 0;
  std::string type;
  std::string code;
  std::string message;
};
// An upstream error answer in the caller's dialect; a context overflow is
// always 400 "context_length_exceeded". body is the head of the answer.
NormalizedError normalizeUpstreamError(Dialect dialect, int status, std::string_view body);
// Writes it in the dialect's error form.
void writeNormalized(http::ResponseWriter& w, Dialect dialect, const NormalizedError& e);
// Puts the upstream answer's Retry-After on a rate-limit (429) or
// overloaded (529) answer to the client, so its SDK backs off.
void keepRetryAfter(http::ResponseWriter& w, const http::ClientResponse& resp);
// An upstream refusal the walk ended on, in the caller's dialect with its
// Retry-After kept; head is the start of its body. Returns the status sent.
int writeUpstreamRefusal(http::ResponseWriter& w, Dialect dialect, const http::ClientResponse& resp,
                         std::string_view head);

}  // namespace deck::gateway

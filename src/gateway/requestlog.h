// One compact deck.log line per gateway request, so a user reading the log
// can see what the gateway did: time (the log's prefix), method and route,
// app, model, serving channel, status sent and duration. Never a key, a
// query string or any prompt text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "gateway/context.h"
#include "platform/http/server.h"

namespace deck::gateway {

// Passes everything through and remembers the status the client was sent.
class StatusRecorder final : public platform::http::ResponseWriter {
 public:
  explicit StatusRecorder(platform::http::ResponseWriter& w) : w_(w) {}
  // ResponseWriter
  platform::http::Header& header() override { return w_.header(); }
  void WriteHeader(int status) override;
  Result<void> Write(std::string_view data) override;
  Result<void> Flush() override;

  // 200 when the handler wrote nothing at all.
  int status() const { return status_ == 0 ? 200 : status_; }

 private:
  platform::http::ResponseWriter& w_;
  int status_ = 0;
};

// "gateway: POST /v1/messages app=a model=m channel=c status=200 12ms";
// unknown fields are "-", the route is cut at its first '?'.
std::string RequestLogLine(std::string_view method, std::string_view path, const RequestMeta* meta, int status,
                           std::chrono::milliseconds took);

// Writes the line to the process log.
void LogRequest(std::string_view method, std::string_view path, const RequestMeta* meta, int status,
                std::chrono::milliseconds took);

}  // namespace deck::gateway

#include "gateway/requestlog.h"

#include "applog/applog.h"
#include "base/strings.h"

namespace deck::gateway {

namespace {

// Client-chosen text kept to one short token, so a line stays one line.
void appendField(std::string& out, std::string_view v) {
  v = v.substr(0, 96);
  if (v.empty()) {
    out += '-';
    return;
  }
  const size_t at = out.size();
  out += v;
  for (size_t i = at; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c <= ' ' || c == 0x7f) out[i] = '_';
  }
}

}  // namespace

void StatusRecorder::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
  w_.WriteHeader(status);
}

Result<void> StatusRecorder::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  return w_.Write(data);
}

Result<void> StatusRecorder::Flush() {
  if (status_ == 0) status_ = 200;
  return w_.Flush();
}

std::string RequestLogLine(std::string_view method, std::string_view path, const RequestMeta* meta, int status,
                           std::chrono::milliseconds took) {
  // Built by hand: every request logs one, and a formatter's parsing cost
  // more than the rest of the line.
  path = path.substr(0, path.find('?'));
  std::string out;
  out.reserve(160);
  out += "gateway: ";
  appendField(out, method);
  out += ' ';
  appendField(out, path);
  out += " app=";
  appendField(out, meta ? std::string_view(meta->AppID) : std::string_view());
  out += " model=";
  appendField(out, meta ? std::string_view(meta->Model) : std::string_view());
  out += " channel=";
  appendField(out, meta ? std::string_view(meta->ServedBy) : std::string_view());
  out += " status=";
  AppendInt(out, status);
  out += ' ';
  AppendInt(out, static_cast<int64_t>(took.count()));
  out += "ms";
  return out;
}

void LogRequest(std::string_view method, std::string_view path, const RequestMeta* meta, int status,
                std::chrono::milliseconds took) {
  applog::Print(RequestLogLine(method, path, meta, status, took));
}

}  // namespace deck::gateway

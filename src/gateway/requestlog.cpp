#include "gateway/requestlog.h"

#include "applog/applog.h"
#include "base/fmt.h"

namespace deck::gateway {

namespace {

// Client-chosen text kept to one short token, so a line stays one line.
std::string field(std::string_view v) {
  std::string out;
  for (char c : v.substr(0, 96)) out += (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) ? '_' : c;
  return out.empty() ? std::string("-") : out;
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
  path = path.substr(0, path.find('?'));
  return Sprintf("gateway: %s %s app=%s model=%s channel=%s status=%d %dms", field(method), field(path),
                 field(meta ? meta->AppID : ""), field(meta ? meta->Model : ""), field(meta ? meta->ServedBy : ""),
                 status, static_cast<int64_t>(took.count()));
}

void LogRequest(std::string_view method, std::string_view path, const RequestMeta* meta, int status,
                std::chrono::milliseconds took) {
  applog::Print(RequestLogLine(method, path, meta, status, took));
}

}  // namespace deck::gateway

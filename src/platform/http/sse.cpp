#include "platform/http/sse.h"

namespace deck::platform::http {

namespace {
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string WithoutLineBreaks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}
}  // namespace

SSEParser::SSEParser(EventFn on_event, CommentFn on_comment, SSEParserOptions options)
    : on_event_(std::move(on_event)), on_comment_(std::move(on_comment)), options_(options) {}

void SSEParser::Feed(std::string_view chunk) {
  if (bom_done_) {
    FeedLines(chunk);
    return;
  }
  head_.append(chunk);
  size_t k = std::min(head_.size(), kBOM.size());
  if (head_.size() < kBOM.size() && std::string_view(head_).substr(0, k) == kBOM.substr(0, k)) return;
  bom_done_ = true;
  std::string head = std::move(head_);
  head_.clear();
  std::string_view rest = head;
  if (rest.starts_with(kBOM)) rest.remove_prefix(kBOM.size());
  FeedLines(rest);
}

void SSEParser::FeedLines(std::string_view chunk) {
  size_t i = 0;
  if (skip_lf_ && !chunk.empty()) {
    if (chunk[0] == '\n') i = 1;
    skip_lf_ = false;
  }
  while (i < chunk.size()) {
    size_t j = chunk.find_first_of("\r\n", i);
    if (j == std::string_view::npos) {
      line_.append(chunk.substr(i));
      return;
    }
    if (line_.empty()) {
      Line(chunk.substr(i, j - i));
    } else {
      line_.append(chunk.substr(i, j - i));
      std::string line = std::move(line_);
      line_.clear();
      Line(line);
    }
    if (chunk[j] == '\r') {
      if (j + 1 == chunk.size()) {
        skip_lf_ = true;
      } else if (chunk[j + 1] == '\n') {
        ++j;
      }
    }
    i = j + 1;
  }
}

void SSEParser::Line(std::string_view line) {
  if (line.empty()) {
    Dispatch();
    return;
  }
  if (line[0] == ':') {
    std::string_view text = line.substr(1);
    if (!text.empty() && text[0] == ' ') text.remove_prefix(1);
    if (on_comment_) on_comment_(text);
    return;
  }
  size_t colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  }
  any_field_ = true;
  if (options_.keep_fields) pending_.fields.emplace_back(std::string(field), std::string(value));
  if (field == "event") {
    pending_.event.assign(value);
  } else if (field == "data") {
    pending_.data.append(value);
    pending_.data += '\n';
    pending_.has_data = true;
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (field == "retry") {
    if (AllDigits(value)) {
      int64_t v = 0;
      for (char c : value) {
        v = v > (INT64_MAX - 9) / 10 ? INT64_MAX : v * 10 + (c - '0');
      }
      retry_ = v;
      pending_.retry = v;
    }
  }
}

void SSEParser::Dispatch() {
  if (pending_.has_data || (options_.deliver_empty && any_field_)) {
    if (pending_.has_data) pending_.data.pop_back();  // the newline after the last data line
    pending_.id = last_id_;
    if (on_event_) on_event_(pending_);
  }
  pending_.event.clear();
  pending_.data.clear();
  pending_.has_data = false;
  pending_.retry.reset();
  pending_.fields.clear();
  any_field_ = false;
}

void SSEParser::End(bool dispatch_incomplete) {
  if (!bom_done_) {
    bom_done_ = true;
    std::string head = std::move(head_);
    head_.clear();
    // A stream that is only part of a BOM holds nothing.
    if (!std::string_view(kBOM).starts_with(head)) FeedLines(head);
  }
  if (dispatch_incomplete) {
    if (!line_.empty()) {
      std::string line = std::move(line_);
      line_.clear();
      Line(line);
    }
    Dispatch();
  }
  line_.clear();
  skip_lf_ = false;
  pending_.event.clear();
  pending_.data.clear();
  pending_.has_data = false;
  pending_.retry.reset();
  pending_.fields.clear();
  any_field_ = false;
}

std::string FormatSSEEvent(std::string_view event, std::string_view data, std::string_view id) {
  std::string out;
  out.reserve(data.size() + event.size() + id.size() + 24);
  if (!event.empty()) {
    out += "event: ";
    out += WithoutLineBreaks(event);
    out += '\n';
  }
  if (!id.empty()) {
    out += "id: ";
    out += WithoutLineBreaks(id);
    out += '\n';
  }
  // Every line of data, the empty ones included, becomes a data line; CR, LF
  // and CRLF all end a line for the reader.
  size_t i = 0;
  for (;;) {
    size_t j = data.find_first_of("\r\n", i);
    std::string_view line = data.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    out += "data:";
    if (!line.empty()) {
      out += ' ';
      out += line;
    }
    out += '\n';
    if (j == std::string_view::npos) break;
    if (data[j] == '\r' && j + 1 < data.size() && data[j + 1] == '\n') ++j;
    i = j + 1;
  }
  out += '\n';
  return out;
}

std::string FormatSSEComment(std::string_view text) {
  std::string out = ": ";
  out += WithoutLineBreaks(text);
  out += "\n\n";
  return out;
}

void SSEWriter::Begin() {
  if (started_) return;
  started_ = true;
  Header& h = w_.header();
  if (!h.Has("Content-Type")) h.Set("Content-Type", "text/event-stream");
  if (!h.Has("Cache-Control")) h.Set("Cache-Control", "no-cache");
  w_.WriteHeader(200);
}

Result<void> SSEWriter::Start() {
  Begin();
  return w_.Flush();
}

Result<void> SSEWriter::WriteFlush(const std::string& text) {
  Begin();
  auto r = w_.Write(text);
  if (!r) return r;
  return w_.Flush();
}

Result<void> SSEWriter::Send(std::string_view event, std::string_view data, std::string_view id) {
  return WriteFlush(FormatSSEEvent(event, data, id));
}

Result<void> SSEWriter::Comment(std::string_view text) { return WriteFlush(FormatSSEComment(text)); }

Result<void> SSEWriter::Retry(std::chrono::milliseconds delay) {
  return WriteFlush("retry: " + std::to_string(delay.count()) + "\n\n");
}

}  // namespace deck::platform::http

#include "platform/http/client.h"

#include <cstring>
#include <mutex>

#include "base/fmt.h"

namespace deck::platform::http {

const Error ErrTimeout("timeout");
const Error ErrCanceled("request canceled");
const Error ErrNameResolution("name resolution failed");
const Error ErrCertificate("certificate not accepted");
const Error ErrConnRefused("connection refused");
const Error ErrConnReset("connection reset");
const Error ErrUnexpectedEOF("unexpected EOF");
const Error ErrBodyClosed("http: read on closed response body");
const Error ErrBodyTooLarge("http: body too large");

namespace {

class StringBody final : public ResponseBody {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}

  Result<std::optional<std::string>> Next() override {
    if (done_) return std::optional<std::string>();
    done_ = true;
    if (data_.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(data_));
  }
  void Close() override { done_ = true; }

 private:
  std::string data_;
  bool done_ = false;
};

struct DefaultHolder {
  std::mutex mu;
  std::shared_ptr<Transport> transport;
};

// Never destroyed: transports run a thread, and tearing one down among static destructors at
// exit would race with whatever that thread still touches.
DefaultHolder& Holder() {
  static auto* holder = new DefaultHolder;
  return *holder;
}

}  // namespace

std::unique_ptr<ResponseBody> NewStringBody(std::string data) {
  return std::make_unique<StringBody>(std::move(data));
}

ClientResponse::ClientResponse(std::unique_ptr<ResponseBody> body) : body_(std::move(body)) {
  if (!body_) body_ = NewStringBody("");
}

ClientResponse::~ClientResponse() { Close(); }

void ClientResponse::Close() {
  if (closed_) return;
  closed_ = true;
  pending_.clear();
  pending_pos_ = 0;
  body_->Close();
}

Result<std::optional<std::string>> ClientResponse::ReadChunk() {
  if (closed_) return Fail(ErrBodyClosed);
  if (pending_pos_ < pending_.size()) {
    std::string rest = pending_.substr(pending_pos_);
    pending_.clear();
    pending_pos_ = 0;
    return std::optional<std::string>(std::move(rest));
  }
  for (;;) {
    auto next = body_->Next();
    if (!next) return next;
    // An empty chunk is not the end; only nullopt is.
    if (!next->has_value() || !(*next)->empty()) return next;
  }
}

Result<size_t> ClientResponse::Read(char* buf, size_t n) {
  if (closed_) return Fail(ErrBodyClosed);
  if (n == 0) return size_t{0};
  if (pending_pos_ >= pending_.size()) {
    auto next = ReadChunk();
    if (!next) return Fail(next.error());
    if (!next->has_value()) return size_t{0};
    pending_ = std::move(**next);
    pending_pos_ = 0;
  }
  size_t k = std::min(n, pending_.size() - pending_pos_);
  std::memcpy(buf, pending_.data() + pending_pos_, k);
  pending_pos_ += k;
  if (pending_pos_ == pending_.size()) {
    pending_.clear();
    pending_pos_ = 0;
  }
  return k;
}

bool ResponseBody::Wait(std::chrono::steady_clock::time_point) { return true; }

bool ClientResponse::WaitReadable(std::chrono::steady_clock::time_point until) {
  if (closed_ || pending_pos_ < pending_.size()) return true;
  return body_->Wait(until);
}

Result<std::string> ClientResponse::ReadAll(size_t limit) {
  std::string out;
  for (;;) {
    auto next = ReadChunk();
    if (!next) return Fail(next.error());
    if (!next->has_value()) return out;
    if ((*next)->size() > limit - out.size()) {
      Close();
      return Fail(Errorf("http: response body larger than %d bytes: %w", limit, ErrBodyTooLarge));
    }
    out += **next;
  }
}

std::shared_ptr<Transport> DefaultTransport() {
  auto& h = Holder();
  std::lock_guard lock(h.mu);
  if (!h.transport) h.transport = NewCurlTransport();
  return h.transport;
}

void SetDefaultTransport(std::shared_ptr<Transport> transport) {
  auto& h = Holder();
  std::shared_ptr<Transport> old;
  {
    std::lock_guard lock(h.mu);
    old = std::move(h.transport);
    h.transport = std::move(transport);
  }
  // `old` is released outside the lock: dropping the last reference joins its thread.
}

Result<std::unique_ptr<ClientResponse>> Client::Do(const ClientRequest& req) const {
  auto transport = transport_ ? transport_ : DefaultTransport();
  return transport->RoundTrip(req);
}

Result<std::unique_ptr<ClientResponse>> Client::Get(const std::string& url) const {
  ClientRequest req;
  req.url = url;
  return Do(req);
}

Result<std::unique_ptr<ClientResponse>> Client::Post(const std::string& url, const std::string& content_type,
                                                     std::string body) const {
  ClientRequest req;
  req.method = "POST";
  req.url = url;
  if (!content_type.empty()) req.header.Set("Content-Type", content_type);
  req.body = std::move(body);
  return Do(req);
}

}  // namespace deck::platform::http

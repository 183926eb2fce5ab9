// WebSocket connections over Beast. Each connection runs its own small event
// loop on a thread of its own; the blocking calls of WebSocket post their
// operation there and wait for it, so one Read and one Write may be in flight
// together as Beast allows, and pings and the close handshake are answered by
// Beast while a Read waits.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/fmt.h"
#include "base/strings.h"
#include "platform/http/server_internal.h"
#include "platform/http/websocket.h"

namespace deck::platform::http {

const Error ErrBadHandshake("websocket: bad handshake");
const Error ErrWsClosed("websocket: connection closed");

std::string BadHandshake::Error() const {
  if (status == 0) return "websocket: bad handshake";
  return Sprintf("websocket: bad handshake (%d %s)", status, reason);
}

std::string WsClose::Error() const {
  if (reason.empty()) return Sprintf("websocket: close %d", code);
  return Sprintf("websocket: close %d: %s", code, reason);
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

bool HasTokenFold(std::string_view value, std::string_view token) {
  for (std::string_view part : Split(value, ",")) {
    if (EqualFold(TrimSpace(part), token)) return true;
  }
  return false;
}

std::vector<std::string> SplitProtocols(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    for (std::string_view part : Split(v, ",")) {
      auto p = TrimSpace(part);
      if (!p.empty()) out.emplace_back(p);
    }
  }
  return out;
}

class BeastSocket final : public WebSocket {
 public:
  BeastSocket() : ws_(ioc_), work_(asio::make_work_guard(ioc_)) {
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~BeastSocket() override {
    stop_cb_.reset();
    Abort();
    work_.reset();
    thread_.join();
  }

  websocket::stream<tcp::socket>& ws() { return ws_; }
  asio::io_context& ioc() { return ioc_; }
  void set_subprotocol(std::string p) { subprotocol_ = std::move(p); }
  // On the loop. The limit is kept here rather than in Beast: Beast fails an
  // oversized message by closing the socket with the rest of it unread, so
  // the peer mostly gets a reset in place of the 1009 close frame.
  void set_read_limit(size_t n) {
    read_limit_ = n;
    ws_.read_message_max(0);
  }
  void AbortOn(std::stop_token token) {
    stop_cb_.emplace(std::move(token), [this] { Abort(); });
  }

  // Runs fn on the connection's loop and waits for it.
  template <class Fn>
  void Run(Fn&& fn) {
    std::promise<void> done;
    asio::post(ioc_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Starts an operation on the loop; it completes through the promise, or
  // with operation_aborted when the timer closes the socket first.
  template <class Start>
  error_code Await(Start&& start, std::chrono::milliseconds timeout = std::chrono::milliseconds::zero()) {
    std::promise<error_code> done;
    std::optional<asio::steady_timer> timer;
    bool expired = false;
    asio::post(ioc_, [&] {
      if (timeout.count() > 0) {
        timer.emplace(ioc_, timeout);
        timer->async_wait([&](error_code ec) {
          if (ec) return;
          expired = true;
          error_code ignored;
          ws_.next_layer().close(ignored);
        });
      }
      start([&](error_code ec) {
        if (timer) timer->cancel();
        done.set_value(ec);
      });
    });
    error_code ec = done.get_future().get();
    // The timer's handler has run or been cancelled by now: both happen on the loop before `done`.
    if (expired) return asio::error::timed_out;
    return ec;
  }

  // WebSocket
  Result<WsMessage> Read() override {
    std::lock_guard lock(read_mu_);
    beast::flat_buffer buf;
    bool text = true;
    bool tooBig = false;
    error_code ec = Await([&](auto done) { ReadMessage(buf, text, tooBig, std::move(done)); });
    if (ec) return Fail(ReadError(ec));
    if (tooBig) {
      // The close handshake reads the rest of the message away first, so the
      // peer sees 1009 and not a reset.
      (void)Close(kCloseMessageTooBig, "", std::chrono::seconds(5));
      return Fail(Error("websocket: read: message too big", ErrWsClosed));
    }
    WsMessage m;
    m.type = text ? WsMessageType::kText : WsMessageType::kBinary;
    m.data = beast::buffers_to_string(buf.data());
    return m;
  }

  Result<void> Write(WsMessageType type, std::string_view data) override {
    std::lock_guard lock(write_mu_);
    error_code ec = Await([&](auto done) {
      ws_.text(type == WsMessageType::kText);
      ws_.async_write(asio::buffer(data.data(), data.size()), [done](error_code e, size_t) { done(e); });
    });
    if (ec) return Fail(Error(Sprintf("websocket: write: %s", ec.message()), ErrWsClosed));
    return {};
  }

  Result<void> Close(int code, std::string_view reason, std::chrono::milliseconds timeout) override {
    std::optional<deck::Error> err;
    {
      std::lock_guard lock(write_mu_);
      websocket::close_reason cr(static_cast<websocket::close_code>(code), beast::string_view(reason.data(), reason.size()));
      error_code ec = Await([&](auto done) { ws_.async_close(cr, [done](error_code e) { done(e); }); }, timeout);
      // A peer that closed first, or went away, has nothing more to say.
      if (ec && ec != websocket::error::closed && ec != asio::error::operation_aborted && ec != asio::error::timed_out &&
          ec != beast::errc::not_connected && ec != asio::error::eof)
        err = Error(Sprintf("websocket: close: %s", ec.message()), ErrWsClosed);
    }
    Abort();
    if (err) return Fail(*err);
    return {};
  }

  void Abort() override {
    asio::post(ioc_, [this] {
      error_code ignored;
      if (ws_.next_layer().is_open()) {
        ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        ws_.next_layer().close(ignored);
      }
    });
  }

  std::string Subprotocol() const override { return subprotocol_; }

 private:
  // One message in pieces on the loop, stopping as soon as it passes the limit.
  template <class Done>
  void ReadMessage(beast::flat_buffer& buf, bool& text, bool& tooBig, Done done) {
    constexpr size_t kPiece = 64 * 1024;
    const size_t room = read_limit_ == 0 ? kPiece : std::min(kPiece, read_limit_ + 1 - buf.size());
    ws_.async_read_some(buf, room, [this, &buf, &text, &tooBig, done](error_code e, size_t) mutable {
      if (e) return done(e);
      text = ws_.got_text();
      if (read_limit_ != 0 && buf.size() > read_limit_) {
        tooBig = true;
        return done(error_code{});
      }
      if (ws_.is_message_done()) return done(error_code{});
      ReadMessage(buf, text, tooBig, std::move(done));
    });
  }

  deck::Error ReadError(error_code ec) {
    if (ec == websocket::error::closed) {
      WsClose c;
      Run([&] {
        c.code = ws_.reason().code;
        c.reason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
      });
      if (c.code == 0) c.code = 1005;
      return deck::Error::Typed(c, ErrWsClosed);
    }
    if (ec == websocket::error::message_too_big) return Error("websocket: read: message too big", ErrWsClosed);
    return Error(Sprintf("websocket: read: %s", ec.message()), ErrWsClosed);
  }

  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::mutex read_mu_;
  std::mutex write_mu_;
  std::string subprotocol_;
  size_t read_limit_ = 0;  // 0: none
  std::optional<std::stop_callback<std::function<void()>>> stop_cb_;
};

void SetServerField(bhttp::fields& f) { f.set(bhttp::field::server, "kavra-deck"); }

}  // namespace

std::vector<std::string> OfferedSubprotocols(const Request& req) {
  return SplitProtocols(req.header.Values("Sec-WebSocket-Protocol"));
}

bool IsWebSocketUpgrade(const Request& req) {
  return req.method == "GET" && HasTokenFold(req.header.Get("Upgrade"), "websocket") &&
         HasTokenFold(req.header.Get("Connection"), "upgrade") && !req.header.Get("Sec-WebSocket-Key").empty() &&
         TrimSpace(req.header.Get("Sec-WebSocket-Version")) == "13";
}

Result<std::unique_ptr<WebSocket>> Upgrade(Request& req, ResponseWriter& w, const UpgradeOptions& opts) {
  if (!IsWebSocketUpgrade(req)) {
    if (req.method == "GET" && HasTokenFold(req.header.Get("Upgrade"), "websocket") &&
        !req.header.Get("Sec-WebSocket-Version").empty() &&
        TrimSpace(req.header.Get("Sec-WebSocket-Version")) != "13") {
      w.header().Set("Sec-WebSocket-Version", "13");
      WriteError(w, "Upgrade Required", 426);
      return Fail(Error("websocket: unsupported version"));
    }
    WriteError(w, "Bad Request", 400);
    return Fail(Error("websocket: not a websocket handshake"));
  }
  auto* source = dynamic_cast<detail::HijackableSource*>(req.source_);
  if (source == nullptr) {
    WriteError(w, "Internal Server Error", 500);
    return Fail(Error("websocket: the connection cannot be taken over"));
  }
  std::vector<std::string> offered = OfferedSubprotocols(req);
  std::string chosen;
  if (opts.choose_subprotocol) {
    chosen = opts.choose_subprotocol(offered);
  } else {
    for (const auto& p : offered) {
      if (std::find(opts.subprotocols.begin(), opts.subprotocols.end(), p) != opts.subprotocols.end()) {
        chosen = p;
        break;
      }
    }
  }
  auto hijacked = source->Hijack();
  if (!hijacked) return Fail(hijacked.error());

  // The request head again, for Beast to read the handshake from, with
  // whatever the client sent after it.
  std::string head = req.method + " " + req.target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : req.header.fields()) head += k + ": " + v + "\r\n";
  head += "\r\n";
  head += hijacked->buffered;

  auto ws = std::make_unique<BeastSocket>();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(hijacked->fd, reinterpret_cast<sockaddr*>(&ss), &len);
  error_code ec;
  ws->Run([&] { ws->ws().next_layer().assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), hijacked->fd, ec); });
  if (ec) {
    ::close(hijacked->fd);
    return Fail(Errorf("websocket: accept: %s", ec.message()));
  }
  ws->set_subprotocol(chosen);
  ws->Run([&] {
    ws->ws().set_option(websocket::stream_base::decorator([chosen](websocket::response_type& res) {
      SetServerField(res.base());
      if (!chosen.empty()) res.set(bhttp::field::sec_websocket_protocol, chosen);
    }));
    ws->set_read_limit(opts.read_limit);
  });
  ec = ws->Await(
      [&](auto done) { ws->ws().async_accept(asio::buffer(head), [done](error_code e) { done(e); }); },
      std::chrono::seconds(10));
  if (ec) return Fail(Errorf("websocket: accept: %s", ec.message()));
  ws->AbortOn(req.StopToken());
  return std::unique_ptr<WebSocket>(std::move(ws));
}

Result<std::unique_ptr<WebSocket>> Dial(std::string_view url, const DialOptions& opts) {
  std::string_view rest = url;
  if (!rest.starts_with("ws://")) return Fail(Errorf("websocket: dial %s: unsupported scheme", url));
  rest.remove_prefix(5);
  size_t slash = rest.find_first_of("/?");
  std::string authority(rest.substr(0, slash));
  std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (target.front() == '?') target = "/" + target;
  if (authority.empty()) return Fail(Errorf("websocket: dial %s: missing host", url));
  std::string host = authority, port = "80";
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return Fail(Errorf("websocket: dial %s: bad host", url));
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else if (size_t colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }

  auto ws = std::make_unique<BeastSocket>();
  tcp::resolver resolver(ws->ioc());
  error_code ec;
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return Fail(Errorf("websocket: dial %s: %s", url, ec.message()));

  const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(ms, std::chrono::milliseconds(1));
  };
  ec = ws->Await(
      [&](auto done) {
        asio::async_connect(ws->ws().next_layer(), endpoints, [done](error_code e, const tcp::endpoint&) { done(e); });
      },
      left());
  if (ec == asio::error::timed_out) return Fail(Errorf("websocket: dial %s: i/o timeout", url));
  if (ec) return Fail(Errorf("websocket: dial %s: %s", url, ec.message()));

  std::string protocols;
  for (const auto& p : opts.subprotocols) protocols += (protocols.empty() ? "" : ", ") + p;
  Header extra = opts.header;
  ws->Run([&] {
    ws->ws().next_layer().set_option(tcp::no_delay(true));
    ws->ws().set_option(websocket::stream_base::decorator([extra, protocols](websocket::request_type& req) {
      req.set(bhttp::field::user_agent, "kavra-deck");
      for (const auto& [k, v] : extra.fields()) req.insert(beast::string_view(k.data(), k.size()), v);
      if (!protocols.empty()) req.set(bhttp::field::sec_websocket_protocol, protocols);
    }));
    ws->set_read_limit(opts.read_limit);
  });
  websocket::response_type res;
  ec = ws->Await(
      [&](auto done) { ws->ws().async_handshake(res, authority, target, [done](error_code e) { done(e); }); }, left());
  if (ec == asio::error::timed_out) return Fail(Errorf("websocket: dial %s: i/o timeout", url));
  if (ec && res.result_int() != 0 && res.result_int() != 101) {
    BadHandshake bad;
    bad.status = static_cast<int>(res.result_int());
    bad.reason = std::string(res.reason());
    for (const auto& f : res) bad.header.Add(std::string(f.name_string()), std::string(f.value()));
    bad.body = res.body();
    return Fail(deck::Error::Typed(bad, ErrBadHandshake));
  }
  if (ec) return Fail(Errorf("websocket: dial %s: %s", url, ec.message()));
  std::string chosen(res[bhttp::field::sec_websocket_protocol]);
  if (!chosen.empty() &&
      std::find(opts.subprotocols.begin(), opts.subprotocols.end(), chosen) == opts.subprotocols.end()) {
    ws->Abort();
    return Fail(deck::Error::Typed(BadHandshake{101, "unexpected subprotocol " + chosen, {}, {}}, ErrBadHandshake));
  }
  ws->set_subprotocol(chosen);
  return std::unique_ptr<WebSocket>(std::move(ws));
}

}  // namespace deck::platform::http

#include "deeplink/server.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/strings.h"

namespace deck::deeplink {

namespace pipe = platform::pipe;

namespace {

constexpr auto kReadLimit = std::chrono::seconds(2);
constexpr auto kSendRetry = std::chrono::milliseconds(50);
constexpr auto kSendDeadline = std::chrono::seconds(3);

std::optional<std::string> systemAccountName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr || out->pw_name == nullptr)
    return std::nullopt;
  return std::string(out->pw_name);
}

}  // namespace

std::function<std::optional<std::string>()> accountName = systemAccountName;

const Error& ErrAnotherInstance() {
  static const Error& e = *new Error("deeplink: another instance is running");
  return e;
}

std::string currentUsername() {
  std::optional<std::string> name = accountName ? accountName() : std::nullopt;
  if (!name) return "default";
  auto cut = name->find_last_of("\\/");
  std::string base = cut == std::string::npos ? *name : name->substr(cut + 1);
  return base.empty() ? "default" : base;
}

std::string pipeName() { return "kavra-deck-" + currentUsername(); }

Result<std::unique_ptr<Server>> Server::NewServer(const std::string& /*dataDir*/) {
  // Without a private folder there is no server at all: a socket others could
  // reach would let them drive this window.
  auto ep = pipe::Resolve(pipeName());
  if (!ep) return Fail(Error("deeplink: create named pipe: " + ep.error().message(), ep.error()));
  auto l = pipe::Listener::Listen(*ep);
  if (!l) {
    if (l.error().Is(pipe::ErrInUse())) return Fail(ErrAnotherInstance());
    return Fail(Error("deeplink: create named pipe: " + l.error().message(), l.error()));
  }
  return std::unique_ptr<Server>(new Server(std::move(*l)));
}

Server::~Server() {
  (void)Stop();
  if (loop_.joinable()) loop_.join();
}

void Server::Start(ValidFn onValid) {
  std::lock_guard lk(mu_);
  if (stopped_ || loop_.joinable()) return;
  loop_ = std::thread([this, onValid = std::move(onValid), onInvalid = OnInvalid] { acceptLoop(onValid, onInvalid); });
}

void Server::acceptLoop(ValidFn onValid, InvalidFn onInvalid) {
  auto backoff = std::chrono::milliseconds(10);
  while (true) {
    auto conn = listener_->Accept();
    if (!conn) {
      if (conn.error().Is(pipe::Listener::ErrClosed())) return;
      // A passing shortage (descriptors, memory) must not end link reception.
      std::fprintf(stderr, "[deeplink] accept: %s\n", conn.error().what());
      std::this_thread::sleep_for(backoff);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(2000));
      continue;
    }
    backoff = std::chrono::milliseconds(10);
    std::thread([c = std::move(*conn), onValid, onInvalid] { readAndDispatch(*c, onValid, onInvalid); }).detach();
  }
}

void readAndDispatch(pipe::Conn& conn, const Server::ValidFn& onValid, const Server::InvalidFn& onInvalid) {
  if (conn.uid() != ::getuid()) {
    std::fprintf(stderr, "[deeplink] refused a link from uid %u\n", static_cast<unsigned>(conn.uid()));
    return;
  }
  // Only a link whose end came is taken: a cut one could name a parent folder.
  auto read = conn.ReadAll(kMaxLinkBytes, kReadLimit);
  if (!read.complete || read.data.size() > kMaxLinkBytes) return;
  std::string_view text = TrimSpace(read.data);
  if (text.empty()) return;
  DispatchRaw(text, onValid, onInvalid);
}

Result<void> Server::Stop() {
  std::lock_guard lk(mu_);
  if (stopped_) return {};
  stopped_ = true;
  listener_->Close();
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
  return {};
}

Result<void> SendToExisting(const std::string& /*dataDir*/, std::string_view link) {
  if (link.size() > kMaxLinkBytes) return Fail("deeplink: URL too long (" + std::to_string(link.size()) + " bytes)");
  auto ep = pipe::Resolve(pipeName());
  if (!ep) return Fail(Error("deeplink: open pipe: " + ep.error().message(), ep.error()));
  const auto deadline = std::chrono::steady_clock::now() + kSendDeadline;
  while (true) {
    auto sent = pipe::Send(*ep, link);
    if (sent) return {};
    const Error& err = sent.error();
    if (err.Is(pipe::ErrWrite())) return Fail(Error("deeplink: write to pipe: " + err.message(), err));
    if (!err.Is(pipe::ErrBusy())) return Fail(Error("deeplink: open pipe: " + err.message(), err));
    if (std::chrono::steady_clock::now() > deadline) return Fail("deeplink: timeout waiting for pipe");
    std::this_thread::sleep_for(kSendRetry);
  }
}

}  // namespace deck::deeplink

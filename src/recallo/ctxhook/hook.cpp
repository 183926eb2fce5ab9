#include "recallo/ctxhook/hook.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "platform/http/client.h"
#include "recallo/health.h"

namespace deck::recallo::ctxhook {

namespace {

using Clock = std::chrono::steady_clock;

struct input {
  std::string SessionID;
  std::string Cwd;
  std::string HookEventName;
  std::string Source;
};

std::string readInput(int fd) {
  std::string data;
  char buf[65536];
  while (data.size() < kMaxInputBytes) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxInputBytes - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// The event, when the input is an object a decoder into it would accept.
std::optional<input> parseInput(std::string_view raw) {
  std::string_view text = TrimSpace(raw);
  if (!HasPrefix(text, "{")) return std::nullopt;
  auto doc = json::Unmarshal(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  input in;
  if (!readText(*doc, "session_id", in.SessionID) || !readText(*doc, "cwd", in.Cwd) ||
      !readText(*doc, "hook_event_name", in.HookEventName) || !readText(*doc, "source", in.Source)) {
    return std::nullopt;
  }
  if (in.SessionID.empty() && in.Cwd.empty() && in.HookEventName.empty()) return std::nullopt;
  return in;
}

std::shared_ptr<const HTTPClient> ownClient() {
  platform::http::TransportOptions o;
  o.proxy = platform::http::Proxy{};        // straight to the server
  o.idle_conn_timeout = std::chrono::seconds(0);  // never reused: the process ends at once
  auto hc = std::make_shared<HTTPClient>();
  hc->client = std::make_shared<platform::http::Client>(platform::http::NewCurlTransport(o));
  return hc;
}

// The project of the folder, asked in a task of its own so that the
// deadline can cut it short; a late answer is dropped.
ProjectKey lookupProject(const Deps& d, const Context& ctx, const std::string& dir) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    ProjectKey answer;
    std::exception_ptr crash;
  };
  auto shared = std::make_shared<Shared>();
  auto fn = d.ProjectKey;
  std::thread([shared, fn, ctx, dir] {
    ProjectKey answer;
    std::exception_ptr crash;
    try {
      answer = fn(ctx, dir);
    } catch (...) {
      crash = std::current_exception();
    }
    std::lock_guard lock(shared->mu);
    shared->answer = std::move(answer);
    shared->crash = crash;
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  const bool done = ctx.deadline() ? shared->cv.wait_until(lock, *ctx.deadline(), [&] { return shared->done; })
                                   : (shared->cv.wait(lock, [&] { return shared->done; }), true);
  if (!done) return std::nullopt;
  if (shared->crash) std::rethrow_exception(shared->crash);
  return shared->answer;
}

std::string normLang(const Deps& d) {
  if (!d.Lang) return "";
  const std::string lang = ToLowerASCII(TrimSpace(d.Lang()));
  return lang == "zh" || lang == "en" ? lang : "";
}

// The text of a live fetch, or nothing when it did not succeed.
std::optional<std::string> liveFetch(const Deps& d, const Context& ctx, const sidecar::Endpoint& ep,
                                     const ProjectKey& project) {
  auto hc = d.HTTP ? d.HTTP : ownClient();
  if (!VerifyHealth(ctx, hc->client.get(), ep.BaseURL, ep.APIKey)) return std::nullopt;
  const int64_t epoch = d.Cache ? d.Cache->Epoch() : 0;
  const std::string lang = normLang(d);
  Client client(ep.BaseURL, ep.APIKey, ep.UserID, hc);
  auto got = Fetch(ctx, client, project, lang);
  if (!got) return std::nullopt;
  if (d.Cache) {
    if (!got->Text.empty()) {
      (void)d.Cache->PutIfEpoch(epoch, Entry{project, ep.UserID, lang, got->Text, got->Digest, ""});
    } else {
      (void)d.Cache->Delete(project);
    }
  }
  return got->Text;
}

std::string resolveText(const Deps& d, const Context& ctx, const ProjectKey& project) {
  if (!d.Endpoint) return "";
  sidecar::Endpoint partial;
  auto ep = d.Endpoint(&partial);
  if (ep && !ep->BaseURL.empty() && !ep->APIKey.empty()) {
    if (auto text = liveFetch(d, ctx, *ep, project)) return *text;
  }
  const std::string user = ep ? ep->UserID : partial.UserID;
  if (d.Cache && !user.empty()) {
    if (auto hit = d.Cache->Get(project, user)) return hit->Text;
  }
  return "";
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

int runUnguarded(int in_fd, int out_fd, const Deps& d) {
  auto in = parseInput(readInput(in_fd));
  if (!in) return 0;
  if (!in->HookEventName.empty() && in->HookEventName != "SessionStart") return 0;
  if (d.IsOwnSession && !in->SessionID.empty() && d.IsOwnSession(in->SessionID)) return 0;

  const auto budget = d.Timeout.count() < 1 ? std::chrono::nanoseconds(std::chrono::seconds(1)) : d.Timeout;
  const Context ctx(std::stop_token{}, Clock::now() + std::chrono::duration_cast<Clock::duration>(budget));
  ProjectKey project;
  if (d.ProjectKey && !TrimSpace(in->Cwd).empty()) project = lookupProject(d, ctx, in->Cwd);
  const std::string text = resolveText(d, ctx, project);
  if (!text.empty()) writeAll(out_fd, hookOutput(text));
  return 0;
}

}  // namespace

std::string hookOutput(std::string_view text) {
  nlohmann::ordered_json j{
      {"hookSpecificOutput", {{"hookEventName", "SessionStart"}, {"additionalContext", std::string(text)}}}};
  return json::Marshal(j, json::MarshalOptions{.indent = "", .escape_html = false, .trailing_newline = true});
}

Result<ContextResult> Fetch(const Context& ctx, const Client& client, const ProjectKey& project,
                            std::string_view lang) {
  auto settings = client.GetSettings(ctx);
  if (!settings || settings->SearchChats || settings->Generate) {
    return client.GetContext(ctx, ContextParams{project.value_or(""), kBudgetChars, std::string(lang)});
  }
  return ContextResult{};
}

int Run(int in_fd, int out_fd, Deps d) {
  try {
    return runUnguarded(in_fd, out_fd, d);
  } catch (...) {
    return 0;  // a crash never reaches the agent
  }
}

}  // namespace deck::recallo::ctxhook

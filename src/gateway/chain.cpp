#include "gateway/chain.h"

#include <chrono>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "gateway/upstream.h"
#include "relay/affinity.h"
#include "secretbox/secretbox.h"

namespace deck::gateway {

namespace {

const char* kEmptyChain =
    "upstream chain is empty (no channel may serve this request; a local-only model engine may be stopped)";

}  // namespace

nlohmann::ordered_json ToJSON(const FallbackEntry& e, const SealFn& seal) {
  std::string token = e.Token;
  if (!token.empty()) {
    // A token that cannot be sealed is left out rather than written in the clear.
    auto sealed = seal ? seal(token) : secretbox::Seal(token);
    token = sealed ? *sealed : std::string();
  }
  nlohmann::ordered_json j{{"name", e.Name}, {"url", e.URL}, {"token", token}, {"priority", e.Priority}};
  if (!e.Protocol.empty()) j["protocol"] = e.Protocol;
  return j;
}

Result<FallbackEntry> FallbackEntryFromJSON(const nlohmann::ordered_json& j, const SealFn& open) {
  if (!j.is_object()) return Fail(Error("fallback entry: not an object"));
  FallbackEntry e;
  auto str = [&](const char* key, std::string* out) -> Result<void> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return Fail(Errorf("fallback entry: %s is not a string", key));
    *out = it->get<std::string>();
    return {};
  };
  for (auto [key, out] : {std::pair{"name", &e.Name}, {"url", &e.URL}, {"token", &e.Token}, {"protocol", &e.Protocol}}) {
    if (auto r = str(key, out); !r) return Fail(r.error());
  }
  if (auto it = j.find("priority"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail(Error("fallback entry: priority is not an integer"));
    e.Priority = it->get<int>();
  }
  if (secretbox::IsSealed(e.Token)) {
    auto clear = open ? open(e.Token) : secretbox::Open(e.Token);
    if (!clear) return Fail(Errorf("fallback entry %q: %w", e.Name, clear.error()));
    e.Token = *clear;
  }
  return e;
}

std::string peekBody(std::unique_ptr<http::ClientResponse>& resp) {
  if (!resp) return "";
  std::string head;
  char buf[4096];
  while (head.size() < kPeekBytes) {
    auto n = resp->Read(buf, std::min(sizeof buf, kPeekBytes - head.size()));
    if (!n || *n == 0) break;  // a read error ends the peek and is ignored
    head.append(buf, *n);
  }
  resp = replayed(head, std::move(resp));
  return head;
}

std::string modelOfBody(std::string_view body) {
  auto parsed = json::Unmarshal(body);
  if (!parsed || !parsed->is_object()) return "";
  auto it = parsed->find("model");
  if (it == parsed->end() || !it->is_string()) return "";
  return std::string(TrimSpace(it->get<std::string>()));
}

void drainAndClose(http::ClientResponse& resp) {
  // An error body that never ends (or trickles) must not hold the request:
  // read a bounded amount so a short body frees its connection, then close.
  const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
  size_t read = 0;
  while (read < kDrainBytes && std::chrono::steady_clock::now() < deadline) {
    auto chunk = resp.ReadChunk();
    if (!chunk || !chunk->has_value()) break;
    read += (*chunk)->size();
  }
  resp.Close();
}

std::string sessionFrom(const ReqContext* ctx, const http::Header& header) {
  if (ctx != nullptr && !ctx->session.empty()) return ctx->session;
  return relay::SessionKeyFromHeader(&header);
}

void FallbackChain::SetObserver(AttemptObserver fn) {
  std::unique_lock lock(mu_);
  observer_ = std::move(fn);
}

void FallbackChain::BindRouter(std::shared_ptr<ChainRouter> router) {
  std::unique_lock lock(mu_);
  router_ = std::move(router);
}

void FallbackChain::SetForwarder(ChainForwarder fn) {
  std::unique_lock lock(mu_);
  forwarder_ = std::move(fn);
}

std::vector<FallbackEntry> FallbackChain::Entries() const {
  std::shared_lock lock(mu_);
  return entries_;
}

int FallbackChain::cursorFor(const std::string& entryKey, size_t n) const {
  if (n <= 1) return 0;
  std::shared_lock lock(mu_);
  if (!keyCursor_) return 0;
  auto it = keyCursor_->find(entryKey);
  if (it == keyCursor_->end()) return 0;
  const int64_t m = static_cast<int64_t>(n);
  return static_cast<int>(((it->second % m) + m) % m);
}

void FallbackChain::setCursor(const std::string& entryKey, int value) {
  std::unique_lock lock(mu_);
  if (!keyCursor_) keyCursor_.emplace();
  if (!keyCursor_->contains(entryKey) && keyCursor_->size() >= kMaxKeyCursors) keyCursor_->erase(keyCursor_->begin());
  (*keyCursor_)[entryKey] = value;
}

size_t FallbackChain::cursorCount() const {
  std::shared_lock lock(mu_);
  return keyCursor_ ? keyCursor_->size() : 0;
}

Result<WalkResult> FallbackChain::Walk(const ReqContext* ctx, const std::vector<FallbackEntry>& entries,
                                       std::string_view body, const std::string& session,
                                       const AttemptFunc& attempt) {
  static const ReqContext kBackground;
  const ReqContext& c = ctx != nullptr ? *ctx : kBackground;
  if (entries.empty()) return Fail(Error(kEmptyChain));

  AttemptObserver observer;
  std::shared_ptr<ChainRouter> router;
  {
    std::shared_lock lock(mu_);
    observer = observer_;
    router = router_;
  }
  const std::string model = c.traceModel.value_or("");

  std::optional<Error> lastErr;
  int lastStatus = 0;
  std::set<std::string> finished;
  struct deferredEntry {
    const FallbackEntry* entry;
    std::vector<std::string> pool;
    std::vector<int> idxs;
  };
  std::vector<deferredEntry> deferred;

  auto baseEvent = [&](const FallbackEntry& e, const std::vector<std::string>& pool, int i) {
    AttemptEvent ev;
    ev.EndpointID = e.ID;
    ev.EndpointName = e.Name;
    ev.KeyID = relay::KeyID(pool[i]);
    ev.PoolSize = static_cast<int>(pool.size());
    ev.Model = model;
    return ev;
  };

  auto report = [&](const std::string& name, bool ok, const std::string& msg, const AttemptEvent& ev,
                    const relay::Failure& f) {
    if (router) {
      router->ReportAttempt(ev, f);
    } else if (observer) {
      observer(name, ok, msg, ev.LatencyMs);
    }
  };

  enum class Step { kFail, kAccept, kEntryDone, kNextKey };
  std::optional<Error> stepErr;
  WalkResult accepted;

  auto step = [&](const FallbackEntry& e, const std::vector<std::string>& pool, int i) -> Step {
    const size_t n = pool.size();
    AttemptEvent ev = baseEvent(e, pool, i);
    ev.SessionKey = session;
    Attempt a = attempt(pool[i], e);
    if (a.Err && c.Done()) {
      if (router) router->Release(ev);
      stepErr = Errorf("all upstream endpoints failed, last error: %w", *a.Err);
      return Step::kFail;
    }
    const int status = a.Resp ? a.Resp->status : 0;
    std::string peeked;
    if (!a.Err && a.Resp && status >= 400 && status <= 499) peeked = peekBody(a.Resp);
    const Time now = now_ ? now_() : Now();
    const relay::Failure f = relay::Classify(status, a.Resp ? &a.Resp->header : nullptr, peeked,
                                             a.Err ? &*a.Err : nullptr, now);
    ev.Status = status;
    if (a.Resp) ev.Header = a.Resp->header;
    ev.Body = peeked;
    ev.Err = a.Err;
    ev.LatencyMs = a.LatencyMs;
    if (f.Kind == relay::kKindModelUnserved && ev.Model.empty()) ev.Model = modelOfBody(body);

    if (f.Switch) {
      const std::string msg = a.Err ? a.Err->message() : (a.Resp ? Sprintf("status %d", status) : std::string());
      report(e.Name, false, msg, ev, f);
      lastErr = a.Err;
      lastStatus = status;
      if (a.Resp) drainAndClose(*a.Resp);
      return n > 1 && f.Scope == relay::kScopeKey ? Step::kNextKey : Step::kEntryDone;
    }
    if (cursorFor(e.entryKey(), n) != i) setCursor(e.entryKey(), i);
    report(e.Name, true, "", ev, f);
    accepted.resp = std::move(a.Resp);
    accepted.served = e.Name;
    return Step::kAccept;
  };

  // First pass, in list order, starting each entry at its cursor.
  for (const auto& e : entries) {
    if (e.URL.empty()) continue;
    const std::vector<std::string> pool = e.pool();
    const size_t n = pool.size();
    const std::string key = e.entryKey();
    const int start = cursorFor(key, n);
    std::vector<int> refused;
    for (size_t j = 0; j < n; ++j) {
      const int i = static_cast<int>((start + j) % n);
      if (router && !e.HalfOpen && !router->Gate(baseEvent(e, pool, i))) {
        refused.push_back(i);
        continue;
      }
      const Step s = step(e, pool, i);
      if (s == Step::kFail) return Fail(*stepErr);
      if (s == Step::kAccept) return Result<WalkResult>(std::move(accepted));
      if (s == Step::kEntryDone) {
        finished.insert(key);
        break;
      }
      setCursor(key, static_cast<int>((i + 1) % n));
    }
    if (!refused.empty() && !finished.contains(key)) deferred.push_back({&e, pool, std::move(refused)});
  }

  // Second pass: the keys the breaker refused, as a last resort, ungated.
  for (const auto& d : deferred) {
    for (int i : d.idxs) {
      const Step s = step(*d.entry, d.pool, i);
      if (s == Step::kFail) return Fail(*stepErr);
      if (s == Step::kAccept) return Result<WalkResult>(std::move(accepted));
      if (s == Step::kEntryDone) break;
      setCursor(d.entry->entryKey(), static_cast<int>((i + 1) % d.pool.size()));
    }
  }

  if (lastErr) return Fail(Errorf("all upstream endpoints failed, last error: %w", *lastErr));
  if (lastStatus != 0) return Fail(Errorf("all upstream endpoints failed (last status: %d)", lastStatus));
  return Fail(Error("all upstream endpoints had empty URLs"));
}

Result<WalkResult> FallbackChain::TryUpstream(const ReqContext& ctx, const std::string& method,
                                              const std::string& path, const std::string& rawQuery,
                                              const std::string& body, const http::Header& header,
                                              const std::string& upstreamURL, const std::string& token) {
  std::vector<FallbackEntry> chain;
  {
    std::shared_lock lock(mu_);
    chain.push_back(FallbackEntry{.Name = "primary", .URL = upstreamURL, .Token = token});
    for (const auto& e : entries_)
      if (!e.URL.empty()) chain.push_back(e);
  }
  return TryUpstreamChain(ctx, method, path, rawQuery, body, header, chain);
}

Result<WalkResult> FallbackChain::TryUpstreamChain(const ReqContext& ctx, const std::string& method,
                                                   const std::string& path, const std::string& rawQuery,
                                                   const std::string& body, const http::Header& header,
                                                   const std::vector<FallbackEntry>& entries) {
  ChainForwarder fwd;
  {
    std::shared_lock lock(mu_);
    fwd = forwarder_;
  }
  if (!fwd) return Fail(Error("fallback chain: no forwarding step installed"));
  return fwd(*this, ctx, method, path, rawQuery, body, header, entries);
}

}  // namespace deck::gateway

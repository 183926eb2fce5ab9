/*
 * Checks one tool's route in four steps, launch, credential, model and content, and stops at the
 * first failure. steps() drives the order: launch() probes the program, credential() asks the
 * gateway for its model list, and modelAndContent() sends small chat requests to the candidates
 * that RankModels() has put in price order. Both network steps go through call(), which limits
 * time and body size. The ledger gates the chat requests against the budget, while ok() and fail()
 * record each outcome in res_ until finish() redacts and summarises it. An engine serves a single
 * run, because run() moves the result out.
 */
#include "verify/engine.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "netproxy/netproxy.h"
#include "pricing/pricing.h"
#include "verify/wire.h"

namespace deck::verify {

namespace http = platform::http;

namespace {

// Tracks the chat requests of one run and what they cost. The model-list request is not entered
// here, so it uses up none of maxRequests.
class ledger {
 public:
  explicit ledger(Budget b) : b_(b) {}
  // Prices a request before it is sent: 64 input tokens plus the full output cap. charge() falls
  // back on the same figure.
  double worstCase(const std::string& model) const { return pricing::Cost(model, 64, b_.maxOutputTokens, 0, 0); }
  // Empty when allowed, else why not.
  std::string allow(const std::string& model) const {
    if (requests_ >= b_.maxRequests) return "已达验证请求数上限";
    // Reaching the limit exactly is allowed. With maxUsd 0.01 and 0.004 spent, a worst case of
    // 0.006 passes and 0.007 is refused.
    if (spent_ + worstCase(model) > b_.maxUsd) return "按价目表估算,这个模型的一次请求就会超出验证预算";
    return "";
  }
  // Counts a request that adds no cost: a transport error, an unreadable reply or a status outside
  // 2xx.
  void attempt() { ++requests_; }
  void charge(const std::string& model, const Reply& r) {
    ++requests_;
    // A reply without usage figures is charged at the worst case, so the budget check for a later
    // request never starts from too low a sum.
    spent_ += r.usage ? pricing::Cost(model, r.inputTokens, r.outputTokens, 0, 0) : worstCase(model);
  }
  int requests() const { return requests_; }
  double spent() const { return spent_; }
  const Budget& budget() const { return b_; }

 private:
  Budget b_;
  double spent_ = 0;
  int requests_ = 0;
};

// err is set only when the transport itself failed; status, body and location then keep their
// defaults. An HTTP error status is a normal response with err empty.
struct response {
  std::optional<deck::Error> err;
  int status = 0;
  std::string body;
  std::string location;
  int64_t latencyMs = 0;
};

// Maps a level to its place in res_.steps, so newSteps() must build the steps in this same order.
// Any level not named here lands on index 3, the content step.
std::size_t indexOf(const Level& l) {
  if (l == level::kLaunch) return 0;
  if (l == level::kCredential) return 1;
  if (l == level::kModel) return 2;
  return 3;
}

// Filters by substring in the lower-cased name, wherever it occurs: "Text-Embedding-3" contains
// "embed" and is dropped. A new word in the list therefore also hits longer names that merely
// include it.
bool chatLike(const std::string& name) {
  const std::string low = ToLower(name);
  for (std::string_view w : {"embed", "whisper", "tts", "dall", "image", "rerank", "moderation", "audio", "video",
                             "transcribe", "speech", "realtime", "ocr"}) {
    if (Contains(low, w)) return false;
  }
  return true;
}

class engine {
 public:
  // ledger_ is built from o_.budget, so o_ has to stay declared before ledger_; members are
  // initialised in declaration order, not in the order written here.
  engine(const Context& ctx, Options o) : ctx_(ctx), o_(std::move(o)), ledger_(o_.budget.normalized()) {}

  Result run() {
    if (!o_.now) o_.now = [] { return Now(); };
    if (!o_.runner) o_.runner = toolreg::NewSystemRunner();
    if (!o_.transport) {
      o_.transport = http::DefaultTransport();
      // Only the default transport carries the upstream proxy. With a transport supplied by the
      // caller the flag stays false and viaProxy() answers false.
      viaProxyDefault_ = true;
    }
    const Time start = o_.now();
    // startedAt uses the replaceable clock, but the duration uses the steady one, so a change of
    // the system time during the run cannot distort it.
    const auto startMono = std::chrono::steady_clock::now();
    res_.toolId = o_.tool.id;
    res_.toolName = o_.tool.name;
    res_.supported = true;
    res_.steps = newSteps();
    res_.budgetUsd = ledger_.budget().maxUsd;
    res_.advisories = o_.advisories;
    res_.startedAt = start;
    steps();
    finish(std::chrono::steady_clock::now() - startMono);
    return std::move(res_);
  }

 private:
  Step& step(const Level& l) { return res_.steps[indexOf(l)]; }

  void done(const Level& l) {
    if (o_.onProgress) o_.onProgress(step(l));
  }
  // Reports a modified copy. The stored step keeps its status and title, so the progress text
  // never ends up in the Result.
  void begin(const Level& l, const std::string& text) {
    if (!o_.onProgress) return;
    Step s = step(l);
    s.status = status::kPending;
    s.title = text;
    o_.onProgress(s);
  }
  void ok(const Level& l, const std::string& title, const std::string& detail) {
    Step& s = step(l);
    s.status = status::kOK;
    s.title = title;
    s.detail = detail;
    s.code.clear();
    s.category.clear();
    s.reason.clear();
    s.action.reset();
    done(l);
  }
  // f.level may lie before the step now running: a chat reply can be classified as a credential
  // failure, which then overwrites a credential step already marked OK.
  void fail(const failure& f) {
    Step& s = step(f.level);
    s.status = status::kFail;
    s.code = f.code;
    s.category = f.category;
    s.title = f.title;
    s.reason = f.reason;
    s.detail = f.detail;
    s.action = f.action;
    done(f.level);
    // Only steps still pending are skipped, so a result already recorded is kept. A failure at
    // index 1 skips 2 and 3; a failure at index 3 has nothing after it.
    for (std::size_t i = indexOf(f.level) + 1; i < res_.steps.size(); ++i) {
      if (res_.steps[i].status == status::kPending) {
        res_.steps[i].status = status::kSkipped;
        res_.steps[i].reason = "前面一步没通过,这一步先不做";
      }
    }
  }

  // Turns an ended context into a failed step at the given level and returns true to make the
  // caller stop. A passed deadline is reported as a timeout, any other cause as a cancellation.
  bool canceled(const Level& l) {
    auto err = ctx_.Err();
    if (!err) return false;
    if (Is(*err, ErrContextDeadlineExceeded())) {
      fail(failure{l, "net_timeout", "network", "验证超时",
                   "整个验证用了太久还没跑完,多半是网络慢或被拦,没有产生后续花费。", checkNetworkAction(), "", false});
    } else {
      fail(failure{l, "canceled", "", "已取消", "验证被中止了,没有产生后续花费。", retryAction(), "", false});
    }
    return true;
  }

  bool deadlinePassed() const {
    auto err = ctx_.Err();
    return err && Is(*err, ErrContextDeadlineExceeded());
  }

  // Tells whether a request to the target goes through the upstream proxy. It routes nothing
  // itself; the answer only helps classifyTransport() explain a failure. Local targets and hosts
  // matched by the bypass list count as direct.
  bool viaProxy() const {
    if (!viaProxyDefault_ || !o_.target || o_.target->local) return false;
    const netproxy::Settings cur = netproxy::Current();
    if (!cur.enabled || TrimSpace(cur.url).empty()) return false;
    auto u = ParseURL(TrimSpace(o_.target->endpoint));
    return u && !netproxy::compileBypass(cur.noProxy)(u->host);
  }

  response call(http::ClientRequest req) {
    response out;
    // A redirect must come back as a response, because the callers pass its status and Location to
    // classifyRedirect().
    req.follow_redirects = false;
    req.cancel = ctx_.token();
    req.timeout = o_.requestTimeout;
    // Rounded up, so a request cut by the run's deadline ends after it and
    // the run reports its own timeout rather than the request's.
    if (const auto& deadline = ctx_.deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      // With 25 s per request and 3.2 ms left in the run, the timeout becomes 4 ms. Once the
      // deadline has passed, left is zero or negative and is raised to 1 ms.
      if (left < req.timeout) req.timeout = std::max(left, std::chrono::milliseconds(1));
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto resp = o_.transport->RoundTrip(req);
    // Taken before the body is read, so latency covers the time until RoundTrip() returns and not
    // the download.
    out.latencyMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (!resp) {
      out.err = resp.error();
      return out;
    }
    auto& r = **resp;
    out.status = r.status;
    out.location = r.header.Get("Location");
    char buf[16384];
    while (out.body.size() < kMaxBody) {
      // The last read is shortened so the body never exceeds kMaxBody: at 262000 bytes only 144
      // more are asked for. A read error ends the loop like the end of data, and what arrived so
      // far is kept.
      auto n = r.Read(buf, std::min(sizeof buf, kMaxBody - out.body.size()));
      if (!n || *n == 0) break;
      out.body.append(buf, *n);
    }
    r.Close();
    return out;
  }

  void steps() {
    begin(level::kLaunch, "正在检查工具能不能启动…");
    if (auto f = launch()) {
      fail(*f);
      return;
    }
    // Launch has already passed here, so a cancellation is charged to the next step.
    if (canceled(level::kCredential)) return;
    // A route error wins even when a target is present.
    if (!o_.target || o_.routeErr) {
      routeFailure();
      return;
    }
    const Target& t = *o_.target;
    wire_ = wireOf(t.protocol);
    auto u = ParseURL(TrimSpace(t.endpoint));
    // Rejecting a bad address before any request means the request builders below see only a known
    // wire and an http or https URL with a host.
    if (wire_.empty() || !u || (ToLowerASCII(u->scheme) != "http" && ToLowerASCII(u->scheme) != "https") ||
        u->host.empty()) {
      fail(failure{level::kCredential, "route_invalid", "tool", "接入地址不是有效的网址",
                   "工具里写的接入地址读不懂,重新接入一次。", reconnectAction(), clip(Redact(t.endpoint, {t.key}), 120)});
      return;
    }
    // The result carries just the host, not the path or query of the configured address.
    res_.endpoint = u->host;
    if (TrimSpace(t.key).empty()) {
      fail(failure{level::kCredential, "cred_no_key", "credential", "还没有填密钥",
                   "接入地址有了,但没找到密钥,重新接入时会自动生成。", reconnectAction()});
      return;
    }
    begin(level::kCredential, "正在核对密钥…");
    std::vector<std::string> listed;
    if (auto f = credential(listed)) {
      // Asked before fail(): a request cut off by cancellation also returns a failure, and without
      // this check it would be reported as a network problem.
      if (canceled(level::kCredential)) return;
      fail(*f);
      return;
    }
    begin(level::kModel, "正在发一条最小的测试消息…");
    modelAndContent(listed);
  }

  // Returns nothing on success, having marked the step OK itself; on failure it leaves the marking
  // to steps(). The cases are told apart by phrases in d.error, so they depend on the exact
  // wording of the detector.
  std::optional<failure> launch() {
    toolreg::Context tctx{ctx_.token(), ctx_.deadline()};
    const toolreg::DetectResult d = toolreg::detectOne(tctx, *o_.runner, o_.now(), o_.tool);
    const std::string& name = o_.tool.name;
    const Action reinstall{"install", "重新安装"};
    // Must come before the plain not-installed case, which would also match and hide that a
    // different program of the same name was found.
    if (!d.installed && Contains(d.error, "无法确认")) {
      return failure{level::kLaunch, "launch_identity", "tool", "找到的程序不是 " + name,
                     "电脑上有同名的其他程序,Deck 不会拿它去验证,请重新安装 " + name + "。", reinstall,
                     clip(d.error, 200)};
    }
    if (!d.installed) {
      return failure{level::kLaunch, "launch_not_installed", "tool", "没找到 " + name,
                     "这台电脑上还没有装好它,或装完后需要重开窗口才能找到。", Action{"install", "去安装"}};
    }
    if (d.version.empty() && Contains(d.error, "超时")) {
      return failure{level::kLaunch, "launch_timeout", "tool", name + " 启动太慢",
                     "第一次启动常被杀毒软件扫描拖慢,等一会儿再试;反复超时请重新安装。", retryAction(), d.error};
    }
    if (d.version.empty() && Contains(d.error, "命令失败")) {
      return failure{level::kLaunch, "launch_not_runnable", "tool", name + " 装了但跑不起来",
                     "能找到程序,但运行它的版本命令出错了,常见原因是缺少运行环境或文件损坏。", reinstall, d.error};
    }
    // An installed program with no version still passes if the error matched neither phrase above;
    // the detail is then just its path.
    std::string detail(TrimSpace(d.binary));
    if (!d.version.empty()) detail += " " + d.version;
    ok(level::kLaunch, "工具能启动", detail);
    return std::nullopt;
  }

  // An unsupported tool is not a failure: its pending steps are skipped without fail(), so
  // finish() finds no failed step and sets no failed level, while success still comes out false.
  void routeFailure() {
    if (o_.routeErr && o_.routeErr->unsupported) {
      res_.supported = false;
      res_.secondaryAction = o_.routeErr->action;
      for (auto& s : res_.steps) {
        if (s.status != status::kPending) continue;
        s.status = status::kSkipped;
        s.code = "verify_unsupported";
        s.reason = o_.routeErr->msg;
      }
      return;
    }
    if (o_.routeErr) {
      const auto& e = *o_.routeErr;
      fail(failure{level::kCredential, e.code, e.code == "cred_no_route" ? "tool" : "credential",
                   e.code == "cred_no_key" ? "还没有填密钥" : "这个工具还没接入模型", e.msg, reconnectAction()});
      return;
    }
    // Reached when the caller supplied neither a target nor an error.
    fail(failure{level::kCredential, "", "", "这个工具还没接入模型", "没能读出这个工具的接入配置", reconnectAction()});
  }

  // Returns nothing when the run may go on, which includes gateways that offer no model list. Only
  // a 2xx reply fills listed.
  std::optional<failure> credential(std::vector<std::string>& listed) {
    const Target& t = *o_.target;
    auto req = listRequest(t, wire_);
    if (!req) {
      return failure{level::kCredential, "route_invalid", "tool", "接入地址不是有效的网址", "重新接入一次。",
                     reconnectAction()};
    }
    response r = call(std::move(*req));
    if (r.err) return classifyTransport(level::kCredential, *r.err, t.local, viaProxy(), deadlinePassed());
    if (r.status >= 200 && r.status <= 299) {
      listed = parseModelList(r.body);
      ok(level::kCredential, "凭据有效", Sprintf("网关认可这把密钥,可用模型 %d 个", static_cast<int>(listed.size())));
      step(level::kCredential).latencyMs = r.latencyMs;
      step(level::kCredential).http = r.status;
      return std::nullopt;
    }
    if (isRedirect(r.status)) return classifyRedirect(r.status, r.location);
    // These statuses end the run here. Others, such as 404, 500 or a 429 without quota wording,
    // say too little about the key, so the chat request has to decide.
    if (r.status == 401 || r.status == 402 || r.status == 408 || r.status == 502 || r.status == 504 ||
        (r.status == 429 && hasQuotaWord(ToLower(errorMessage(r.body))))) {
      return classifyHTTP(level::kCredential, r.status, r.body, t.local);
    }
    // listed stays empty on this path, so the model step can use only the model configured in the
    // tool, and ends as model_none if there is none.
    ok(level::kCredential, "凭据待下一步证实", Sprintf("这个网关不提供模型列表(HTTP %d),由真实请求一并验证", r.status));
    step(level::kCredential).http = r.status;
    return std::nullopt;
  }

  void markModelOK(const std::string& model, const response& r) {
    ok(level::kModel, "模型可达", "用最便宜的可用模型 " + model + " 发了一条最小消息");
    Step& s = step(level::kModel);
    s.model = model;
    s.http = r.status;
    s.latencyMs = r.latencyMs;
  }

  void finishFailure(failure f, const std::string& model) {
    // With a single attempt the model name alone says enough; the list is added from two attempts
    // on.
    if (f.level == level::kModel && tried_.size() > 1) {
      f.detail = std::string(TrimSpace(f.detail + "(依次试了 " + Join(tried_, "、") + ")"));
    }
    const Level l = f.level;
    fail(f);
    step(l).model = model;
  }

  // Tries the candidates one after another until one answers with 2xx or fails in a way another
  // model would not cure. Leaving the loop without a return means no verdict yet, and the checks
  // after it choose what to report.
  void modelAndContent(const std::vector<std::string>& listed) {
    const Target& t = *o_.target;
    const Budget& b = ledger_.budget();
    const auto candidates = RankModels(listed, t.models, b.maxRequests);
    const Action pickModel{"pickModel", "选择模型"};
    if (candidates.empty()) {
      fail(failure{level::kModel, "model_none", "model", "没有可以拿来测试的模型",
                   "网关没列出对话模型,工具里也没指定模型,先选一个模型。", pickModel});
      return;
    }
    std::optional<failure> kept;
    std::string refusal;
    for (const auto& model : candidates) {
      if (ctx_.Done()) break;
      if (auto why = ledger_.allow(model); !why.empty()) {
        refusal = why;
        // A used-up request count ends the loop, but a price refusal only skips this model.
        // RankModels() sorts by the plain sum of input and output price, whereas worstCase()
        // weighs each by its tokens, so a later candidate may still fit.
        if (ledger_.requests() >= b.maxRequests) break;
        continue;
      }
      auto req = chatRequest(t, wire_, model, b.maxOutputTokens);
      if (!req) break;
      response r = call(std::move(*req));
      // A 400 that usesCompletionTokens() recognises concerns the form of the request, not the
      // model. The request is rebuilt with the last argument true, and its response replaces the
      // first.
      if (wire_ == "openai-chat" && !r.err && r.status == 400 && usesCompletionTokens(r.body) && !ctx_.Done()) {
        if (auto again = chatRequest(t, wire_, model, b.maxOutputTokens, true)) r = call(std::move(*again));
      }
      tried_.push_back(model);
      if (r.err) {
        // Counted before the context check, so a request cut short by cancellation still shows in
        // the total.
        ledger_.attempt();
        if (ctx_.Done()) break;
        // A transport failure is final, since the other candidates would go to the same endpoint.
        finishFailure(classifyTransport(level::kModel, *r.err, t.local, viaProxy(), deadlinePassed()), model);
        return;
      }
      if (r.status >= 200 && r.status <= 299) {
        const Reply reply = parseReply(wire_, r.body);
        if (!reply.readable) {
          ledger_.attempt();
          // A 2xx status is enough to pass the model step, even though the content step fails
          // right after.
          markModelOK(model, r);
          fail(failure{level::kContent, "content_malformed", "model", "收到了回复,但读不懂",
                       "网关返回的格式和这个工具用的协议对不上,检查线路是不是选对了协议。",
                       Action{"pickModel", "换条线路"}, clip(Redact(r.body, {t.key}), 160)});
          return;
        }
        // charge() also counts the request, so attempt() must not be called on this path.
        ledger_.charge(model, reply);
        markModelOK(model, r);
        res_.model = model;
        if (!reply.text.empty()) {
          // Redact runs before clip. Clipped first, a key lying across the limit would lose its
          // tail, no longer match, and leave its beginning visible.
          ok(level::kContent, "返回了内容", "模型回复:" + clip(Redact(reply.text, {t.key}), 40));
        } else if (reply.reasoning) {
          ok(level::kContent, "返回了内容", "模型已回应(输出上限内只写出了推理过程,线路本身是通的)");
        } else {
          fail(failure{level::kContent, "content_empty", "model", "模型回了空白",
                       "请求成功了,但回复里没有文字。换个模型再试,或稍后重试。", Action{"pickModel", "换个模型"}});
          return;
        }
        Step& c = step(level::kContent);
        c.model = model;
        c.http = r.status;
        c.latencyMs = r.latencyMs;
        return;
      }
      ledger_.attempt();
      failure f = isRedirect(r.status) ? classifyRedirect(r.status, r.location)
                                       : classifyHTTP(level::kModel, r.status, r.body, t.local);
      if (f.level == level::kCredential || !f.nextModel) {
        finishFailure(std::move(f), model);
        return;
      }
      // The first failure is the one reported if no later candidate works; later ones do not
      // replace it.
      if (!kept) kept = std::move(f);
    }
    // Cancellation goes first because the loop also breaks on it. A real failure then outranks a
    // budget refusal, so budget_exceeded is reported only when no chat request was sent.
    if (canceled(level::kModel)) return;
    if (kept) {
      finishFailure(*kept, tried_.empty() ? std::string() : tried_.back());
      return;
    }
    if (!refusal.empty()) {
      fail(failure{level::kModel, "budget_exceeded", "budget", "验证预算不够,没有发请求",
                   refusal + "。这不是故障,放宽一点预算再试即可。", Action{"raiseBudget", "放宽预算再试"}});
      return;
    }
    fail(failure{level::kModel, "model_none", "model", "没有可以拿来测试的模型", "", pickModel});
  }

  void finish(std::chrono::steady_clock::duration took) {
    res_.spentUsd = roundUSD(ledger_.spent());
    res_.requests = ledger_.requests();
    res_.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    std::vector<std::string> secrets;
    if (o_.target) secrets.push_back(o_.target->key);
    // Has to run before the failed step is copied below, or res_.reason would receive the text
    // without redaction.
    for (auto& s : res_.steps) {
      s.detail = Redact(s.detail, secrets);
      s.reason = Redact(s.reason, secrets);
    }
    for (auto& a : res_.advisories) a.detail = Redact(a.detail, secrets);
    // A skipped step also prevents success, not just a failed one.
    res_.success = std::all_of(res_.steps.begin(), res_.steps.end(),
                               [](const Step& s) { return s.status == status::kOK; });
    for (const auto& s : res_.steps) {
      if (s.status != status::kFail) continue;
      res_.failedLevel = s.level;
      res_.code = s.code;
      res_.category = s.category;
      res_.title = s.title;
      res_.reason = s.reason;
      res_.action = s.action;
      break;
    }
  }

  // Held by reference, so the context must outlive the engine. Run() ensures this by using a
  // temporary engine within a single expression.
  const Context& ctx_;
  Options o_;
  ledger ledger_;
  Result res_;
  Wire wire_;
  std::vector<std::string> tried_;
  bool viaProxyDefault_ = false;
};

}  // namespace

// For example, 0.0000123456 scales to 1234.56, rounds to 1235 and gives 0.00001235.
double roundUSD(double usd) { return std::round(usd * 1e8) / 1e8; }

Result Run(const Context& ctx, Options opts) { return engine(ctx, std::move(opts)).run(); }

std::vector<std::string> RankModels(const std::vector<std::string>& listed, const std::vector<std::string>& preferred,
                                    int limit) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  auto take = [&](const std::vector<std::string>& from) {
    for (const auto& raw : from) {
      std::string n(TrimSpace(raw));
      // Duplicates are found ignoring case and the first spelling stays. Preferred names are taken
      // first, so "GPT-X" from the tool's config wins over "gpt-x" from the gateway.
      if (n.empty() || !chatLike(n) || !seen.insert(ToLower(n)).second) continue;
      names.push_back(std::move(n));
    }
  };
  take(preferred);
  take(listed);
  std::vector<std::string> active, retired;
  for (auto& n : names) (pricing::IsRetired(n) ? retired : active).push_back(n);
  // Retired models are used only when no active one is left; the two groups are never mixed.
  std::vector<std::string> out = active.empty() ? retired : active;
  auto price = [](const std::string& n) {
    const auto p = pricing::Resolve(n, "").price;
    return p.InputPerMTok + p.OutputPerMTok;
  };
  // Being preferred only settles ties, through the stable sort: a listed model with a price sum of
  // 1 goes ahead of a preferred one with 12.
  std::stable_sort(out.begin(), out.end(), [&](const std::string& a, const std::string& b) { return price(a) < price(b); });
  // A limit of zero or less counts as 1, so a non-empty list never becomes empty here.
  out.resize(std::min<std::size_t>(out.size(), static_cast<std::size_t>(std::max(limit, 1))));
  return out;
}

// Builds the Result without an engine: the steps are all skipped, and the failure is described on
// the Result itself, where finish() would otherwise copy it from the failed step.
Result Rejected(const std::string& toolId, const std::string& toolName, const std::string& code,
                const Category& category, std::optional<Action> action, const std::string& title,
                const std::string& reason) {
  Result r;
  r.toolId = toolId;
  r.toolName = toolName;
  r.supported = true;
  r.steps = newSteps();
  for (auto& s : r.steps) s.status = status::kSkipped;
  r.failedLevel = level::kLaunch;
  r.code = code;
  r.category = category;
  r.title = title;
  r.reason = reason;
  r.action = std::move(action);
  r.budgetUsd = 0.01;
  r.startedAt = Now();
  return r;
}

}  // namespace deck::verify

#include "recallo/mcpbridge/mcpbridge.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/http/client.h"
#include "recallo/health.h"
#include "recallo/mcpbridge/message.h"

namespace deck::recallo::mcpbridge {

namespace {

using MapJSON = nlohmann::json;  // keys kept sorted, as objects built from maps are written
using OrderedJSON = nlohmann::ordered_json;

constexpr size_t kReadBuffer = 65536;
constexpr size_t kMaxResponse = size_t{16} << 20;
constexpr int kMaxInFlight = 8;

constexpr std::string_view kNotRunning =
    "记忆服务未运行：请在 Deck 的「设置 → 个人记忆」里启动它。(The memory service is not running; start it from Deck, "
    "Settings, Personal memory.)";
constexpr std::string_view kCannotBuild = "无法构造发给记忆服务的请求。(Cannot build the request to the memory service.)";
constexpr std::string_view kUnreadable = "记忆服务的应答无法读取。(The memory service response could not be read.)";
constexpr std::string_view kEmptyAnswer = "记忆服务返回了空应答。(The memory service returned an empty response.)";
constexpr std::string_view kSubmitted =
    "已提交，等待用户在 Deck 里确认。(Submitted. It only takes effect after the user confirms it in Deck.)";

constexpr std::string_view kVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
constexpr std::string_view kDefaultVersion = "2025-06-18";

std::string Marshal(const OrderedJSON& v) {
  json::MarshalOptions o;
  o.indent = "";
  return json::Marshal(v, o);
}

// ---- the five tools ----

struct Property {
  std::string name, type, description;
  std::optional<int> minimum;
};

struct ToolSpec {
  std::string name, description;
  std::vector<Property> properties;
  std::vector<std::string> required;
  bool readOnly;
};

MapJSON Annotations(bool read_only) {
  MapJSON a = MapJSON::object();
  a["readOnlyHint"] = read_only;
  a["destructiveHint"] = false;
  a["openWorldHint"] = false;
  if (!read_only) a["idempotentHint"] = true;
  return a;
}

const std::vector<ToolSpec>& Tools() {
  static const std::vector<ToolSpec> tools = {
      {"conversation_search",
       "Search the user's past conversations (kept locally on their computer) by keyword and return the matching "
       "snippets. Use it when the user refers to something they discussed before.",
       {{"query", "string", "Words to look for in past conversations.", {}},
        {"project", "string", "Optional project to search within; omit to search every project.", {}},
        {"limit", "integer", "Optional maximum number of conversations to return.", 1}},
       {"query"},
       true},
      {"recent_chats",
       "List the user's most recent conversations (title, project, time). Use it to see what they have been working "
       "on lately.",
       {{"limit", "integer", "Optional maximum number of conversations to return.", 1},
        {"before", "string", "Optional RFC 3339 time; only conversations last active before it are returned.", {}},
        {"project", "string", "Optional project to restrict the list to.", {}}},
       {},
       true},
      {"memory_view",
       "View the user's personal memory: the preferences, background and project notes the user keeps. Read-only.",
       {{"project", "string", "Optional project; the global memory plus that project's notes are returned.", {}}},
       {},
       true},
      {"memory_remember",
       "Suggest that the user's personal memory should remember something (a preference, a fact about the user, a "
       "decision). This only SUBMITS A SUGGESTION: it is placed in a confirmation queue in the Kavra Deck app, and "
       "nothing is stored until the user reviews and confirms it there. The user may ignore it, so never assume it "
       "took effect. Do not submit secrets such as passwords, keys or tokens.",
       {{"text", "string",
         "What to remember, as a short self-contained statement about the user, for example: Prefers bun over npm for "
         "frontend work.",
         {}},
        {"project", "string",
         "Optional project path or name this applies to; omit for a global memory. The user picks the final scope "
         "when confirming.",
         {}}},
       {"text"},
       false},
      {"memory_forget",
       "Suggest that something should be forgotten from the user's personal memory. This only SUBMITS A SUGGESTION: "
       "it is placed in a confirmation queue in the Kavra Deck app. After the user confirms, Deck lists the memory "
       "items that match and the user chooses which to delete; nothing is deleted unless the user confirms. The user "
       "may ignore it, so never assume it took effect.",
       {{"text", "string", "What to forget, for example: my old home address.", {}}},
       {"text"},
       false},
  };
  return tools;
}

bool IsTool(std::string_view name) {
  for (const auto& t : Tools()) {
    if (t.name == name) return true;
  }
  return false;
}

bool IsProposalTool(std::string_view name) { return name == "memory_remember" || name == "memory_forget"; }

// {"tools": [...]} with each definition's keys in its record order.
OrderedJSON ToolList() {
  OrderedJSON list = OrderedJSON::array();
  for (const auto& t : Tools()) {
    MapJSON props = MapJSON::object();
    for (const auto& p : t.properties) {
      MapJSON prop = {{"type", p.type}, {"description", p.description}};
      if (p.minimum) prop["minimum"] = *p.minimum;
      props[p.name] = prop;
    }
    MapJSON schema = {{"type", "object"}, {"properties", props}};
    if (!t.required.empty()) schema["required"] = t.required;
    OrderedJSON def = OrderedJSON::object();
    def["name"] = t.name;
    def["description"] = t.description;
    def["inputSchema"] = OrderedJSON(schema);
    def["annotations"] = OrderedJSON(Annotations(t.readOnly));
    list.push_back(std::move(def));
  }
  OrderedJSON out = OrderedJSON::object();
  out["tools"] = std::move(list);
  return out;
}

OrderedJSON ToolResult(std::string_view text, bool is_error) {
  MapJSON item = {{"type", "text"}, {"text", std::string(text)}};
  MapJSON r = {{"content", MapJSON::array({item})}, {"isError", is_error}};
  return OrderedJSON(r);
}

// ---- output ----

class lineWriter {
 public:
  explicit lineWriter(int fd) : fd_(fd) {}

  // One compact line; text that is not JSON is dropped.
  void write(std::string_view json_text) {
    auto line = compact(json_text);
    if (!line) return;
    line->push_back('\n');
    std::lock_guard lock(mu_);
    if (failed_) return;
    std::string_view rest = *line;
    while (!rest.empty()) {
      ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_ = true;
        return;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  bool failed() const {
    std::lock_guard lock(mu_);
    return failed_;
  }

 private:
  int fd_;
  mutable std::mutex mu_;
  bool failed_ = false;
};

std::string ErrorLine(const std::optional<std::string>& id, int code, std::string_view msg) {
  MapJSON err = {{"code", code}, {"message", std::string(msg)}};
  return "{\"jsonrpc\":\"2.0\",\"id\":" + id.value_or("null") + ",\"error\":" + Marshal(OrderedJSON(err)) + "}";
}

std::string ResultLine(const std::string& id, const OrderedJSON& result) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":" + Marshal(result) + "}";
}

// ---- input ----

class lineReader {
 public:
  lineReader(int fd, size_t limit) : fd_(fd), limit_(limit), buf_(kReadBuffer) {}

  enum class Got { kLine, kTooLong, kEnd };

  // The next line without its trailing carriage returns and line feeds.
  Got next(std::string* line) {
    line->clear();
    size_t count = 0;
    bool too_long = false, any = false;
    for (;;) {
      if (pos_ == len_ && !fill()) {
        if (!any) return Got::kEnd;
        break;  // a last line without a line feed
      }
      any = true;
      const char* start = buf_.data() + pos_;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      const size_t take = nl ? static_cast<size_t>(nl - start) + 1 : len_ - pos_;
      pos_ += take;
      count += take;
      if (!too_long && count > limit_) {
        too_long = true;
        line->clear();
        line->shrink_to_fit();
      }
      if (!too_long) line->append(start, take);
      if (nl) break;
    }
    if (too_long) return Got::kTooLong;
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
    return Got::kLine;
  }

 private:
  bool fill() {
    for (;;) {
      ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
      return true;
    }
  }

  int fd_;
  size_t limit_;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;
};

// The media type of a Content-Type value, its parameters left out.
std::string MediaType(std::string_view content_type) {
  return ToLowerASCII(TrimSpace(content_type.substr(0, std::min(content_type.find(';'), content_type.size()))));
}

// ---- the bridge ----

class bridge {
 public:
  bridge(Deps d, int out_fd, std::stop_token stop) : d_(std::move(d)), out_(out_fd), stop_(std::move(stop)) {}

  void handle(std::string_view raw_line);

 private:
  void initialize(const message& msg);
  void call(const message& msg);
  void propose(const message& msg, const toolCall& call);
  void forward(const message& msg, const toolCall& call);
  void fail(const message& msg, std::string_view text) {
    if (msg.ID && !msg.Method.empty()) out_.write(ResultLine(*msg.ID, ToolResult(text, true)));
  }
  void log(std::string_view text, std::string_view key = {}) {
    if (!d_.Log) return;
    std::string line = Sprintf("[kavra-memory-mcp] %s", text);
    if (!key.empty()) line = ReplaceAll(line, key, "***");
    d_.Log(line);
  }

 public:
  Deps d_;
  lineWriter out_;

 private:
  std::stop_token stop_;
  std::mutex queueMu_;
  std::mutex mu_;
  std::string protoVer_;
};

void bridge::handle(std::string_view raw_line) {
  const std::string_view line = TrimSpace(raw_line);
  if (!json::ParseValue(line)) {
    out_.write(ErrorLine(std::nullopt, -32700, "parse error"));
    return;
  }
  if (HasPrefix(line, "[")) {
    out_.write(ErrorLine(std::nullopt, -32600, "JSON-RPC batch requests are not supported"));
    return;
  }
  auto parsed = parseMessage(line);
  if (!parsed) {
    out_.write(ErrorLine(std::nullopt, -32600, "invalid request: " + parsed.error().message()));
    return;
  }
  const message& msg = *parsed;
  if (msg.Method.empty()) {
    if (!msg.Response) out_.write(ErrorLine(msg.ID, -32600, "invalid request: missing method"));
    return;
  }
  if (msg.Method == "initialize") {
    if (msg.ID) initialize(msg);
  } else if (msg.Method == "ping") {
    if (msg.ID) out_.write(ResultLine(*msg.ID, OrderedJSON::object()));
  } else if (msg.Method == "tools/list") {
    if (msg.ID) out_.write(ResultLine(*msg.ID, ToolList()));
  } else if (msg.Method == "tools/call") {
    call(msg);
  } else if (msg.ID) {
    out_.write(ErrorLine(msg.ID, -32601,
                         Sprintf("method %s is not supported by the Deck memory bridge", quoteName(msg.Method))));
  }
}

void bridge::initialize(const message& msg) {
  const std::string asked = msg.Params ? lenientString(*msg.Params, "protocolVersion") : std::string();
  std::string agreed(kDefaultVersion);
  for (auto v : kVersions) {
    if (asked == v) agreed = asked;
  }
  {
    std::lock_guard lock(mu_);
    protoVer_ = agreed;
  }
  MapJSON result = {
      {"capabilities", {{"tools", {{"listChanged", false}}}}},
      {"protocolVersion", agreed},
      {"serverInfo", {{"name", "kavra-memory"}, {"version", "1"}}},
  };
  out_.write(ResultLine(*msg.ID, OrderedJSON(result)));
}

void bridge::call(const message& msg) {
  const toolCall tc = parseToolCall(msg.Params);
  if (!tc.Name || !IsTool(*tc.Name)) {
    if (!msg.ID) return;
    if (!tc.Name) {
      out_.write(ErrorLine(msg.ID, -32602, "invalid params: tools/call needs a string params.name"));
    } else {
      out_.write(ErrorLine(msg.ID, -32602,
                           Sprintf("tool %s is not available through the Deck memory bridge (three read-only tools "
                                   "and two local proposal tools only)",
                                   quoteName(*tc.Name))));
    }
    return;
  }
  if (tc.ArgsInvalid) {
    if (msg.ID) out_.write(ErrorLine(msg.ID, -32602, "invalid params: arguments must be an object without duplicate keys"));
    return;
  }
  if (IsProposalTool(*tc.Name)) {
    if (msg.ID) propose(msg, tc);
    return;
  }
  forward(msg, tc);
}

void bridge::propose(const message& msg, const toolCall& tc) {
  auto arg = [&](std::string_view key) -> const std::string* {
    auto it = tc.Args.find(key);
    return it == tc.Args.end() ? nullptr : &it->second;
  };
  std::optional<std::string> text;
  if (const std::string* raw = arg("text")) text = decodeString(*raw);
  if (!text || TrimSpace(*text).empty()) {
    out_.write(ResultLine(*msg.ID, ToolResult("text is required: a non-empty string.", true)));
    return;
  }
  const bool forget = *tc.Name == "memory_forget";
  std::string project;
  if (!forget) {
    if (const std::string* raw = arg("project"); raw && TrimSpace(*raw) != "null") {
      auto p = decodeString(*raw);
      if (!p) {
        out_.write(ResultLine(*msg.ID, ToolResult("project must be a string.", true)));
        return;
      }
      project = *p;
    }
  }
  const std::string_view kind = forget ? proposals::kForget : proposals::kRemember;
  if (!d_.Proposals) {
    out_.write(
        ResultLine(*msg.ID, ToolResult("The confirmation queue is not available, so nothing was submitted.", true)));
    return;
  }
  Result<proposals::Proposal> added = [&] {
    std::lock_guard lock(queueMu_);
    return d_.Proposals->Add(kind, *text, project);
  }();
  if (!added) {
    log(Sprintf("queue %s proposal: %v", kind, added.error()));
    out_.write(ResultLine(*msg.ID, ToolResult("Could not submit the suggestion: " + added.error().message(), true)));
    return;
  }
  out_.write(ResultLine(*msg.ID, ToolResult(kSubmitted, false)));
}

void bridge::forward(const message& msg, const toolCall& tc) {
  const Context ctx = Context(stop_).WithTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(d_.Timeout));

  std::string body = "{\"jsonrpc\":\"2.0\",";
  if (msg.ID) body += "\"id\":" + *msg.ID + ",";
  body += "\"method\":\"tools/call\",\"params\":{\"name\":" + json::QuoteJSONString(*tc.Name);
  if (tc.RawArgs) {
    auto args = compact(*tc.RawArgs);
    if (!args) return fail(msg, kCannotBuild);
    body += ",\"arguments\":" + *args;
  }
  body += "}}";

  auto ep = d_.Endpoint ? d_.Endpoint() : Result<sidecar::Endpoint>(Fail("no endpoint loader"));
  if (!ep || ep->BaseURL.empty() || ep->APIKey.empty()) {
    const Error why = ep ? Error("the endpoint has no address or key") : ep.error();
    log(Sprintf("sidecar endpoint unavailable: %v", why), ep ? ep->APIKey : std::string());
    return fail(msg, kNotRunning);
  }
  const std::string& key = ep->APIKey;
  if (auto h = VerifyHealth(ctx, d_.HTTP.get(), ep->BaseURL, key); !h) {
    log(Sprintf("sidecar health check failed: %v", h.error()), key);
    return fail(msg, kNotRunning);
  }

  platform::http::ClientRequest req;
  req.method = "POST";
  req.url = std::string(TrimRight(ep->BaseURL, "/")) + "/mcp";
  req.body = std::move(body);
  req.header.Set("Authorization", "Bearer " + key);
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Accept", "application/json, text/event-stream");
  {
    std::lock_guard lock(mu_);
    if (!protoVer_.empty()) req.header.Set("Mcp-Protocol-Version", protoVer_);
  }
  req.cancel = ctx.token();
  if (auto left = ctx.Remaining()) req.timeout = std::max(*left, std::chrono::milliseconds(1));
  auto resp = d_.HTTP->Do(req);
  if (!resp) {
    log(Sprintf("POST /mcp: %v", resp.error()), key);
    return fail(msg, kNotRunning);
  }
  auto& r = **resp;
  std::string data;
  std::optional<Error> read_err;
  char buf[16384];
  while (data.size() <= kMaxResponse) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) {
      read_err = n.error();
      break;
    }
    if (*n == 0) break;
    data.append(buf, *n);
  }
  r.Close();
  if (!read_err && data.size() > kMaxResponse) {
    read_err = Errorf("the response exceeds %d bytes", kMaxResponse);
  }
  if (read_err) {
    log(Sprintf("reading the sidecar response failed: %v (%d bytes)", *read_err, data.size()), key);
    return fail(msg, kUnreadable);
  }
  if (r.status < 200 || r.status > 299) {
    log(Sprintf("POST /mcp: HTTP %d", r.status), key);
    return fail(msg, Sprintf("记忆服务返回了错误 (HTTP %d)。(The memory service returned HTTP %d.)", r.status, r.status));
  }
  std::vector<std::string> messages;
  if (MediaType(r.header.Get("Content-Type")) == "text/event-stream") {
    messages = sseData(data);
  } else if (auto trimmed = TrimSpace(data); !trimmed.empty()) {
    messages.emplace_back(trimmed);
  }
  bool wrote = false;
  for (const auto& m : messages) {
    if (!compact(m)) continue;
    out_.write(m);
    wrote = true;
  }
  if (!wrote) fail(msg, kEmptyAnswer);
}

// The background handlers of every message but "initialize": a fixed set of
// workers, and a submit that waits while all of them are taken, so the reader
// never queues more than the workers can hold.
class taskPool {
 public:
  explicit taskPool(std::function<void(const std::string&)> fn) : fn_(std::move(fn)) {
    for (int i = 0; i < kMaxInFlight; ++i) workers_.emplace_back([this] { work(); });
  }
  ~taskPool() { close(); }

  void submit(std::string line) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_.size() + static_cast<size_t>(busy_) < static_cast<size_t>(kMaxInFlight); });
    pending_.push_back(std::move(line));
    cv_.notify_all();
  }

  // True when every handler finished within d.
  bool waitIdle(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return pending_.empty() && busy_ == 0; });
  }

  // Lets the handlers still running finish, then ends the workers.
  void close() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    workers_.clear();  // joins
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return closing_ || !pending_.empty(); });
      if (pending_.empty()) return;
      std::string line = std::move(pending_.front());
      pending_.pop_front();
      ++busy_;
      lock.unlock();
      try {
        fn_(line);
      } catch (...) {
        // A crash in one message gives no answer; the others go on.
      }
      lock.lock();
      --busy_;
      cv_.notify_all();
    }
  }

  std::function<void(const std::string&)> fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pending_;
  int busy_ = 0;
  bool closing_ = false;
  std::vector<std::jthread> workers_;
};

std::shared_ptr<const platform::http::Client> OwnClient() {
  platform::http::TransportOptions o;
  o.max_idle_conns = 4;
  o.idle_conn_timeout = std::chrono::seconds(30);
  o.proxy = std::nullopt;
  return std::make_shared<const platform::http::Client>(platform::http::NewCurlTransport(o));
}

}  // namespace

std::shared_ptr<Queue> StoreQueue(proposals::Store store) {
  class storeQueue final : public Queue {
   public:
    explicit storeQueue(proposals::Store s) : s_(std::move(s)) {}
    Result<proposals::Proposal> Add(std::string_view kind, std::string_view text, std::string_view project) override {
      return s_.Add(kind, text, project);
    }

   private:
    proposals::Store s_;
  };
  return std::make_shared<storeQueue>(std::move(store));
}

std::vector<std::string> sseData(std::string_view body) {
  std::vector<std::string> out;
  std::vector<std::string> data;
  auto flush = [&] {
    if (!data.empty()) out.push_back(Join(data, "\n"));
    data.clear();
  };
  for (const std::string& raw : Split(body, "\n")) {
    std::string_view line = TrimRight(raw, "\r");
    if (line.empty()) {
      flush();
      continue;
    }
    if (HasPrefix(line, "data:")) {
      line.remove_prefix(5);
      if (HasPrefix(line, " ")) line.remove_prefix(1);
      data.emplace_back(line);
    }
  }
  flush();
  return out;
}

int Run(const Context& ctx, int in_fd, int out_fd, Deps d) {
  using namespace std::chrono_literals;
  if (d.Timeout < 1ns) d.Timeout = 30s;
  if (d.Grace < 1ns) d.Grace = 3s;
  if (d.MaxLineBytes < 1) d.MaxLineBytes = kDefaultMaxLineBytes;
  if (!d.HTTP) d.HTTP = OwnClient();

  std::stop_source run_stop;
  std::stop_callback parent_stop(ctx.token(), [&] { run_stop.request_stop(); });
  bridge b(std::move(d), out_fd, run_stop.get_token());
  taskPool pool([&b](const std::string& text) { b.handle(text); });

  lineReader reader(in_fd, static_cast<size_t>(b.d_.MaxLineBytes));
  std::string line;
  for (;;) {
    if (b.out_.failed()) break;
    const auto got = reader.next(&line);
    if (got == lineReader::Got::kEnd) break;
    if (got == lineReader::Got::kTooLong) {
      b.out_.write(ErrorLine(std::nullopt, -32600, Sprintf("message exceeds %d bytes", b.d_.MaxLineBytes)));
      continue;
    }
    if (TrimSpace(line).empty()) continue;
    if (lenientString(TrimSpace(line), "method") == "initialize") {
      // In the reading loop: the agreed version is in place before any later line.
      b.handle(line);
      continue;
    }
    pool.submit(std::move(line));
    line = std::string();
  }

  if (!pool.waitIdle(std::chrono::duration_cast<std::chrono::milliseconds>(b.d_.Grace))) {
    // Forwarded calls still running are aborted and answer as failures.
    run_stop.request_stop();
  }
  pool.close();
  return 0;
}

}  // namespace deck::recallo::mcpbridge

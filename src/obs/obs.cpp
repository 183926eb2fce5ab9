/*
 * Turns each finished gateway request into one span and a few metric points and posts them as OTLP
 * JSON. New checks the endpoint, then builds a TracerProvider and a MeterProvider, each with its
 * own Exporter and background thread, and otelRecorder feeds both. Spans are queued and leave
 * once, in batches; metrics are running totals that are sent again in full at each interval. In
 * both providers a mutex guards the shared state and is released during network calls, so
 * recording does not wait for the collector. Shutdown stops and joins the thread and sends what is
 * left.
 */
#include "obs/obs.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <variant>
#include <vector>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "platform/http/client.h"

namespace deck::obs {
namespace {

namespace http = deck::platform::http;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kScope = "kavra-deck/gateway";

using AttrValue = std::variant<std::string, int64_t, bool, double>;
using Attrs = std::vector<std::pair<std::string, AttrValue>>;

// The result has a single key, chosen by the type the variant holds: the integer 120 becomes
// {"intValue":"120"} and true becomes {"boolValue":true}.
ojson anyValue(const AttrValue& v) {
  ojson o = ojson::object();
  if (auto* s = std::get_if<std::string>(&v)) {
    o["stringValue"] = *s;
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    o["intValue"] = std::to_string(*i);  // int64 travels as a string in OTLP JSON
  } else if (auto* b = std::get_if<bool>(&v)) {
    o["boolValue"] = *b;
  } else {
    o["doubleValue"] = std::get<double>(v);
  }
  return o;
}

ojson attrsJSON(const Attrs& attrs) {
  ojson a = ojson::array();
  for (const auto& [k, v] : attrs) a.push_back(ojson{{"key", k}, {"value", anyValue(v)}});
  return a;
}

// Model names and error texts come from outside and may hold invalid UTF-8; it is replaced here,
// where the default handler would throw.
std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

std::string hex(const unsigned char* p, size_t n) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::string randomHex(size_t bytes) {
  // One generator per thread lets request threads draw ids without a lock. Each byte takes the low
  // 8 bits of one draw, and the result has two characters per byte, so 16 bytes give 32.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::vector<unsigned char> b(bytes);
  do {
    for (auto& c : b) c = static_cast<unsigned char>(gen());
  } while (std::all_of(b.begin(), b.end(), [](unsigned char c) { return c == 0; }));  // all-zero ids are invalid
  return hex(b.data(), b.size());
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a '%' followed by two hex digits is decoded: "a%2Cb" becomes "a,b". A cut-off or
    // malformed escape such as "%4" or "%zz" is copied as it stands, which also keeps stoi from
    // throwing.
    if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

HTTPOpts httpOpts(std::string_view endpoint, const std::map<std::string, std::string>& headers,
                  std::string_view path) {
  HTTPOpts o;
  o.headers = headers;
  std::string ep(TrimSpace(endpoint));
  if (ep.empty()) ep = "localhost:4318";  // the exporter's own default
  if (ep.find("://") != std::string::npos) {
    o.url = ep;
    o.tls = ep.starts_with("https://");
    return o;
  }
  o.url = "http://" + ep + std::string(path);
  return o;
}

// Posts OTLP/HTTP JSON export bodies to one URL.
class Exporter {
 public:
  Exporter(HTTPOpts opts, std::chrono::milliseconds timeout) : opts_(std::move(opts)), timeout_(timeout) {}

  Result<void> Export(std::string body) const {
    http::ClientRequest req;
    req.method = "POST";
    req.url = opts_.url;
    req.body = std::move(body);
    req.timeout = timeout_;
    // A redirect is not followed, so its 3xx status reaches the range check below and counts as a
    // failed export.
    req.follow_redirects = false;
    req.header.Set("Content-Type", "application/json");
    for (const auto& [k, v] : opts_.headers) req.header.Set(k, v);
    auto resp = http::Client().Do(req);
    if (!resp) return Fail(Wrap(resp.error(), "export to " + opts_.url));
    // The status is all that matters; the body is read only to drain it, up to 1 MiB, and its
    // content is ignored.
    int status = (*resp)->status;
    (void)(*resp)->ReadAll(1 << 20);
    (*resp)->Close();
    if (status < 200 || status >= 300) return Fail(Sprintf("export to %s: status %d", opts_.url, status));
    return {};
  }

 private:
  const HTTPOpts opts_;
  const std::chrono::milliseconds timeout_;
};

Result<void> checkURL(const HTTPOpts& o) {
  std::string_view u = o.url;
  size_t sep = u.find("://");
  std::string scheme = ToLowerASCII(u.substr(0, sep));
  std::string_view rest = u.substr(sep + 3);
  if ((scheme != "http" && scheme != "https") || rest.empty() || rest.front() == '/') {
    return Fail(Sprintf("invalid endpoint URL %q", o.url));
  }
  return {};
}

ojson resourceJSON(const std::vector<std::pair<std::string, std::string>>& res) {
  Attrs a;
  for (const auto& [k, v] : res) a.emplace_back(k, v);
  return ojson{{"attributes", attrsJSON(a)}};
}

// A finished span waiting for export. Times are nanoseconds since the Unix epoch, and errDesc is
// sent only when `error` is set.
struct SpanData {
  std::string traceID, spanID, name;
  int64_t startNs = 0, endNs = 0;
  Attrs attrs;
  std::string errDesc;
  bool error = false;
};

// Spans queue here and leave in batches on a background thread.
class TracerProvider {
 public:
  TracerProvider(std::shared_ptr<Exporter> exp, ojson resource, ExportOptions opts)
      : exp_(std::move(exp)), resource_(std::move(resource)), opts_(opts) {
    // The thread starts in the constructor body, when all members exist, because loop() uses the
    // mutex and the queue right away.
    thread_ = std::thread([this] { loop(); });
  }
  ~TracerProvider() { (void)Shutdown(); }

  // Called on request threads, so it never blocks on the network. A span that arrives after
  // Shutdown or finds the queue full is dropped without a report. The thread is woken early only
  // when a full batch is ready; smaller amounts wait for batchDelay.
  void End(SpanData s) {
    std::lock_guard lock(mu_);
    if (stopped_ || queue_.size() >= opts_.maxQueue) return;  // a full queue drops, as batchers do
    queue_.push_back(std::move(s));
    if (queue_.size() >= opts_.maxBatch) cv_.notify_all();
  }

  // Sets the flag under the lock so that loop() cannot miss it, then lets go of the lock before
  // the join, because loop() needs it to drain the queue. A second call, such as the destructor's,
  // returns success at once.
  Result<void> Shutdown() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return {};
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    if (lastErr_) return Fail(*lastErr_);
    return {};
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      // Wakes for a full batch, for a stop, or after batchDelay with whatever is there, possibly
      // nothing.
      cv_.wait_for(lock, opts_.batchDelay, [&] { return stopped_ || queue_.size() >= opts_.maxBatch; });
      // Read before draining: once stopped_ is set, End adds nothing more, so a round that starts
      // with it set empties the queue for good. If the stop comes during an export below, the loop
      // goes round once more and the wait returns immediately.
      bool last = stopped_;
      lastErr_.reset();
      while (!queue_.empty()) {
        std::vector<SpanData> batch;
        // With maxBatch 512, a backlog of 1200 spans leaves as 512, 512 and 176.
        while (!queue_.empty() && batch.size() < opts_.maxBatch) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        // `batch` now belongs to this thread alone, so End can go on queueing while the export
        // runs. A batch whose export fails is not put back.
        lock.unlock();
        auto r = exp_->Export(encode(batch));
        lock.lock();
        if (!r) lastErr_ = r.error();
      }
      if (last) return;
    }
  }

  std::string encode(const std::vector<SpanData>& batch) const {
    ojson spans = ojson::array();
    for (const auto& s : batch) {
      ojson j{{"traceId", s.traceID},
              {"spanId", s.spanID},
              {"name", s.name},
              {"kind", 3},  // SPAN_KIND_CLIENT
              {"startTimeUnixNano", std::to_string(s.startNs)},
              {"endTimeUnixNano", std::to_string(s.endNs)},
              {"attributes", attrsJSON(s.attrs)}};
      // A successful span carries no status object at all.
      if (s.error) j["status"] = ojson{{"code", 2}, {"message", s.errDesc}};
      spans.push_back(std::move(j));
    }
    ojson body{{"resourceSpans",
                ojson::array({ojson{{"resource", resource_},
                                    {"scopeSpans", ojson::array({ojson{{"scope", ojson{{"name", kScope}}},
                                                                       {"spans", std::move(spans)}}})}}})}};
    return dump(body);
  }

  const std::shared_ptr<Exporter> exp_;
  const ojson resource_;
  const ExportOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SpanData> queue_;
  bool stopped_ = false;
  std::optional<Error> lastErr_;
  std::thread thread_;
};

// The identity of an attribute set: its members in key order.
std::string setKey(Attrs& attrs) {
  // Sorting makes {a, b} and {b, a} the same point. It happens in place, so the caller's list is
  // left in key order too.
  std::stable_sort(attrs.begin(), attrs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string key;
  for (const auto& [k, v] : attrs) {
    key += k;
    key += '\x1f';
    // The type's index goes before the value, so the string "200" (written 0200) and the integer
    // 200 (written 1200) give different keys. The control characters around it mark where a name
    // and a value end.
    key += static_cast<char>('0' + v.index());
    std::visit(
        [&key](const auto& x) {
          if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>) {
            key += x;
          } else {
            key += std::to_string(x);
          }
        },
        v);
    key += '\x1e';
  }
  return key;
}

// The running state of one attribute set in a histogram. `buckets` has one entry more than
// defaultBuckets(), and a count of 0 marks a point that has not been filled in yet.
struct HistPoint {
  Attrs attrs;
  uint64_t count = 0;
  double sum = 0, min = 0, max = 0;
  std::vector<uint64_t> buckets;
};

// `histogram` decides which map is used: `hist` when set, otherwise `sums`. Both are keyed by
// setKey, with the attributes kept beside the numbers for export.
struct Instrument {
  std::string name, unit, description;
  bool histogram = false;
  bool integer = false;
  std::map<std::string, HistPoint> hist;
  std::map<std::string, std::pair<Attrs, int64_t>> sums;
};

// Cumulative aggregation of the instruments, exported periodically and at
// shutdown on a background thread.
class MeterProvider {
 public:
  MeterProvider(std::shared_ptr<Exporter> exp, ojson resource, ExportOptions opts)
      : exp_(std::move(exp)), resource_(std::move(resource)), opts_(opts), startNs_(Now().UnixNano()) {
    thread_ = std::thread([this] { loop(); });
  }
  ~MeterProvider() { (void)Shutdown(); }

  // Returns an index for RecordHist and AddSum. It stays valid because instruments are only
  // appended, whereas a pointer could dangle when the vector grows.
  size_t Add(std::string name, std::string unit, std::string description, bool histogram, bool integer) {
    std::lock_guard lock(mu_);
    instruments_.push_back(Instrument{std::move(name), std::move(unit), std::move(description), histogram, integer});
    return instruments_.size() - 1;
  }

  void RecordHist(size_t idx, double v, Attrs attrs) {
    // The key is built before the lock is taken, which keeps sorting and string work out of the
    // critical section, and before `attrs` is moved away.
    std::string key = setKey(attrs);
    std::lock_guard lock(mu_);
    auto& p = instruments_[idx].hist[key];
    if (p.count == 0) {
      p.attrs = std::move(attrs);
      p.buckets.assign(defaultBuckets().size() + 1, 0);
      // The first value sets both ends; starting from the default 0 would give a false minimum for
      // positive values.
      p.min = p.max = v;
    }
    const auto& b = defaultBuckets();
    // Buckets are (previous, bound]; the last one is above every bound.
    size_t i = std::lower_bound(b.begin(), b.end(), v) - b.begin();
    // For 120 the first bound not below it is 250, so i is 7. Exactly 100 stays in bucket 6, and
    // 10001 passes all 15 bounds and lands in bucket 15, the extra one.
    p.buckets[i]++;
    p.count++;
    p.sum += v;
    p.min = std::min(p.min, v);
    p.max = std::max(p.max, v);
  }

  void AddSum(size_t idx, int64_t v, Attrs attrs) {
    std::string key = setKey(attrs);
    std::lock_guard lock(mu_);
    auto& p = instruments_[idx].sums[key];
    // The attributes are stored on the first call for a key; later calls find them in place and
    // only add to the total.
    if (p.first.empty()) p.first = std::move(attrs);
    p.second += v;
  }

  Result<void> Shutdown() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return {};
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Collected after the join, so no periodic export is still running and this last body holds
    // the final totals. Its result is the one reported to the caller.
    auto body = collect();
    if (!body.empty()) return exp_->Export(std::move(body));
    return {};
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      // A stop leaves without exporting, since Shutdown sends the last body itself.
      if (cv_.wait_for(lock, opts_.metricInterval, [&] { return stopped_; })) return;
      // collect() locks mu_ itself, and the mutex is not recursive, so it must be free here.
      lock.unlock();
      // A failed export is ignored: totals are not reset after sending, so the next export carries
      // the same counts and more.
      if (auto body = collect(); !body.empty()) (void)exp_->Export(std::move(body));
      lock.lock();
    }
  }

  // The export body of every point so far; empty when nothing was recorded.
  std::string collect() {
    // Held for the whole pass, so the points form one consistent snapshot under a single
    // timestamp.
    std::lock_guard lock(mu_);
    std::string now = std::to_string(Now().UnixNano());
    std::string start = std::to_string(startNs_);
    ojson metrics = ojson::array();
    for (const auto& in : instruments_) {
      ojson points = ojson::array();
      ojson m{{"name", in.name}, {"description", in.description}};
      if (!in.unit.empty()) m["unit"] = in.unit;
      if (in.histogram) {
        for (const auto& [_, p] : in.hist) {
          ojson counts = ojson::array();
          for (auto c : p.buckets) counts.push_back(std::to_string(c));
          points.push_back(ojson{{"attributes", attrsJSON(p.attrs)},
                                 {"startTimeUnixNano", start},
                                 {"timeUnixNano", now},
                                 {"count", std::to_string(p.count)},
                                 {"sum", p.sum},
                                 {"bucketCounts", std::move(counts)},
                                 {"explicitBounds", defaultBuckets()},
                                 {"min", p.min},
                                 {"max", p.max}});
        }
        // An instrument without points is left out, not sent with an empty list.
        if (points.empty()) continue;
        m["histogram"] = ojson{{"aggregationTemporality", 2}, {"dataPoints", std::move(points)}};
      } else {
        for (const auto& [_, p] : in.sums) {
          points.push_back(ojson{{"attributes", attrsJSON(p.first)},
                                 {"startTimeUnixNano", start},
                                 {"timeUnixNano", now},
                                 {"asInt", std::to_string(p.second)}});
        }
        if (points.empty()) continue;
        m["sum"] = ojson{{"aggregationTemporality", 2}, {"isMonotonic", true}, {"dataPoints", std::move(points)}};
      }
      metrics.push_back(std::move(m));
    }
    // The empty string tells loop() and Shutdown that there is nothing to post.
    if (metrics.empty()) return {};
    ojson body{{"resourceMetrics",
                ojson::array({ojson{{"resource", resource_},
                                    {"scopeMetrics", ojson::array({ojson{{"scope", ojson{{"name", kScope}}},
                                                                         {"metrics", std::move(metrics)}}})}}})}};
    return dump(body);
  }

  const std::shared_ptr<Exporter> exp_;
  const ojson resource_;
  const ExportOptions opts_;
  const int64_t startNs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Instrument> instruments_;
  bool stopped_ = false;
  std::thread thread_;
};

// Holds no lock of its own: after the constructor its members only get read, and the two providers
// do the locking for concurrent requests.
class otelRecorder final : public Recorder {
 public:
  otelRecorder(std::shared_ptr<TracerProvider> tp, std::shared_ptr<MeterProvider> mp) : tp_(tp), mp_(mp) {
    tokenUsage_ = mp_->Add("gen_ai.client.token.usage", "{token}", "Number of input and output tokens used per request",
                           true, true);
    requestDur_ = mp_->Add("gen_ai.client.operation.duration", "ms", "Gateway request latency", true, false);
    requestCount_ = mp_->Add("gen_ai.client.requests", "", "Count of gateway requests by response status", false, true);
  }

  // Recorder
  void RecordRequest(const RequestObservation& o) override {
    SpanData s;
    // Each request is a trace of its own, with fresh ids and no parent span.
    s.traceID = randomHex(16);
    s.spanID = randomHex(8);
    // An empty operation names the span "gen_ai.chat", but the operation attribute keeps the empty
    // value.
    s.name = "gen_ai." + (o.Operation.empty() ? std::string("chat") : o.Operation);
    s.attrs = spanAttributes(o);
    if (!o.StartTime.IsZero()) {
      // LatencyMs is scaled to nanoseconds: 250 ms puts the end 250,000,000 after the start.
      // Without a start time both ends are set to now, and the latency shows only in the duration
      // histogram.
      s.startNs = o.StartTime.UnixNano();
      s.endNs = s.startNs + o.LatencyMs * 1'000'000;
    } else {
      s.startNs = s.endNs = Now().UnixNano();
    }
    if (!o.Err.empty()) {
      s.error = true;
      s.errDesc = o.Err;
    }
    tp_->End(std::move(s));
    recordMetrics(o);
  }

 private:
  static Attrs spanAttributes(const RequestObservation& o) {
    Attrs a{{"gen_ai.operation.name", o.Operation},
            {"gen_ai.request.model", o.Model},
            {"gen_ai.response.model", o.Model},
            {"gen_ai.usage.input_tokens", o.TokensIn},
            {"gen_ai.usage.output_tokens", o.TokensOut},
            {"gen_ai.streaming", o.Streaming},
            {"http.response.status_code", int64_t{o.StatusCode}}};
    if (!o.ServedBy.empty()) a.emplace_back("server.address", o.ServedBy);
    if (!o.MatchedBy.empty()) a.emplace_back("kavra.relay.matched_by", o.MatchedBy);
    return a;
  }

  // Each distinct set becomes a point that stays in memory and in each later export, so only
  // attributes with few values belong here; a request id would make the maps grow with traffic.
  static Attrs baseMetricAttributes(const RequestObservation& o) {
    Attrs a{{"gen_ai.operation.name", o.Operation}, {"gen_ai.request.model", o.Model}};
    if (!o.ServedBy.empty()) a.emplace_back("server.address", o.ServedBy);
    return a;
  }

  void recordMetrics(const RequestObservation& o) {
    // A request without tokens adds no point, so failed requests do not pull the token histogram
    // towards zero. Duration and count below are recorded for failures as well.
    if (o.TokensIn > 0) {
      Attrs a = baseMetricAttributes(o);
      a.emplace_back("gen_ai.token.type", std::string("input"));
      mp_->RecordHist(tokenUsage_, static_cast<double>(o.TokensIn), std::move(a));
    }
    if (o.TokensOut > 0) {
      Attrs a = baseMetricAttributes(o);
      a.emplace_back("gen_ai.token.type", std::string("output"));
      mp_->RecordHist(tokenUsage_, static_cast<double>(o.TokensOut), std::move(a));
    }
    mp_->RecordHist(requestDur_, static_cast<double>(o.LatencyMs), baseMetricAttributes(o));
    Attrs c = baseMetricAttributes(o);
    c.emplace_back("http.response.status_code", int64_t{o.StatusCode});
    mp_->AddSum(requestCount_, 1, std::move(c));
  }

  std::shared_ptr<TracerProvider> tp_;
  std::shared_ptr<MeterProvider> mp_;
  size_t tokenUsage_ = 0, requestDur_ = 0, requestCount_ = 0;
};

}  // namespace

// The bounds must stay in ascending order, because RecordHist searches them with lower_bound.
const std::vector<double>& defaultBuckets() {
  static const std::vector<double> b{0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000};
  return b;
}

HTTPOpts traceHTTPOpts(std::string_view endpoint, const std::map<std::string, std::string>& headers) {
  return httpOpts(endpoint, headers, "/v1/traces");
}
HTTPOpts metricHTTPOpts(std::string_view endpoint, const std::map<std::string, std::string>& headers) {
  return httpOpts(endpoint, headers, "/v1/metrics");
}

std::vector<std::pair<std::string, std::string>> newResource(std::string_view serviceName,
                                                             std::string_view serviceVersion) {
  std::vector<std::pair<std::string, std::string>> res;
  // Replaces the value of a known key where it stands, so the list has no duplicate keys and keeps
  // the order in which keys first appeared.
  auto put = [&](std::string k, std::string v) {
    for (auto& [ek, ev] : res) {
      if (ek == k) {
        ev = std::move(v);
        return;
      }
    }
    res.emplace_back(std::move(k), std::move(v));
  };
  // Splitting on commas comes before decoding, so a value can hold a comma as %2C: "region=eu%2C1"
  // gives "eu,1". Items without '=' or with a blank key are skipped, and only the first '='
  // separates, so a value may contain more.
  for (auto item : Split(Getenv("OTEL_RESOURCE_ATTRIBUTES").value_or(""), ",")) {
    size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string k(TrimSpace(std::string_view(item).substr(0, eq)));
    if (k.empty()) continue;
    put(k, percentDecode(TrimSpace(std::string_view(item).substr(eq + 1))));
  }
  if (auto sn = Getenv("OTEL_SERVICE_NAME").value_or(""); !sn.empty()) put("service.name", sn);
  // Runs unconditionally, so the argument, or "kavra-deck" when it is empty, wins over both
  // environment variables.
  put("service.name", serviceName.empty() ? "kavra-deck" : std::string(serviceName));
  put("service.version", std::string(serviceVersion));
  return res;
}

Result<Built> New(std::string_view serviceName, std::string_view serviceVersion, std::string_view endpoint,
                  const std::map<std::string, std::string>& headers, const ExportOptions& opts) {
  // Both URLs are checked before either provider is built, because building one starts its thread.
  auto to = traceHTTPOpts(endpoint, headers);
  if (auto ok = checkURL(to); !ok) return Fail(Errorf("otlp trace exporter: %w", ok.error()));
  auto mo = metricHTTPOpts(endpoint, headers);
  if (auto ok = checkURL(mo); !ok) return Fail(Errorf("otlp metric exporter: %w", ok.error()));
  ojson resource = resourceJSON(newResource(serviceName, serviceVersion));
  auto tp = std::make_shared<TracerProvider>(std::make_shared<Exporter>(to, opts.exportTimeout), resource, opts);
  auto mp = std::make_shared<MeterProvider>(std::make_shared<Exporter>(mo, opts.exportTimeout), resource, opts);
  Built b;
  // The recorder and the shutdown function share the providers, so these live until both are gone.
  b.recorder = std::make_shared<otelRecorder>(tp, mp);
  // The timeout bounds each export request; both flushes run in order.
  b.shutdown = [tp, mp](std::chrono::milliseconds) -> Result<void> {
    // A failed span flush does not keep the metrics from being sent; when both fail, the two
    // messages are joined by a newline.
    std::vector<std::string> errs;
    if (auto r = tp->Shutdown(); !r) errs.push_back(r.error().message());
    if (auto r = mp->Shutdown(); !r) errs.push_back(r.error().message());
    if (errs.empty()) return {};
    return Fail(Join(errs, "\n"));
  };
  return b;
}

}  // namespace deck::obs

#include "presence/probes.h"

#include <charconv>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/http/client.h"
#include "proxydetect/proxydetect.h"

namespace deck::presence {

namespace {

std::string fromEnv(std::string_view name, std::string_view fallback) {
  auto v = Getenv(name);
  std::string s = v ? std::string(TrimSpace(*v)) : "";
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s.empty() ? std::string(fallback) : s;
}

std::string portOf(const std::string& base) {
  auto u = ParseURL(base);
  return u ? u->Port() : "";
}

// One GET through a direct connection (loopback never goes through the
// upstream proxy): status exactly 200 and a JSON object within the limit.
std::optional<nlohmann::ordered_json> getJSON(const Context& ctx, const std::string& url) {
  if (ctx.Done()) return std::nullopt;
  platform::http::ClientRequest req;
  req.url = url;
  auto left = ctx.Remaining().value_or(kProbeTimeout);
  req.timeout = std::min(left, kProbeTimeout);
  if (req.timeout.count() <= 0) return std::nullopt;
  req.connect_timeout = req.timeout;
  req.proxy = platform::http::Proxy{};
  req.follow_redirects = false;
  req.cancel = ctx.token();
  auto resp = platform::http::Client().Do(req);
  if (!resp) return std::nullopt;
  if ((*resp)->status != 200) return std::nullopt;
  auto body = (*resp)->ReadAll(kProbeBodyLimit);
  if (!body) return std::nullopt;
  auto doc = json::Unmarshal(*body);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// A whole decimal integer, as the port file holds it.
std::optional<long> parsePort(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::string BrennURL() { return fromEnv("KAVRA_BRENN_URL", kBrennURL); }
std::string OrvekURL() { return fromEnv("KAVRA_ORVEK_URL", kOrvekURL); }

Probe probeRecallo(const Context& ctx, std::string_view home) {
  Probe p{.Product = "recallo"};
  if (home.empty()) return p;
  const std::string dir = JoinPath(home, ".recallo-r");
  auto text = ReadFile(JoinPath(dir, "daemon.port"));
  if (!text) return p;
  auto port = parsePort(TrimSpace(*text));
  if (!port || *port < 1 || *port > 65535) return p;
  const std::string addr = "127.0.0.1:" + std::to_string(*port);
  auto left = ctx.Remaining().value_or(kProbeTimeout);
  if (ctx.Done() || !proxydetect::CanConnect(addr, static_cast<int>(std::min(left, kProbeTimeout).count()))) return p;
  p.Found = true;
  p.DataDir = dir;
  p.Detail = "daemon.port → " + addr;
  return p;
}

Probe probeBrenn(const Context& ctx) {
  Probe p{.Product = "brenn"};
  const std::string base = BrennURL();
  auto doc = getJSON(ctx, base + "/api/v1/status");
  if (!doc || !doc->contains("capabilities")) return p;
  p.Found = true;
  p.Endpoints.REST = base;
  p.Detail = "KB API :" + portOf(base);
  return p;
}

Probe probeOrvek(const Context& ctx) {
  Probe p{.Product = "orvek"};
  const std::string base = OrvekURL();
  auto doc = getJSON(ctx, base + "/health");
  if (!doc) return p;
  const auto* components = json::MemberValue(*doc, "components");
  if (!components || !components->is_object()) return p;
  const auto* engine = json::MemberValue(*components, "queue_engine");
  if (!engine || !engine->is_string() || engine->get<std::string>().empty()) return p;
  const auto* version = json::MemberValue(*doc, "api_version");
  p.Found = true;
  if (version && version->is_string()) p.Version = version->get<std::string>();
  p.Endpoints.REST = base;
  p.Detail = "orvek-rest :" + portOf(base);
  return p;
}

std::vector<Probe> RunProbes(const Context& ctx, std::string_view home_in, const LocalModelProbe& localModels) {
  const std::string home(home_in);
  std::vector<std::function<Probe(const Context&)>> probes = {
      [home](const Context& c) { return probeRecallo(c, home); },
      [](const Context& c) { return probeBrenn(c); },
      [](const Context& c) { return probeOrvek(c); },
  };
  if (localModels) {
    probes.push_back([&localModels](const Context& c) {
      Probe p{.Product = "local-models"};
      auto [found, detail] = localModels(c);
      p.Found = found;
      p.Detail = std::move(detail);
      return p;
    });
  }
  std::vector<Probe> out(probes.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    threads.emplace_back([&, i] {
      const Context pctx = ctx.WithTimeout(kProbeTimeout);
      try {
        out[i] = probes[i](pctx);
      } catch (...) {
        out[i] = Probe{};
      }
    });
  }
  for (auto& t : threads) t.join();
  // A probe that threw still names its product.
  const char* names[] = {"recallo", "brenn", "orvek", "local-models"};
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i].Product.empty()) out[i].Product = names[i];
  }
  return out;
}

}  // namespace deck::presence

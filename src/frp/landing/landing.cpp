#include "frp/landing/landing.h"

#include <memory>

#include "base/strings.h"
#include "base/url.h"
#include "frp/landing/tpl.h"

namespace deck::frp::landing {

namespace http = platform::http;

namespace {

const Template& landingTemplate() {
  static const Template t = [] {
    auto parsed = Template::Parse("landing",
#include "frp/landing/assets/landing.html.inc"
    );
    if (!parsed) {
      std::fprintf(stderr, "landing page template: %s\n", parsed.error().what());
      std::abort();
    }
    return *parsed;
  }();
  return t;
}

// Prepared when the program starts, so a broken page stops it there.
[[maybe_unused]] const Template& g_prepared = landingTemplate();

}  // namespace

std::string DefaultSourceURL() { return DECK_SOURCE_REPO_URL; }

std::string normalHTTPURL(std::string_view text) {
  auto u = ParseURL(text);
  if (!u) return "";
  const std::string scheme = ToLowerASCII(u->scheme);
  if ((scheme != "http" && scheme != "https") || u->host.empty()) return "";
  // The scheme is the only part written in more than one way here.
  const size_t colon = text.find(':');
  return scheme + std::string(text.substr(colon));
}

std::string resolveSourceURL(std::string_view text) {
  std::string u = normalHTTPURL(text);
  return u.empty() ? DefaultSourceURL() : u;
}

std::vector<SourceLink> validExtraSources(std::vector<SourceLink> links) {
  std::vector<SourceLink> out;
  for (auto& l : links) {
    std::string u = normalHTTPURL(l.URL);
    if (u.empty()) continue;
    if (l.Label.empty()) l.Label = u;
    l.URL = std::move(u);
    out.push_back(std::move(l));
  }
  return out;
}

Result<std::string> Render(std::string_view sourceURL, std::string_view version, std::string_view service,
                           std::vector<SourceLink> extra) {
  nlohmann::ordered_json data{{"SourceURL", resolveSourceURL(sourceURL)},
                              {"Version", std::string(version)},
                              {"Service", std::string(service)},
                              {"Notice", ""},
                              {"NoticeEN", ""},
                              {"Extra", nlohmann::ordered_json::array()}};
  for (const auto& l : validExtraSources(std::move(extra))) data["Extra"].push_back({{"Label", l.Label}, {"URL", l.URL}});
  return landingTemplate().Execute(data);
}

void writePlain(http::ResponseWriter& w, int status, std::string_view text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

http::Handler Handler(std::string_view sourceURL, std::string_view version, std::string_view service,
                      std::vector<SourceLink> extra) {
  struct Page {
    std::string source;
    Result<std::string> page;
  };
  auto p = std::make_shared<const Page>(
      Page{resolveSourceURL(sourceURL), Render(sourceURL, version, service, std::move(extra))});
  return [p](http::Request& req, http::ResponseWriter& w) {
    w.header().Set("X-Source-Code", p->source);
    if (req.Path() != "/") return writePlain(w, 404, "404 page not found");
    if (req.method != "GET" && req.method != "HEAD") {
      w.header().Set("Allow", "GET, HEAD");
      return writePlain(w, 405, "method not allowed");
    }
    if (!p->page) return writePlain(w, 500, "landing unavailable");
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.header().Set("Cache-Control", "no-store");
    w.WriteHeader(200);
    if (req.method != "HEAD") (void)w.Write(*p->page);
  };
}

}  // namespace deck::frp::landing

#include "installer/probe.h"

#include <thread>

#include "base/strings.h"

namespace deck::installer {

namespace {

std::string reasonPhrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return std::to_string(status);
  }
}

}  // namespace

SourceProbe probeOne(const Context& ctx_in, const platform::http::Client& client, const std::string& id,
                     const std::string& url) {
  SourceProbe p{id, url, false, 0, ""};
  const Context ctx = ctx_in.WithTimeout(std::chrono::seconds(6));
  if (!HasPrefix(url, "http://") && !HasPrefix(url, "https://")) {
    p.Err = "unsupported protocol scheme: " + url;
    return p;
  }
  platform::http::ClientRequest req;
  req.url = url;
  req.header.Set("Range", "bytes=0-1023");
  req.cancel = ctx.token();
  req.timeout = *ctx.Remaining();
  const auto start = std::chrono::steady_clock::now();
  auto resp = client.Do(req);
  if (!resp) {
    p.Err = resp.error().message();
    return p;
  }
  size_t got = 0;
  char buf[1024];
  while (got < sizeof buf) {
    auto n = (*resp)->Read(buf, sizeof buf - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  p.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  const int status = (*resp)->status;
  if (status >= 200 && status <= 299) {
    p.OK = true;
  } else {
    p.Err = "HTTP " + reasonPhrase(status);
  }
  (*resp)->Close();
  return p;
}

std::vector<SourceProbe> ProbeSources(const Context& ctx, std::optional<platform::http::Client> client,
                                      const std::vector<ProbeTarget>& targets) {
  const platform::http::Client c = client ? *client : platform::http::Client();
  std::vector<SourceProbe> out(targets.size());
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < targets.size(); ++i) {
    tasks.emplace_back([&, i] { out[i] = probeOne(ctx, c, targets[i].ID, targets[i].URL); });
  }
  for (auto& t : tasks) t.join();
  return out;
}

}  // namespace deck::installer

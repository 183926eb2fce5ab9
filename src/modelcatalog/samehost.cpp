#include "modelcatalog/samehost.h"

#include <cctype>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"

namespace deck::modelcatalog {

namespace http = platform::http;

namespace {

constexpr int kMaxRequests = 5;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "GET" -> "Get", as Go names the operation in its URL errors.
std::string opName(std::string_view method) {
  std::string out = ToLowerASCII(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

bool hasScheme(std::string_view ref) {
  if (ref.empty() || !std::isalpha(static_cast<unsigned char>(ref[0]))) return false;
  for (size_t i = 1; i < ref.size(); ++i) {
    const char c = ref[i];
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// Removes "." and ".." segments (RFC 3986 5.2.4).
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string> out;
  const auto parts = Split(path, "/");
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    const bool last = i + 1 == parts.size();
    if (p == ".") {
      if (last) out.emplace_back();
      continue;
    }
    if (p == "..") {
      if (out.size() > 1) out.pop_back();
      if (last) out.emplace_back();
      continue;
    }
    out.push_back(p);
  }
  std::string joined = Join(out, "/");
  if (joined.empty() || joined[0] != '/') joined.insert(joined.begin(), '/');
  return joined;
}

}  // namespace

std::string ResolveReference(std::string_view base, std::string_view ref) {
  if (const size_t hash = ref.find('#'); hash != std::string_view::npos) ref = ref.substr(0, hash);
  if (hasScheme(ref)) return std::string(ref);
  const size_t scheme_end = base.find("://");
  if (scheme_end == std::string_view::npos) return std::string(ref);
  const std::string_view scheme = base.substr(0, scheme_end);
  if (HasPrefix(ref, "//")) return std::string(scheme) + ":" + std::string(ref);
  const size_t auth_start = scheme_end + 3;
  size_t path_start = base.find_first_of("/?#", auth_start);
  if (path_start == std::string_view::npos) path_start = base.size();
  const std::string origin(base.substr(0, path_start));
  std::string_view rest = base.substr(path_start);
  const size_t q = rest.find_first_of("?#");
  const std::string_view base_path = q == std::string_view::npos ? rest : rest.substr(0, q);
  if (ref.empty()) return origin + std::string(rest.substr(0, rest.find('#')));
  if (ref[0] == '?') return origin + std::string(base_path) + std::string(ref);
  std::string_view ref_path = ref;
  std::string_view ref_query;
  if (const size_t rq = ref.find('?'); rq != std::string_view::npos) {
    ref_path = ref.substr(0, rq);
    ref_query = ref.substr(rq);
  }
  std::string merged;
  if (!ref_path.empty() && ref_path[0] == '/') {
    merged = std::string(ref_path);
  } else {
    const size_t slash = base_path.rfind('/');
    merged = (slash == std::string_view::npos ? std::string("/") : std::string(base_path.substr(0, slash + 1))) +
             std::string(ref_path);
  }
  return origin + removeDotSegments(merged) + std::string(ref_query);
}

std::string QueryEscape(std::string_view s) { return ::deck::QueryEscape(s); }

SameHostClient::SameHostClient(std::string bound_host, std::shared_ptr<http::Transport> transport)
    : bound_host_(std::move(bound_host)), transport_(std::move(transport)) {}

Result<std::unique_ptr<http::ClientResponse>> SameHostClient::Do(const Context& ctx, http::ClientRequest req) const {
  auto transport = transport_ ? transport_ : http::DefaultTransport();
  req.follow_redirects = false;
  req.cancel = ctx.token();
  const std::string op = opName(req.method);
  int made = 0;
  for (;;) {
    if (auto done = ctx.Err()) return Fail(Errorf("%s %q: %w", op, req.url, *done));
    if (auto left = ctx.Remaining()) req.timeout = *left;
    auto resp = transport->RoundTrip(req);
    ++made;
    if (!resp) return resp;
    if (!isRedirect((*resp)->status)) return resp;
    const std::string loc = (*resp)->header.Get("Location");
    if (loc.empty()) return resp;
    const std::string next = ResolveReference(req.url, loc);

    // Every hop is judged before anything, the key included, is sent again.
    std::string refused;
    auto prev = ParseURL(req.url);
    auto target = ParseURL(next);
    if (made >= kMaxRequests) {
      refused = "重定向次数过多";
    } else if (!target || !EqualFold(target->host, bound_host_)) {
      refused = "服务器把请求重定向到了别的主机,为保护 key 已中止";
    } else if (prev && ToLowerASCII(prev->scheme) == "https" && ToLowerASCII(target->scheme) != "https") {
      refused =
          "服务器把请求从 https 重定向到了明文 http,为保护 key 已中止。请把接口地址改成服务商给出的 https 地址";
    }
    if (!refused.empty()) {
      (*resp)->Close();
      return Fail(Errorf("%s %q: %s", op, loc, refused));
    }
    const int status = (*resp)->status;
    (*resp)->Close();
    if ((status == 301 || status == 302 || status == 303) && req.method != "GET" && req.method != "HEAD") {
      req.method = "GET";
      req.body.clear();
      req.header.Del("Content-Type");
      req.header.Del("Content-Length");
    }
    req.url = next;
  }
}

}  // namespace deck::modelcatalog

// The platform-neutral half of the server: request helpers, the recorder and
// the router. The socket side lives in linux_server.cpp.
#include "platform/http/server.h"

#include <algorithm>
#include <mutex>

#include "base/fmt.h"

namespace deck::platform::http {

const Error ErrBodyNotAllowed("http: request method or response status code does not allow body");
const Error ErrContentLength("http: wrote more than the declared Content-Length");
const Error ErrServerClosed("http: Server closed");

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; false on a malformed escape.
bool Unescape(std::string_view in, bool plus_is_space, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

// Calls fn(key, value) for each well-formed pair of a query, decoded; pairs
// with bad escapes are skipped as Go's url.ParseQuery does.
template <class Fn>
void ForEachQuery(std::string_view q, Fn&& fn) {
  std::string key, value;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!Unescape(k, true, key) || !Unescape(v, true, value)) continue;
    if (!fn(key, value)) return;
  }
}

// Lexical cleaning as Go's path.Clean, for a path starting with '/'.
std::string CleanSlashPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) out = "/";
  return out;
}

// Go's ServeMux cleaning: a trailing slash survives.
// Whether CleanPath would give p back unchanged: rooted, no empty, "." or
// ".." segment (a trailing slash is kept). Every request asks.
bool IsCleanPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  for (size_t i = 1; i < p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = CleanSlashPath(rooted);
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}

std::string EscapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void Redirect(Request& req, ResponseWriter& w, const std::string& location, int code) {
  w.header().Set("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  if (req.method == "GET") {
    (void)w.Write("<a href=\"" + HTMLEscape(location) + "\">" + std::string(StatusText(code)) + "</a>.\n\n");
  }
}

}  // namespace

std::string Request::Path() const {
  if (path.find('%') == std::string::npos) return path;
  std::string out;
  if (!Unescape(path, false, out)) return path;
  return out;
}

std::string Request::Query(std::string_view key) const {
  std::string found;
  ForEachQuery(raw_query, [&](const std::string& k, const std::string& v) {
    if (k != key) return true;
    found = v;
    return false;
  });
  return found;
}

std::vector<std::string> Request::QueryValues(std::string_view key) const {
  std::vector<std::string> out;
  ForEachQuery(raw_query, [&](const std::string& k, const std::string& v) {
    if (k == key) out.push_back(v);
    return true;
  });
  return out;
}

bool Request::HasQuery(std::string_view key) const {
  bool found = false;
  ForEachQuery(raw_query, [&](const std::string& k, const std::string&) {
    found = k == key;
    return !found;
  });
  return found;
}

Result<size_t> Request::Read(char* buf, size_t n) {
  if (source_ != nullptr) return source_->ReadBody(buf, n);
  size_t take = std::min(n, memory_body_.size() - memory_pos_);
  std::copy_n(memory_body_.data() + memory_pos_, take, buf);
  memory_pos_ += take;
  return take;
}

Result<std::string> Request::ReadBody(size_t limit) {
  auto too_large = [&] {
    if (source_ != nullptr) source_->BodyTooLarge();
    return Fail(ErrBodyTooLarge);
  };
  if (content_length > 0 && static_cast<uint64_t>(content_length) > limit) return too_large();
  std::string out;
  if (content_length >= 0) {
    // The length is known and within the limit: read straight into place.
    out.resize(static_cast<size_t>(content_length));
    size_t got = 0;
    while (got < out.size()) {
      auto n = Read(out.data() + got, out.size() - got);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      got += *n;
    }
    out.resize(got);
    return out;
  }
  // Unknown length: read on to one byte past the limit to tell "exactly at
  // the limit" from "over it".
  std::vector<char> buf(64 * 1024);
  for (;;) {
    size_t room = limit - out.size();
    size_t want = room >= buf.size() ? buf.size() : room + 1;
    auto n = Read(buf.data(), want);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf.data(), *n);
    if (out.size() > limit) return too_large();
  }
  return out;
}

bool Request::Cancelled() const { return source_ != nullptr ? source_->Cancelled() : stop_.stop_requested(); }

std::stop_token Request::StopToken() const { return source_ != nullptr ? source_->StopToken() : stop_; }

void Request::SetBody(std::string body) {
  memory_body_ = std::move(body);
  memory_pos_ = 0;
  content_length = static_cast<int64_t>(memory_body_.size());
}

void WriteError(ResponseWriter& w, std::string_view message, int code) {
  Header& h = w.header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(message);
  body += '\n';
  (void)w.Write(body);
}

void ResponseRecorder::WriteHeader(int status) {
  // Informational answers precede the final one, as on the wire.
  if (code_ != 0 || (status >= 100 && status < 200 && status != 101)) return;
  code_ = status;
  snapshot_ = header_;
}

Result<void> ResponseRecorder::Write(std::string_view data) {
  WriteHeader(200);
  if ((code_ >= 100 && code_ < 200) || code_ == 204 || code_ == 304) return Fail(ErrBodyNotAllowed);
  body_.append(data);
  return {};
}

Result<void> ResponseRecorder::Flush() {
  WriteHeader(200);
  flushed_ = true;
  return {};
}

ServeMux::ServeMux() : table_(std::make_shared<Table>()) {
  table_->versions.push_back(std::make_unique<Routes>());
  table_->current.store(table_->versions.back().get());
}

Result<void> ServeMux::Handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern[0] != '/') return Fail(Errorf("http: invalid pattern %q", pattern));
  if (!handler) return Fail(Errorf("http: nil handler for %q", pattern));
  std::lock_guard lock(table_->mu);
  const Routes& old = *table_->current.load();
  if (old.exact.contains(pattern)) return Fail(Errorf("http: multiple registrations for %s", pattern));
  const Handler* h = table_->handlers.emplace_back(std::make_unique<Handler>(std::move(handler))).get();
  auto next = std::make_unique<Routes>(old);
  // A subtree pattern is listed with the exact ones too: it serves its own
  // path and tells the router which paths lack only a trailing slash.
  next->exact.emplace(pattern, h);
  if (pattern.back() == '/') {
    auto& list = next->prefixes;
    list.emplace_back(std::move(pattern), h);
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  }
  table_->current.store(next.get());
  table_->versions.push_back(std::move(next));
  return {};
}

namespace {

// Whether the exact routes hold path + "/", found without building it.
template <class Map>
bool HasSlashedTwin(const Map& exact, std::string_view path) {
  for (auto it = exact.lower_bound(path); it != exact.end() && std::string_view(it->first).starts_with(path); ++it) {
    if (it->first.size() == path.size() + 1 && it->first.back() == '/') return true;
  }
  return false;
}

}  // namespace

void ServeMux::operator()(Request& req, ResponseWriter& w) const {
  if (req.target == "*") {
    if (req.proto != "HTTP/1.0") w.header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  std::string decoded;
  std::string_view path = req.path;
  if (path.find('%') != std::string_view::npos) {
    decoded = req.Path();
    path = decoded;
  }
  auto with_query = [&](std::string p) {
    p = EscapePath(p);
    if (!req.raw_query.empty()) p += "?" + req.raw_query;
    return p;
  };
  if (req.method != "CONNECT" && !IsCleanPath(path)) {
    std::string clean = CleanPath(path);
    if (clean != path) {
      Redirect(req, w, with_query(std::move(clean)), 301);
      return;
    }
  }

  const Routes& routes = *table_->current.load(std::memory_order_acquire);
  const Handler* handler = nullptr;
  if (auto it = routes.exact.find(path); it != routes.exact.end()) {
    handler = it->second;
  } else if (!path.empty() && path.back() != '/' && HasSlashedTwin(routes.exact, path)) {
    Redirect(req, w, with_query(std::string(path) + "/"), 301);
    return;
  } else {
    for (const auto& [prefix, h] : routes.prefixes) {
      if (path.starts_with(prefix)) {
        handler = h;
        break;
      }
    }
  }
  if (handler == nullptr) {
    WriteError(w, "404 page not found", 404);
    return;
  }
  (*handler)(req, w);
}

}  // namespace deck::platform::http

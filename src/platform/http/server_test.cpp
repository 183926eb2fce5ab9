#include "platform/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "platform/http/fiber.h"

namespace deck::platform::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long anything that should happen may take; generous for loaded machines.
constexpr auto kWait = 5s;
// How long a handler waits for the test before giving up on it.
constexpr auto kHandlerWait = 10s;

struct Response {
  int status = 0;
  Header header;
  std::string body;
};

// A blocking loopback client speaking raw HTTP/1.1, so each test controls
// the exact bytes and sees the exact answer.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { Close(); }

  bool connected() const { return connected_; }
  std::string local_addr() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }

  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Everything up to and including `marker`, once it has arrived.
  std::optional<std::string> ReadUntil(std::string_view marker, std::chrono::milliseconds timeout = kWait) {
    auto deadline = Clock::now() + timeout;
    size_t at;
    while ((at = buf_.find(marker)) == std::string::npos) {
      if (!Fill(deadline)) return std::nullopt;
    }
    std::string out = buf_.substr(0, at + marker.size());
    buf_.erase(0, at + marker.size());
    return out;
  }

  std::optional<Response> ReadResponse(bool head_request = false, std::chrono::milliseconds timeout = kWait) {
    auto deadline = Clock::now() + timeout;
    auto head = ReadUntil("\r\n\r\n", timeout);
    if (!head) return std::nullopt;
    Response r;
    if (head->size() < 12 || !head->starts_with("HTTP/1.")) return std::nullopt;
    r.status = std::stoi(head->substr(9, 3));
    size_t pos = head->find("\r\n") + 2;
    while (pos < head->size() - 2) {
      size_t eol = head->find("\r\n", pos);
      std::string line = head->substr(pos, eol - pos);
      size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value[0] == ' ') value.erase(0, 1);
      r.header.Add(line.substr(0, colon), value);
      pos = eol + 2;
    }
    if (head_request || r.status < 200 || r.status == 204 || r.status == 304) return r;
    if (r.header.Get("Transfer-Encoding") == "chunked") {
      for (;;) {
        auto size_line = ReadUntil("\r\n", Left(deadline));
        if (!size_line) return std::nullopt;
        size_t size = std::stoul(*size_line, nullptr, 16);
        if (size == 0) {
          if (!ReadUntil("\r\n", Left(deadline))) return std::nullopt;  // no trailers expected
          return r;
        }
        if (!Need(size + 2, deadline)) return std::nullopt;
        r.body += buf_.substr(0, size);
        buf_.erase(0, size + 2);
      }
    }
    if (r.header.Has("Content-Length")) {
      size_t n = std::stoul(r.header.Get("Content-Length"));
      if (!Need(n, deadline)) return std::nullopt;
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
      return r;
    }
    while (Fill(deadline)) {
    }
    if (!eof_) return std::nullopt;
    r.body = std::move(buf_);
    buf_.clear();
    return r;
  }

  // True once the server closed the connection (bytes before that are kept).
  bool WaitEOF(std::chrono::milliseconds timeout = kWait) {
    auto deadline = Clock::now() + timeout;
    while (Fill(deadline)) {
    }
    return eof_;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes with a reset instead of a FIN.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  const std::string& buffered() const { return buf_; }

 private:
  static std::chrono::milliseconds Left(Clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  }
  bool Need(size_t n, Clock::time_point deadline) {
    while (buf_.size() < n) {
      if (!Fill(deadline)) return false;
    }
    return true;
  }
  bool Fill(Clock::time_point deadline) {
    if (eof_) return false;
    auto left = Left(deadline).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char b[64 * 1024];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(b, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
};

// Collects what the server logs.
struct LogSink {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(std::string_view)> Fn() {
    return [this](std::string_view s) {
      std::lock_guard lock(mu);
      lines.emplace_back(s);
    };
  }
  std::string All() {
    std::lock_guard lock(mu);
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
  }
};

std::unique_ptr<Server> StartServer(Handler h, ServerOptions opt = {}) {
  opt.handler = std::move(h);
  auto s = std::make_unique<Server>(std::move(opt));
  auto r = s->Start();
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return s;
}

std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = kWait) {
  auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// ---------------------------------------------------------------- routing

Handler Named(std::string name) {
  return [name](Request&, ResponseWriter& w) { (void)w.Write(name); };
}

TEST(ServeMuxTest, RoutesExactSubtreeAndLongestMatch) {
  ServeMux root;
  ASSERT_TRUE(root.Handle("/", Named("root")));
  ASSERT_TRUE(root.Handle("/api/", Named("api")));
  ASSERT_TRUE(root.Handle("/api/v1/", Named("v1")));
  ASSERT_TRUE(root.Handle("/api/v1/models", Named("models")));
  ServeMux bare;
  ASSERT_TRUE(bare.Handle("/models", Named("models")));
  ASSERT_TRUE(bare.Handle("/static/", Named("static")));

  struct Case {
    ServeMux* mux;
    std::string path;
    std::string query;
    int code;
    std::string body_or_location;
  };
  const std::string not_found = "404 page not found\n";
  const Case cases[] = {
      {&root, "/", "", 200, "root"},
      {&root, "/anything/deep", "", 200, "root"},
      {&root, "/api/", "", 200, "api"},
      {&root, "/api/x", "", 200, "api"},
      {&root, "/api/v1/x", "", 200, "v1"},
      {&root, "/api/v1/models", "", 200, "models"},
      {&root, "/api/v1/models/x", "", 200, "v1"},      // an exact pattern is no subtree
      {&root, "/api/v1/mod%65ls", "", 200, "models"},  // routed on the decoded path
      {&root, "/api/v1", "", 301, "/api/v1/"},
      {&root, "/api", "q=1", 301, "/api/?q=1"},
      {&root, "/api/../api/v1/models", "", 301, "/api/v1/models"},
      {&root, "/api//x", "", 301, "/api/x"},
      {&root, "/api/./x", "", 301, "/api/x"},
      {&root, "/api/x/.", "", 301, "/api/x"},
      {&root, "/api/x/..", "", 301, "/api"},
      {&root, "/api/x/", "", 200, "api"},
      {&root, "/api/.x/..y", "", 200, "api"},
      {&bare, "/models", "", 200, "models"},
      {&bare, "/models/", "", 404, not_found},
      {&bare, "/modelsx", "", 404, not_found},
      {&bare, "/static/a/b", "", 200, "static"},
      {&bare, "/static", "", 301, "/static/"},
      {&bare, "/staticx", "", 404, not_found},
      {&bare, "/stat", "", 404, not_found},
      {&bare, "/", "", 404, not_found},
  };
  for (const Case& c : cases) {
    Request req;
    req.method = "GET";
    req.path = c.path;
    req.raw_query = c.query;
    req.target = c.query.empty() ? c.path : c.path + "?" + c.query;
    ResponseRecorder rec;
    (*c.mux)(req, rec);
    EXPECT_EQ(rec.code(), c.code) << c.path;
    if (c.code == 301) {
      EXPECT_EQ(rec.result_header().Get("Location"), c.body_or_location) << c.path;
    } else {
      EXPECT_EQ(rec.body(), c.body_or_location) << c.path;
    }
    if (c.code == 404) {
      EXPECT_EQ(rec.result_header().Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(ServeMuxTest, RejectsBadAndDuplicatePatterns) {
  ServeMux mux;
  EXPECT_FALSE(mux.Handle("", Named("x")));
  EXPECT_FALSE(mux.Handle("api/", Named("x")));
  EXPECT_FALSE(mux.Handle("/x", nullptr));
  ASSERT_TRUE(mux.Handle("/x", Named("x")));
  ASSERT_TRUE(mux.Handle("/x/", Named("x")));
  auto dup = mux.Handle("/x/", Named("y"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "http: multiple registrations for /x/");
  EXPECT_FALSE(mux.Handle("/x", Named("y")));
}

TEST(ServeMuxTest, CopiesShareRoutesAddedLater) {
  ServeMux mux;
  Handler h = mux;
  ASSERT_TRUE(mux.Handle("/late", Named("late")));
  Request req;
  req.method = "GET";
  req.path = req.target = "/late";
  ResponseRecorder rec;
  h(req, rec);
  EXPECT_EQ(rec.body(), "late");
}

TEST(ServerTest, NotFoundTextThroughTheServer) {
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("/only", Named("only")));
  auto srv = StartServer(mux);
  RawClient c(srv->Port());
  ASSERT_TRUE(c.Send(Get("/nope")));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
  EXPECT_EQ(r->header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->header.Get("X-Content-Type-Options"), "nosniff");
}

// ---------------------------------------------------------------- requests

TEST(ServerTest, RequestFieldsComeFromTheWire) {
  std::promise<Request> seen;
  auto srv = StartServer([&](Request& req, ResponseWriter&) {
    Request copy;
    copy.method = req.method;
    copy.target = req.target;
    copy.path = req.path;
    copy.raw_query = req.raw_query;
    copy.header = req.header;
    copy.host = req.host;
    copy.remote_addr = req.remote_addr;
    copy.proto = req.proto;
    copy.content_length = req.content_length;
    seen.set_value(std::move(copy));
  });
  RawClient c(srv->Port());
  ASSERT_TRUE(
      c.Send("GET /a%20b/c?x=1&y=%41+b&y=2 HTTP/1.1\r\nHost: example.test:81\r\n"
             "x-custom: one\r\nX-Custom: two\r\n\r\n"));
  ASSERT_TRUE(c.ReadResponse());
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  Request r = f.get();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/a%20b/c?x=1&y=%41+b&y=2");
  EXPECT_EQ(r.path, "/a%20b/c");
  EXPECT_EQ(r.Path(), "/a b/c");
  EXPECT_EQ(r.raw_query, "x=1&y=%41+b&y=2");
  EXPECT_EQ(r.Query("y"), "A b");
  EXPECT_EQ(r.QueryValues("y"), (std::vector<std::string>{"A b", "2"}));
  EXPECT_TRUE(r.HasQuery("x"));
  EXPECT_FALSE(r.HasQuery("z"));
  EXPECT_EQ(r.Query("z"), "");
  EXPECT_EQ(r.host, "example.test:81");
  EXPECT_EQ(r.proto, "HTTP/1.1");
  EXPECT_EQ(r.remote_addr, c.local_addr());
  EXPECT_EQ(r.content_length, 0);
  EXPECT_EQ(r.header.Values("X-Custom"), (std::vector<std::string>{"one", "two"}));
}

std::string WithLength(std::string_view target, const std::string& body) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Chunked(std::string_view target, const std::vector<std::string>& pieces,
                    std::string_view trailer = "", std::string_view ext = "") {
  std::string out =
      "POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const auto& p : pieces) out += Sprintf("%x", p.size()) + std::string(ext) + "\r\n" + p + "\r\n";
  return out + "0\r\n" + std::string(trailer) + "\r\n";
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

std::vector<std::string> Split(const std::string& s, size_t piece) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size(); i += piece) out.push_back(s.substr(i, piece));
  return out;
}

TEST(ServerTest, ReadBodyHonoursTheLimitForBothFramings) {
  // Echoes the body read with ?limit=N; a body over the limit must come back
  // as the ErrBodyTooLarge sentinel itself.
  auto srv = StartServer([](Request& req, ResponseWriter& w) {
    auto body = req.ReadBody(std::stoul(req.Query("limit")));
    if (!body) {
      if (body.error() == ErrBodyTooLarge) {
        WriteError(w, "too large", 413);
      } else {
        WriteError(w, body.error().message(), 400);
      }
      return;
    }
    w.header().Set("X-Trailer", req.trailer.Get("X-Check"));
    (void)w.Write(*body);
  });
  const std::string big = Pattern(3 << 20);
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
    std::string trailer = "";
  };
  const Case cases[] = {
      {"LengthUnderLimit", WithLength("/?limit=10", "hello"), 200, "hello"},
      {"LengthAtLimit", WithLength("/?limit=10", "0123456789"), 200, "0123456789"},
      {"LengthOverLimit", WithLength("/?limit=10", "0123456789x"), 413, "too large\n"},
      {"ChunkedUnderLimit", Chunked("/?limit=20", {"hello", " world"}), 200, "hello world"},
      {"ChunkedAtLimit", Chunked("/?limit=11", {"hello", " world"}), 200, "hello world"},
      {"ChunkedOverLimit", Chunked("/?limit=10", {"hello", " world"}), 413, "too large\n"},
      {"ChunkedExtensionAndTrailer", Chunked("/?limit=99", {"ab", "cd"}, "X-Check: yes\r\n", ";name=v"), 200,
       "abcd", "yes"},
      {"LargeLength", WithLength("/?limit=4194304", big), 200, big},
      {"LargeChunked", Chunked("/?limit=4194304", Split(big, 100000)), 200, big},
      {"LargeChunkedOverLimit", Chunked("/?limit=100000", Split(big.substr(0, 1 << 20), 65536)), 413,
       "too large\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient cl(srv->Port());
    ASSERT_TRUE(cl.Send(c.request));
    auto r = cl.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(r->body == c.body) << r->body.size() << " bytes";
    if (c.status == 200) {
      EXPECT_EQ(r->header.Get("X-Trailer"), c.trailer);
    }
    if (c.status == 413) {
      // The rest of the body was never read: the connection cannot go on.
      EXPECT_EQ(r->header.Get("Connection"), "close");
      EXPECT_TRUE(cl.WaitEOF());
    }
  }
}

TEST(ServerTest, ExpectContinue) {
  auto srv = StartServer([](Request& req, ResponseWriter& w) {
    if (req.path == "/deny") {
      WriteError(w, "no", 401);
      return;
    }
    auto body = req.ReadBody(1 << 20);
    (void)w.Write(body ? *body : body.error().message());
  });
  const std::string head =
      "POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
  {
    RawClient c(srv->Port());
    ASSERT_TRUE(c.Send(head));
    // The body goes out only after the server asked for it.
    ASSERT_TRUE(c.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n"));
    ASSERT_TRUE(c.Send("hello"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
  }
  {
    RawClient c(srv->Port());
    ASSERT_TRUE(
        c.Send("POST /deny HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->header.Get("Connection"), "close");
    EXPECT_TRUE(c.WaitEOF());
  }
}

TEST(ServerTest, MalformedRequestsAreRejected) {
  auto srv = StartServer([](Request&, ResponseWriter& w) { (void)w.Write("ok"); });
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"Garbage", "GARBAGE\r\n\r\n", 400, "400 Bad Request"},
      {"MissingHost", "GET / HTTP/1.1\r\n\r\n", 400, "400 Bad Request: missing required Host header"},
      {"HTTP2Line", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505, "505 HTTP Version Not Supported"},
      {"BadEscape", "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400, "400 Bad Request: malformed request target"},
      {"UnknownExpect", "POST / HTTP/1.1\r\nHost: t\r\nExpect: magic\r\nContent-Length: 1\r\n\r\nx", 417,
       "417 Expectation Failed"},
      {"ConflictingLengths", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nx",
       400, "400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient cl(srv->Port());
    ASSERT_TRUE(cl.Send(c.request));
    auto r = cl.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_TRUE(cl.WaitEOF());
  }
}

TEST(ServerTest, HeaderLimitGives431) {
  ServerOptions small;
  small.max_header_bytes = 4096;
  auto limited = StartServer([](Request&, ResponseWriter& w) { (void)w.Write("ok"); }, small);
  auto standard = StartServer([](Request&, ResponseWriter& w) { (void)w.Write("ok"); });
  struct Case {
    Server* server;
    size_t header_bytes;
    int status;
  };
  const Case cases[] = {
      {limited.get(), 1000, 200},
      {limited.get(), 8000, 431},
      {standard.get(), 200 << 10, 200},  // far past common defaults, inside 1 MiB
      {standard.get(), 2 << 20, 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header_bytes);
    RawClient cl(c.server->Port());
    ASSERT_TRUE(cl.Send(Get("/", "X-Big: " + std::string(c.header_bytes, 'h') + "\r\n")));
    auto r = cl.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 431) {
      EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
      EXPECT_TRUE(cl.WaitEOF());
    }
  }
}

// ---------------------------------------------------------------- responses

TEST(ServerTest, StreamedAnswerArrivesBeforeTheHandlerEnds) {
  struct Case {
    const char* name;
    const char* proto;
    bool declare_length;
  };
  const Case cases[] = {{"Chunked", "HTTP/1.1", false},
                        {"DeclaredLength", "HTTP/1.1", true},
                        {"HTTP10UntilClose", "HTTP/1.0", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> waited_out{false};
    auto srv = StartServer([&](Request& req, ResponseWriter& w) {
      if (req.path == "/next") {
        (void)w.Write("next");
        return;
      }
      if (c.declare_length) w.header().Set("Content-Length", "11");
      (void)w.Write("hello");
      (void)w.Flush();
      if (released.wait_for(kHandlerWait) != std::future_status::ready) waited_out = true;
      (void)w.Write(" world");
    });
    RawClient cl(srv->Port());
    ASSERT_TRUE(cl.Send(std::string("GET /stream ") + c.proto + "\r\nHost: t\r\n\r\n"));
    auto head = cl.ReadUntil("\r\n\r\n");
    ASSERT_TRUE(head);
    // The handler is still blocked: this piece can only come from its Flush.
    ASSERT_TRUE(cl.ReadUntil("hello")) << cl.buffered();
    release.set_value();
    if (c.declare_length) {
      EXPECT_NE(head->find("Content-Length: 11\r\n"), std::string::npos) << *head;
      EXPECT_EQ(head->find("Transfer-Encoding"), std::string::npos) << *head;
      ASSERT_TRUE(cl.ReadUntil(" world"));
    } else if (std::string_view(c.proto) == "HTTP/1.1") {
      EXPECT_NE(head->find("Transfer-Encoding: chunked\r\n"), std::string::npos) << *head;
      auto rest = cl.ReadUntil("0\r\n\r\n");
      ASSERT_TRUE(rest);
      EXPECT_EQ(*rest, "\r\n6\r\n world\r\n0\r\n\r\n");
    } else {
      EXPECT_EQ(head->find("Transfer-Encoding"), std::string::npos) << *head;
      EXPECT_EQ(head->find("Content-Length"), std::string::npos) << *head;
      ASSERT_TRUE(cl.WaitEOF());
      EXPECT_EQ(cl.buffered(), " world");
    }
    EXPECT_FALSE(waited_out);
    if (std::string_view(c.proto) == "HTTP/1.1") {
      // The connection is still good for the next request.
      ASSERT_TRUE(cl.Send(Get("/next")));
      auto r = cl.ReadResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "next");
    }
  }
}

TEST(ServerTest, WriterFramingRules) {
  std::mutex mu;
  std::vector<std::string> notes;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    notes.push_back(std::move(s));
  };
  const std::string big = Pattern(3 << 20);
  auto srv = StartServer([&](Request& req, ResponseWriter& w) {
    if (req.path == "/nocontent") {
      w.WriteHeader(204);
      auto r = w.Write("x");
      note(!r && r.error() == ErrBodyNotAllowed ? "204 refused body" : "204 took body");
    } else if (req.path == "/over") {
      w.header().Set("Content-Length", "3");
      auto r = w.Write("abcd");
      note(!r && r.error() == ErrContentLength ? "over refused" : "over taken");
      (void)w.Write("abc");
    } else if (req.path == "/short") {
      w.header().Set("Content-Length", "10");
      (void)w.Write("abc");
    } else if (req.path == "/big") {
      (void)w.Write(big);
    } else if (req.path == "/status") {
      w.WriteHeader(404);
      w.WriteHeader(500);
    } else if (req.path == "/head") {
      (void)w.Write("twelve bytes");
    }
  });
  RawClient cl(srv->Port());
  ASSERT_TRUE(cl.Send(Get("/nocontent")));
  auto r = cl.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_FALSE(r->header.Has("Content-Length"));
  EXPECT_FALSE(r->header.Has("Transfer-Encoding"));

  ASSERT_TRUE(cl.Send(Get("/over")));
  r = cl.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abc");

  ASSERT_TRUE(cl.Send(Get("/status")));
  r = cl.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->header.Get("Content-Length"), "0");

  ASSERT_TRUE(cl.Send("HEAD /head HTTP/1.1\r\nHost: t\r\n\r\n"));
  r = cl.ReadResponse(/*head_request=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.Get("Content-Length"), "12");

  // Too big to hold back: it streams instead, and still arrives whole.
  ASSERT_TRUE(cl.Send(Get("/big")));
  r = cl.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.Get("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(r->body == big) << r->body.size();

  // A body shorter than declared can only be ended by closing.
  ASSERT_TRUE(cl.Send(Get("/short")));
  auto head = cl.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_NE(head->find("Content-Length: 10\r\n"), std::string::npos);
  EXPECT_TRUE(cl.WaitEOF());
  EXPECT_EQ(cl.buffered(), "abc");

  std::lock_guard lock(mu);
  EXPECT_EQ(notes, (std::vector<std::string>{"204 refused body", "over refused"}));
}

// On the loops, and with every request on a pool thread (handlers that wait).
TEST(ServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  for (bool handlers_wait : {false, true}) {
    SCOPED_TRACE(handlers_wait);
    ServerOptions opt;
    opt.handlers_wait = handlers_wait;
    auto srv = StartServer([](Request& req, ResponseWriter& w) {
      auto body = req.ReadBody(1 << 20);
      (void)w.Write(req.method + " " + req.target + " " + req.remote_addr + " body=" + (body ? *body : "?"));
    }, opt);
    RawClient c(srv->Port());
    const std::string addr = c.local_addr();
    ASSERT_TRUE(c.Send(Get("/a")));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /a " + addr + " body=");

    ASSERT_TRUE(c.Send(WithLength("/b", "xyz")));
    r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST /b " + addr + " body=xyz");

    ASSERT_TRUE(c.Send("HEAD /c HTTP/1.1\r\nHost: t\r\n\r\n"));
    r = c.ReadResponse(/*head_request=*/true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.Get("Content-Length"), std::to_string(("HEAD /c " + addr + " body=").size()));

    // Pipelined: both requests in one write, answered in order.
    ASSERT_TRUE(c.Send(Get("/d") + WithLength("/e", "1") + Get("/f")));
    for (std::string want : {"GET /d ", "POST /e ", "GET /f "}) {
      r = c.ReadResponse();
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->body.starts_with(want + addr)) << r->body;
    }
  }
}

// A pool thread that answered waits briefly on the connection for the next
// request; whatever the client does next, at once or later, whole or in
// pieces, or hanging up, the connection ends up served or closed.
TEST(ServerTest, WaitingHandlersServeWhateverComesAfterAnAnswer) {
  ServerOptions opt;
  opt.handlers_wait = true;
  auto srv = StartServer([](Request& req, ResponseWriter& w) { (void)w.Write("at " + req.path); }, opt);
  RawClient c(srv->Port());
  auto ask = [&](const std::string& path, std::chrono::milliseconds gap, size_t split) {
    ASSERT_TRUE(c.Send(Get("/first")));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "at /first");
    // The gap puts the next bytes before, inside or after the thread's wait.
    std::this_thread::sleep_for(gap);
    const std::string next = Get(path);
    ASSERT_TRUE(c.Send(next.substr(0, split)));
    std::this_thread::sleep_for(gap);
    ASSERT_TRUE(c.Send(next.substr(split)));
    r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "at " + path);
  };
  for (auto gap : {0ms, 1ms, 20ms}) {
    for (size_t split : {size_t{0}, size_t{3}}) {
      SCOPED_TRACE(testing::Message() << gap.count() << "ms split " << split);
      ask("/next", gap, split);
    }
  }
  // A hang-up right after an answer closes the connection.
  ASSERT_TRUE(c.Send(Get("/last")));
  ASSERT_TRUE(c.ReadResponse());
  c.Close();
  EXPECT_TRUE(Eventually([&] { return srv->Stats().connections == 0; }));
}

TEST(ServerTest, ConnectionHeaderDecidesKeepAlive) {
  auto srv = StartServer([](Request& req, ResponseWriter& w) {
    if (req.HasQuery("close")) w.header().Set("Connection", "close");
    (void)w.Write("ok");
  });
  struct Case {
    const char* name;
    std::string request;
    bool closes;
    std::string connection_header;
  };
  const Case cases[] = {
      {"HTTP11Default", Get("/"), false, ""},
      {"HTTP11Close", Get("/", "Connection: close\r\n"), true, "close"},
      {"HTTP10Default", "GET / HTTP/1.0\r\n\r\n", true, ""},
      {"HTTP10KeepAlive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "keep-alive"},
      {"HandlerCloses", Get("/?close=1"), true, "close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient cl(srv->Port());
    ASSERT_TRUE(cl.Send(c.request));
    auto r = cl.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(r->header.Get("Connection"), c.connection_header);
    if (c.closes) {
      EXPECT_TRUE(cl.WaitEOF());
    } else {
      ASSERT_TRUE(cl.Send(c.request));
      EXPECT_TRUE(cl.ReadResponse());
    }
  }
}

TEST(ServerTest, HandlerExceptionGives500AndTheServerGoesOn) {
  LogSink log;
  ServerOptions opt;
  opt.error_log = log.Fn();
  auto srv = StartServer(
      [](Request& req, ResponseWriter& w) {
        if (req.path == "/early") {
          w.header().Set("X-Half-Set", "1");
          throw std::runtime_error("boom early");
        }
        if (req.path == "/late") {
          (void)w.Write("partial");
          (void)w.Flush();
          throw std::runtime_error("boom late");
        }
        (void)w.Write("fine");
      },
      opt);
  {
    RawClient c(srv->Port());
    ASSERT_TRUE(c.Send(Get("/early")));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "Internal Server Error\n");
    EXPECT_FALSE(r->header.Has("X-Half-Set"));
  }
  {
    // Too late for a 500: the stream is cut without its last chunk.
    RawClient c(srv->Port());
    ASSERT_TRUE(c.Send(Get("/late")));
    ASSERT_TRUE(c.ReadUntil("partial"));
    EXPECT_TRUE(c.WaitEOF());
    EXPECT_EQ(c.buffered().find("0\r\n\r\n"), std::string::npos);
  }
  RawClient c(srv->Port());
  ASSERT_TRUE(c.Send(Get("/fine")));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fine");
  std::string logged = log.All();
  EXPECT_NE(logged.find("http: panic serving 127.0.0.1:"), std::string::npos) << logged;
  EXPECT_NE(logged.find("boom early"), std::string::npos) << logged;
  EXPECT_NE(logged.find("boom late"), std::string::npos) << logged;
}

// ---------------------------------------------------------------- cancellation

TEST(ServerTest, ClientGoingAwayReachesTheHandler) {
  enum class Watch { kStopToken, kPollCancelled, kWrite };
  struct Case {
    const char* name;
    Watch watch;
    bool reset;
  };
  const Case cases[] = {
      {"StopTokenOnClose", Watch::kStopToken, false}, {"StopTokenOnReset", Watch::kStopToken, true},
      {"PollOnClose", Watch::kPollCancelled, false},  {"PollOnReset", Watch::kPollCancelled, true},
      {"WriteOnClose", Watch::kWrite, false},
  };
  for (bool handlers_wait : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(handlers_wait);
      ServerOptions opt;
      opt.handlers_wait = handlers_wait;
      std::promise<void> started;
      std::promise<bool> noticed;
      auto srv = StartServer([&](Request& req, ResponseWriter& w) {
        bool seen = false;
        auto deadline = Clock::now() + kHandlerWait;
        if (c.watch == Watch::kStopToken) {
          std::promise<void> stop;
          std::stop_callback cb(req.StopToken(), [&] { stop.set_value(); });
          started.set_value();
          seen = stop.get_future().wait_for(kHandlerWait) == std::future_status::ready;
        } else if (c.watch == Watch::kPollCancelled) {
          started.set_value();
          while (!(seen = req.Cancelled()) && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
        } else {
          (void)w.Flush();
          started.set_value();
          while (Clock::now() < deadline) {
            if (!w.Write(std::string(4096, 'x')) || !w.Flush()) {
              seen = req.Cancelled();
              break;
            }
          }
        }
        noticed.set_value(seen);
      }, opt);
      RawClient cl(srv->Port());
      ASSERT_TRUE(cl.Send(Get("/long")));
      ASSERT_EQ(started.get_future().wait_for(kWait), std::future_status::ready);
      if (c.reset) {
        cl.Reset();
      } else {
        cl.Close();
      }
      auto f = noticed.get_future();
      ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
      EXPECT_TRUE(f.get());
    }
  }
}

TEST(ServerTest, ClientGoingAwayMidBodyFailsTheRead) {
  std::promise<std::string> outcome;
  auto srv = StartServer([&](Request& req, ResponseWriter&) {
    auto body = req.ReadBody(1 << 20);
    outcome.set_value(body ? "read " + *body : body.error().message());
  });
  RawClient cl(srv->Port());
  ASSERT_TRUE(cl.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nonly ten.."));
  cl.Close();
  auto f = outcome.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(f.get(), "http: read body: unexpected EOF");
}

// ---------------------------------------------------------------- lifecycle

TEST(ServerTest, ShutdownLetsTheRunningHandlerFinish) {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto srv = StartServer([&](Request& req, ResponseWriter& w) {
    if (req.path == "/slow") {
      started.set_value();
      (void)released.wait_for(kHandlerWait);
    }
    (void)w.Write("done " + req.path);
  });
  const int port = srv->Port();
  RawClient idle(port);
  ASSERT_TRUE(idle.Send(Get("/quick")));
  ASSERT_TRUE(idle.ReadResponse());
  RawClient busy(port);
  ASSERT_TRUE(busy.Send(Get("/slow")));
  ASSERT_EQ(started.get_future().wait_for(kWait), std::future_status::ready);

  auto shutdown = std::async(std::launch::async, [&] { return srv->Shutdown(20s); });
  // The idle connection goes at once and no new one is taken...
  EXPECT_TRUE(idle.WaitEOF());
  EXPECT_TRUE(Eventually([&] { return !RawClient(port).connected(); }));
  // ...while the running handler holds Shutdown back.
  EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout);
  release.set_value();
  auto r = busy.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done /slow");
  EXPECT_EQ(r->header.Get("Connection"), "close");
  ASSERT_EQ(shutdown.wait_for(kWait), std::future_status::ready);
  auto result = shutdown.get();
  EXPECT_TRUE(result) << (result ? "" : result.error().message());
  EXPECT_EQ(srv->Stats().connections, 0);
  auto again = srv->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ErrServerClosed);
}

TEST(ServerTest, ShutdownForcesHandlersPastTheDeadline) {
  std::promise<void> started;
  std::promise<bool> cancelled;
  auto srv = StartServer([&](Request& req, ResponseWriter&) {
    std::promise<void> stop;
    std::stop_callback cb(req.StopToken(), [&] { stop.set_value(); });
    started.set_value();
    cancelled.set_value(stop.get_future().wait_for(kHandlerWait) == std::future_status::ready);
  });
  RawClient busy(srv->Port());
  ASSERT_TRUE(busy.Send(Get("/stuck")));
  ASSERT_EQ(started.get_future().wait_for(kWait), std::future_status::ready);
  auto result = srv->Shutdown(100ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "http: shutdown: deadline 100ms exceeded, closed 1 active connections");
  auto f = cancelled.get_future();
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);  // Shutdown waited for the handler to return
  EXPECT_TRUE(f.get());
  EXPECT_TRUE(busy.WaitEOF());
}

TEST(ServerTest, ListenFailsOnAPortInUse) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);

  ServerOptions opt;
  opt.port = port;
  opt.handler = [](Request&, ResponseWriter&) {};
  Server srv(opt);
  auto r = srv.Listen();
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), Sprintf("http: listen 127.0.0.1:%d: address already in use", port));
  EXPECT_EQ(srv.Port(), 0);
}

TEST(ServerTest, BlockedHandlersDoNotHoldUpOtherConnections) {
  for (bool handlers_wait : {false, true}) {
    SCOPED_TRACE(handlers_wait);
    // One event loop: every connection shares it with the blocked handlers.
    ServerOptions opt;
    opt.io_threads = 1;
    opt.handlers_wait = handlers_wait;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> blocked{0};
    auto srv = StartServer(
        [&](Request& req, ResponseWriter& w) {
          if (req.path == "/block") {
            ++blocked;
            (void)released.wait_for(kHandlerWait);
          }
          (void)w.Write("at " + req.path);
        },
        opt);
    std::vector<std::unique_ptr<RawClient>> stuck;
    for (int i = 0; i < 3; ++i) {
      stuck.push_back(std::make_unique<RawClient>(srv->Port()));
      ASSERT_TRUE(stuck.back()->Send(Get("/block")));
      // The next one is only accepted once the loop got away from this handler.
      ASSERT_TRUE(Eventually([&] { return blocked.load() == i + 1; }));
    }
    RawClient c(srv->Port());
    for (std::string path : {"/1", "/2", "/3"}) {
      ASSERT_TRUE(c.Send(Get(path)));
      auto r = c.ReadResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "at " + path);
    }
    release.set_value();
    for (auto& cl : stuck) {
      auto r = cl->ReadResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "at /block");
      // Back in the loop, the connection takes the next request.
      ASSERT_TRUE(cl->Send(Get("/after")));
      r = cl->ReadResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "at /after");
    }
  }
}

TEST(ServerTest, IdleAndSlowConnectionsAreClosed) {
  struct Case {
    const char* name;
    std::chrono::milliseconds idle, header;
    std::string send;
  };
  const Case cases[] = {
      {"IdleAfterAnswer", 200ms, 30s, Get("/")},
      {"IdleWithoutRequest", 200ms, 30s, ""},
      {"HeaderTooSlow", 30s, 200ms, "GET / HTTP/1.1\r\nHo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions opt;
    opt.idle_timeout = c.idle;
    opt.read_header_timeout = c.header;
    auto srv = StartServer([](Request&, ResponseWriter& w) { (void)w.Write("ok"); }, opt);
    RawClient cl(srv->Port());
    ASSERT_TRUE(cl.Send(c.send));
    EXPECT_TRUE(cl.WaitEOF());
    EXPECT_TRUE(Eventually([&] { return srv->Stats().connections == 0; }));
  }
}

TEST(ServerTest, StalledBodyFailsItsReadAndClosesTheConnection) {
  ServerOptions opt;
  opt.read_body_timeout = 200ms;
  std::mutex mu;
  std::string seen;
  auto srv = StartServer(
      [&](Request& req, ResponseWriter& w) {
        auto body = req.ReadBody(1 << 20);
        std::lock_guard lock(mu);
        seen = body ? "read " + *body : body.error().message();
        WriteError(w, seen, 400);
      },
      opt);
  RawClient cl(srv->Port());
  ASSERT_TRUE(cl.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{"));
  auto r = cl.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(cl.WaitEOF());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, "http: read body: i/o timeout");
  }
  EXPECT_TRUE(Eventually([&] { return srv->Stats().connections == 0; }));
}

TEST(ServerTest, HandlerThreadsStopAtTheCapAndHaveTheirOwnStack) {
  ServerOptions opt;
  opt.io_threads = 1;
  opt.max_threads = 4;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked{0};
  std::atomic<size_t> stack_bytes{0};
  auto srv = StartServer(
      [&](Request&, ResponseWriter& w) {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
          size_t n = 0;
          pthread_attr_getstacksize(&attr, &n);
          stack_bytes.store(n);
          pthread_attr_destroy(&attr);
        }
        ++blocked;
        (void)released.wait_for(kHandlerWait);
        (void)w.Write("ok");
      },
      opt);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<RawClient>(srv->Port()));
    ASSERT_TRUE(clients.back()->Send(Get("/")));
  }
  ASSERT_TRUE(Eventually([&] { return blocked.load() >= 3; }));
  EXPECT_LE(srv->Stats().threads, 4);
  // Not inherited from RLIMIT_STACK: the same under any ulimit -s.
  EXPECT_GE(stack_bytes.load(), size_t{8} << 20);
  release.set_value();
  for (auto& c : clients) {
    auto r = c->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_LE(srv->Stats().threads, 4);
}

// ---------------------------------------------------------------- handlers on fibers

// A descriptor a handler can wait on, made ready by the test.
struct Gate {
  int rd = -1, wr = -1;
  Gate() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      rd = p[0];
      wr = p[1];
    }
  }
  ~Gate() {
    if (rd >= 0) ::close(rd);
    if (wr >= 0) ::close(wr);
  }
  void Open() { (void)!::write(wr, "x", 1); }
  // WaitReady's answer: 1 opened, 0 timed out.
  int Wait(int timeout_ms) const { return fiber::WaitReady(rd, POLLIN, timeout_ms); }
};

// One event loop whose handlers wait: everything the tests do shares it.
ServerOptions OneWaitingLoop() {
  ServerOptions opt;
  opt.io_threads = 1;
  opt.handlers_wait = true;
  return opt;
}

// Handlers that wait on a socket of their own leave their loop to the other
// connections while they wait: sixteen of them wait at once on one loop
// without a thread each, and each is answered once its descriptor is ready.
TEST(ServerTest, WaitingHandlersShareTheirLoopWhileTheyWait) {
  if (!fiber::Supported()) GTEST_SKIP() << "handlers run on pool threads in this build";
  ServerOptions opt = OneWaitingLoop();
  constexpr int kHandlers = 16;
  std::vector<std::unique_ptr<Gate>> gates;
  for (int i = 0; i < kHandlers; ++i) gates.push_back(std::make_unique<Gate>());
  std::atomic<int> waiting{0};
  auto srv = StartServer(
      [&](Request& req, ResponseWriter& w) {
        const int i = std::stoi(req.path.substr(1));
        ++waiting;
        int rc = gates[i]->Wait(static_cast<int>(std::chrono::milliseconds(kHandlerWait).count()));
        (void)w.Write(Sprintf("%d:%d", i, rc));
      },
      opt);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kHandlers; ++i) {
    clients.push_back(std::make_unique<RawClient>(srv->Port()));
    ASSERT_TRUE(clients.back()->Send(Get("/" + std::to_string(i))));
  }
  ASSERT_TRUE(Eventually([&] { return waiting.load() == kHandlers; }));
  // The loop's thread and the pool's spare: not one per waiting handler.
  EXPECT_LE(srv->Stats().threads, 3);
  // Opened in reverse order, each answer comes as its own gate opens.
  for (int i = kHandlers - 1; i >= 0; --i) {
    gates[i]->Open();
    auto r = clients[i]->ReadResponse();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, Sprintf("%d:1", i));
  }
}

// A wait's time-out ends it on the loop while another handler's wait on the
// same loop ends by its event.
TEST(ServerTest, FiberWaitsEndByTimeOutOrEvent) {
  ServerOptions opt = OneWaitingLoop();
  Gate never, soon;
  auto srv = StartServer(
      [&](Request& req, ResponseWriter& w) {
        const auto start = Clock::now();
        int rc = req.path == "/never" ? never.Wait(150) : soon.Wait(static_cast<int>(kWait.count() * 1000));
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        (void)w.Write(Sprintf("%d %s", rc, waited >= 150ms ? "long" : "short"));
      },
      opt);
  RawClient a(srv->Port()), b(srv->Port());
  ASSERT_TRUE(a.Send(Get("/never")));
  ASSERT_TRUE(b.Send(Get("/soon")));
  soon.Open();
  auto rb = b.ReadResponse();
  ASSERT_TRUE(rb);
  EXPECT_TRUE(rb->body.starts_with("1 ")) << rb->body;
  auto ra = a.ReadResponse();
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->body, "0 long");
}

// A handler that blocks outside a socket wait holds its loop's thread; the
// loop goes on with another, the handlers waiting on it are resumed there,
// and the blocked one finishes on the thread it kept. Every connection takes
// its next request afterwards.
TEST(ServerTest, LoopGoesOnWhenAFiberBlocksElsewhere) {
  ServerOptions opt = OneWaitingLoop();
  Gate gate;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> blocked{false}, waiting{false};
  auto srv = StartServer(
      [&](Request& req, ResponseWriter& w) {
        if (req.path == "/wait") {
          waiting = true;
          (void)w.Write(Sprintf("wait %d", gate.Wait(static_cast<int>(kWait.count() * 1000))));
          return;
        }
        if (req.path == "/block") {
          blocked = true;
          (void)released.wait_for(kHandlerWait);
        }
        (void)w.Write("at " + req.path);
      },
      opt);
  RawClient waiter(srv->Port()), blocker(srv->Port()), other(srv->Port());
  ASSERT_TRUE(waiter.Send(Get("/wait")));
  ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
  ASSERT_TRUE(blocker.Send(Get("/block")));
  ASSERT_TRUE(Eventually([&] { return blocked.load(); }));
  ASSERT_TRUE(other.Send(Get("/quick")));
  auto r = other.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "at /quick");
  gate.Open();
  r = waiter.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "wait 1");
  release.set_value();
  r = blocker.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "at /block");
  for (RawClient* c : {&waiter, &blocker, &other}) {
    ASSERT_TRUE(c->Send(Get("/after")));
    r = c->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "at /after");
  }
}

// Bytes of the next request that arrive while the handler is away at a wait
// are not lost with the socket's edge: the answer to them follows.
TEST(ServerTest, RequestArrivingDuringAFiberWaitIsServedAfterIt) {
  ServerOptions opt = OneWaitingLoop();
  Gate gate;
  std::atomic<bool> waiting{false};
  auto srv = StartServer(
      [&](Request& req, ResponseWriter& w) {
        if (req.path == "/slow") {
          waiting = true;
          (void)gate.Wait(static_cast<int>(kWait.count() * 1000));
        }
        (void)w.Write("at " + req.path);
      },
      opt);
  RawClient c(srv->Port());
  ASSERT_TRUE(c.Send(Get("/slow")));
  ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
  ASSERT_TRUE(c.Send(Get("/next")));
  // Time for the loop to take in the socket's event while the handler waits.
  RawClient probe(srv->Port());
  ASSERT_TRUE(probe.Send(Get("/probe")));
  ASSERT_TRUE(probe.ReadResponse());
  gate.Open();
  for (std::string want : {"at /slow", "at /next"}) {
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << want;
    EXPECT_EQ(r->body, want);
  }
}

// A body that comes in pieces and an answer bigger than the socket takes at
// once both wait on the connection's own socket; meanwhile the loop answers
// other connections.
TEST(ServerTest, WaitingHandlersReadAndWriteInPiecesOnTheirLoop) {
  ServerOptions opt = OneWaitingLoop();
  const std::string big = Pattern(8 << 20);
  auto srv = StartServer(
      [&](Request& req, ResponseWriter& w) {
        if (req.path == "/big") {
          (void)w.Write(big);
          return;
        }
        auto body = req.ReadBody(1 << 20);
        (void)w.Write(req.path + " " + (body ? *body : "error"));
      },
      opt);
  RawClient slow(srv->Port()), reader(srv->Port()), other(srv->Port());
  const std::string post = WithLength("/post", "abcdefghij");
  const size_t head = post.size() - 10;
  ASSERT_TRUE(slow.Send(post.substr(0, head + 3)));
  ASSERT_TRUE(reader.Send(Get("/big")));
  ASSERT_TRUE(other.Send(Get("/x")));
  auto r = other.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/x ");
  ASSERT_TRUE(slow.Send(post.substr(head + 3, 4)));
  ASSERT_TRUE(other.Send(Get("/y")));
  r = other.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/y ");
  ASSERT_TRUE(slow.Send(post.substr(head + 7)));
  r = slow.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/post abcdefghij");
  r = reader.ReadResponse(false, 4 * kWait);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->body == big) << r->body.size();
}

}  // namespace
}  // namespace deck::platform::http

#include "platform/http/client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "platform/http/client_test_util.h"

namespace deck::platform::http {
namespace {

using namespace std::chrono_literals;
using clienttest::Chunk;
using clienttest::Gate;
using clienttest::HttpProxy;
using clienttest::kLongWait;
using clienttest::Listener;
using clienttest::ReadUntil;
using clienttest::Request;
using clienttest::Response;
using clienttest::Socks5Proxy;
using clienttest::TestServer;
using clienttest::UnansweredListener;
using clienttest::WaitForPeerClose;
using clienttest::WriteAll;

ClientRequest Req(std::string url, std::string method = "GET") {
  ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

std::string MustReadAll(ClientResponse& resp) {
  auto body = resp.ReadAll();
  EXPECT_TRUE(body.has_value()) << (body ? "" : body.error().message());
  return body ? *body : "";
}

// Replies "origin:<path>" to every request.
TestServer::Handler PathEcho() {
  return [](int fd, const Request& r) { return WriteAll(fd, Response(200, "OK", {}, "origin:" + r.path)); };
}

// Every exchange below runs over both paths of the transport: the built-in HTTP/1.1 client,
// which carries these loopback requests by default, and libcurl.
class ClientPaths : public ::testing::TestWithParam<bool> {
 protected:
  static TransportOptions Opts() {
    TransportOptions o;
    o.builtin_http = GetParam();
    return o;
  }
};

INSTANTIATE_TEST_SUITE_P(Paths, ClientPaths, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "builtin" : "curl"; });

TEST_P(ClientPaths, SendsMethodHeadersAndBodyAndReadsResponse) {
  TestServer server([](int fd, const Request& r) {
    std::vector<std::pair<std::string, std::string>> h = {
        {"X-Method", r.method}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
    return WriteAll(fd, Response(200, "OK", h, r.method == "HEAD" ? "12345" : r.body, r.method == "HEAD"));
  });
  auto t = NewCurlTransport(Opts());
  struct Case {
    std::string method;
    std::string body;
    std::string content_type;
  };
  const Case cases[] = {
      {"GET", "", ""},
      {"POST", R"({"a":1})", "application/json"},
      {"POST", "", ""},
      {"POST", std::string(2 << 20, 'x'), "application/octet-stream"},  // large: no Expect round trip
      {"PUT", "data", ""},
      {"PATCH", "p", "text/plain"},
      {"DELETE", "", ""},
      {"HEAD", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " body=" + std::to_string(c.body.size()));
    ClientRequest req = Req(server.Url("/echo?q=1"), c.method);
    req.body = c.body;
    req.header.Add("x-test", "v1");
    req.header.Add("X-Test", "v2");
    req.header.Add("X-Empty", "");
    if (!c.content_type.empty()) req.header.Set("Content-Type", c.content_type);
    auto resp = t->RoundTrip(req);
    ASSERT_TRUE(resp) << resp.error().message();
    auto& r = **resp;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.reason, "OK");
    EXPECT_EQ(r.proto, "HTTP/1.1");
    EXPECT_EQ(r.url, server.Url("/echo?q=1"));
    EXPECT_EQ(r.header.Get("x-method"), c.method);
    EXPECT_EQ(r.header.Values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(MustReadAll(r), c.method == "HEAD" ? "" : c.body);
    if (c.method == "HEAD") {
      EXPECT_EQ(r.header.Get("Content-Length"), "5");
    }

    Request got = server.requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, "/echo?q=1");
    EXPECT_EQ(got.header.Values("X-Test"), (std::vector<std::string>{"v1", "v2"}));
    EXPECT_TRUE(got.header.Has("X-Empty"));
    EXPECT_EQ(got.header.Get("User-Agent"), "kavra-deck");
    EXPECT_EQ(got.header.Values("Host"), (std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())}));
    // Nothing the caller did not ask for.
    EXPECT_FALSE(got.header.Has("Accept"));
    EXPECT_FALSE(got.header.Has("Expect"));
    EXPECT_EQ(got.header.Has("Content-Type"), !c.content_type.empty());
    EXPECT_EQ(got.header.Get("Content-Type"), c.content_type);
    EXPECT_EQ(got.body, c.body);
    if (c.method == "POST" || c.method == "PUT" || c.method == "PATCH") {
      EXPECT_EQ(got.header.Get("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

// Answers framed every way HTTP/1.1 allows, and whether the connection is kept after each.
TEST_P(ClientPaths, ReadsEveryBodyFramingAndKeepsOnlyReusableConnections) {
  struct Case {
    std::string name, raw;
    bool close_after;  // the server ends the connection once it has answered
    int want_status;
    std::string want_body;
    bool want_kept;
  };
  const std::vector<Case> cases = {
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n", false,
       200, "abcde", true},
      {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 200,
       "ok", true},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, "", true},
      {"read to the close", "HTTP/1.1 200 OK\r\n\r\nuntil close", true, 200, "until close", false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nold", true, 200, "old", false},
      {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nbye", true, 200, "bye",
       false},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nlf", false, 200, "lf", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](int fd, const Request& r) {
      if (r.path == "/next") return WriteAll(fd, Response(200, "OK", {}, "next"));
      bool ok = WriteAll(fd, c.raw);
      if (c.close_after) ::shutdown(fd, SHUT_RDWR);
      return ok && !c.close_after;
    });
    auto t = NewCurlTransport(Opts());
    auto resp = t->RoundTrip(Req(server.Url("/framed")));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)->status, c.want_status);
    EXPECT_EQ(MustReadAll(**resp), c.want_body);
    resp->reset();
    auto next = t->RoundTrip(Req(server.Url("/next")));
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(MustReadAll(**next), "next");
    EXPECT_EQ(server.connections(), c.want_kept ? 1 : 2);
  }
}

TEST_P(ClientPaths, BrokenAnswersFailAsUnexpectedEOF) {
  struct Case {
    std::string name, raw;
    bool head_arrives;
  };
  const Case cases[] = {
      {"nothing at all", "", false},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le", false},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true},
      {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nabc", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!GetParam() && c.name == "head cut short") continue;  // curl hands over the status line it got
    TestServer server([&](int fd, const Request&) {
      WriteAll(fd, c.raw);
      ::shutdown(fd, SHUT_RDWR);
      return false;
    });
    auto t = NewCurlTransport(Opts());
    auto resp = t->RoundTrip(Req(server.Url("/broken")));
    if (!c.head_arrives) {
      ASSERT_FALSE(resp);
      EXPECT_TRUE(Is(resp.error(), ErrUnexpectedEOF)) << resp.error().message();
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().message();
    auto body = (*resp)->ReadAll();
    ASSERT_FALSE(body);
    EXPECT_TRUE(Is(body.error(), ErrUnexpectedEOF) || Is(body.error(), ErrConnReset)) << body.error().message();
  }
}

// A server may close a kept connection at any time without saying so: the next request then goes
// over a new connection, and is sent once only.
TEST_P(ClientPaths, ARequestOnAConnectionTheServerClosedGoesAgainOnce) {
  TestServer server([](int fd, const Request& r) {
    WriteAll(fd, Response(200, "OK", {}, "got " + r.body));
    ::shutdown(fd, SHUT_RDWR);  // closes without "Connection: close"
    return false;
  });
  auto t = NewCurlTransport(Opts());
  for (std::string body : {"one", "two", "three"}) {
    ClientRequest req = Req(server.Url("/post"), "POST");
    req.body = body;
    auto resp = t->RoundTrip(req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(MustReadAll(**resp), "got " + body);
  }
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].body + got[1].body + got[2].body, "onetwothree");
  EXPECT_EQ(server.connections(), 3);
}

// A server that refuses a body from its head alone answers and closes while the body is still
// on its way: the caller gets that answer, not a failed send.
TEST(Client, AnAnswerBeforeTheBodyIsInReachesTheCaller) {
  Listener server([](int fd) {
    std::string buf;
    if (!ReadUntil(fd, buf, "\r\n\r\n")) return;
    WriteAll(fd, Response(413, "Payload Too Large", {{"Connection", "close"}}, "too large"));
    ::shutdown(fd, SHUT_RDWR);
  });
  ClientRequest req = Req("http://127.0.0.1:" + std::to_string(server.port()) + "/upload", "POST");
  req.body = std::string(32 << 20, 'x');
  req.timeout = kLongWait;  // a send that waits for room for good fails instead of hanging
  auto resp = NewCurlTransport()->RoundTrip(req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)->status, 413);
  EXPECT_EQ(MustReadAll(**resp), "too large");
}

TEST_P(ClientPaths, RejectsBadRequestsWithoutSending) {
  TestServer server(PathEcho());
  int closed_port;
  {
    TestServer gone(PathEcho());
    closed_port = gone.port();
  }
  auto t = NewCurlTransport(Opts());
  struct Case {
    std::string name;
    ClientRequest req;
    std::string want_prefix;
  };
  std::vector<Case> cases;
  cases.push_back({"bad method", Req(server.Url(), "GE T"), "http: invalid method \"GE T\""});
  cases.push_back({"empty url", Req(""), "http: GET: empty url"});
  cases.push_back({"ftp scheme", Req("ftp://127.0.0.1/x"), "http: GET ftp://127.0.0.1/x: "});
  {
    Case c{"bad header name", Req(server.Url()), "http: GET " + server.Url() + ": invalid header name"};
    c.req.header.Add("Bad Name", "x");
    cases.push_back(c);
  }
  {
    Case c{"header injection", Req(server.Url()), "http: GET " + server.Url() + ": invalid value for header"};
    c.req.header.Add("X-A", "x\r\nX-Injected: 1");
    cases.push_back(c);
  }
  {
    Case c{"proxy scheme", Req(server.Url()), "http: GET " + server.Url() + ": http: proxy \"ftp://p:1\""};
    c.req.proxy = Proxy{"ftp://p:1", {}};
    cases.push_back(c);
  }
  cases.push_back({"refused", Req("http://127.0.0.1:" + std::to_string(closed_port) + "/"),
                   "http: GET http://127.0.0.1:" + std::to_string(closed_port) + "/: "});
  cases.push_back({"password hidden",
                   Req("http://user:hunter2@127.0.0.1:" + std::to_string(closed_port) + "/"),
                   "http: GET http://user:xxxxx@127.0.0.1:" + std::to_string(closed_port) + "/: "});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = t->RoundTrip(c.req);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().message().starts_with(c.want_prefix)) << resp.error().message();
    EXPECT_FALSE(Is(resp.error(), ErrTimeout));
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST_P(ClientPaths, HeadersReturnBeforeBodyAndBodyStreams) {
  Gate first, second;
  std::atomic<bool> gate_timed_out{false};
  TestServer server([&](int fd, const Request&) {
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    if (!first.Wait()) gate_timed_out = true;
    WriteAll(fd, Chunk("data: one\n\n"));
    if (!second.Wait()) gate_timed_out = true;
    WriteAll(fd, Chunk("second") + "0\r\n\r\n");
    return true;
  });
  auto t = NewCurlTransport(Opts());
  auto resp = t->RoundTrip(Req(server.Url("/events")));
  ASSERT_TRUE(resp) << resp.error().message();
  auto& r = **resp;
  EXPECT_EQ(r.header.Get("Content-Type"), "text/event-stream");
  first.Open();
  auto chunk = r.ReadChunk();
  ASSERT_TRUE(chunk && chunk->has_value());
  EXPECT_EQ(**chunk, "data: one\n\n");
  second.Open();
  char buf[3];
  std::string got;
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    EXPECT_LE(*n, sizeof buf);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "second");
  auto end = r.ReadChunk();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
  EXPECT_FALSE(gate_timed_out.load());
}

// A reader can wait for the next bytes with a limit: the wait ends when they come, when the body
// ends, or at the limit while the server is silent, and nothing is lost either way.
TEST_P(ClientPaths, WaitingForTheNextBytesEndsWhenTheyComeOrAtTheLimit) {
  Gate first, second;
  std::atomic<bool> gate_timed_out{false};
  TestServer server([&](int fd, const Request&) {
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    if (!first.Wait()) gate_timed_out = true;
    WriteAll(fd, Chunk("data: one\n\n"));
    if (!second.Wait()) gate_timed_out = true;
    WriteAll(fd, Chunk("data: two\n\n") + "0\r\n\r\n");
    return true;
  });
  auto t = NewCurlTransport(Opts());
  auto resp = t->RoundTrip(Req(server.Url("/events")));
  ASSERT_TRUE(resp) << resp.error().message();
  auto& r = **resp;
  using Clock = std::chrono::steady_clock;
  const auto in = [](std::chrono::milliseconds d) { return Clock::now() + d; };
  EXPECT_FALSE(r.WaitReadable(in(30ms)));  // the server says nothing yet
  first.Open();
  ASSERT_TRUE(r.WaitReadable(in(10s)));
  std::string got;
  while (got.size() < std::string_view("data: one\n\n").size()) {
    auto chunk = r.ReadChunk();
    ASSERT_TRUE(chunk && chunk->has_value());
    got += **chunk;
  }
  EXPECT_EQ(got, "data: one\n\n");
  EXPECT_FALSE(r.WaitReadable(in(30ms)));
  second.Open();
  got.clear();
  for (;;) {
    ASSERT_TRUE(r.WaitReadable(in(10s)));
    auto chunk = r.ReadChunk();
    ASSERT_TRUE(chunk) << chunk.error().message();
    if (!chunk->has_value()) break;
    got += **chunk;
  }
  EXPECT_EQ(got, "data: two\n\n");
  EXPECT_TRUE(r.WaitReadable(in(30ms)));  // the end is at hand
  EXPECT_FALSE(gate_timed_out.load());
}

// More data than the per-response buffer holds: the transfer pauses and resumes without losing,
// duplicating or reordering bytes.
TEST_P(ClientPaths, LargeBodySurvivesBackpressure) {
  std::string payload;
  payload.reserve(8 << 20);
  for (int i = 0; payload.size() < (8u << 20); ++i) payload += std::to_string(i) + ",";
  TestServer server([&](int fd, const Request&) { return WriteAll(fd, Response(200, "OK", {}, payload)); });
  TransportOptions opts = Opts();
  opts.body_buffer = 64 << 10;
  auto t = NewCurlTransport(opts);

  auto resp = t->RoundTrip(Req(server.Url("/big")));
  ASSERT_TRUE(resp) << resp.error().message();
  std::string got;
  std::vector<char> buf(1000);
  for (;;) {
    auto n = (*resp)->Read(buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  EXPECT_TRUE(got == payload) << "got " << got.size() << " bytes, want " << payload.size();

  auto again = t->RoundTrip(Req(server.Url("/big")));
  ASSERT_TRUE(again) << again.error().message();
  auto limited = (*again)->ReadAll(1 << 20);
  ASSERT_FALSE(limited);
  EXPECT_TRUE(Is(limited.error(), ErrBodyTooLarge)) << limited.error().message();
  EXPECT_FALSE((*again)->ReadChunk());  // closed by the failed ReadAll
}

TEST_P(ClientPaths, Redirects) {
  TestServer server([](int fd, const Request& r) {
    if (r.path == "/a")
      return WriteAll(fd, Response(301, "Moved Permanently", {{"Location", "/b"}, {"X-Hop", "1"}}, "moved"));
    if (r.path == "/see-other") return WriteAll(fd, Response(303, "See Other", {{"Location", "/b"}}, ""));
    if (r.path == "/temp") return WriteAll(fd, Response(307, "Temporary Redirect", {{"Location", "/b"}}, ""));
    if (r.path == "/loop") return WriteAll(fd, Response(302, "Found", {{"Location", "/loop"}}, ""));
    if (r.path == "/dir/sub/rel") return WriteAll(fd, Response(302, "Found", {{"Location", "../c?x=1#f"}}, ""));
    return WriteAll(fd, Response(200, "OK", {}, "final:" + r.method + ":" + r.body));
  });
  auto t = NewCurlTransport(Opts());
  struct Case {
    std::string method, path;
    bool follow;
    int want_status;
    std::string want_body, want_url_path;
  };
  const Case cases[] = {
      {"GET", "/a", true, 200, "final:GET:", "/b"},
      {"GET", "/a", false, 301, "moved", "/a"},
      {"POST", "/see-other", true, 200, "final:GET:", "/b"},
      {"POST", "/temp", true, 200, "final:POST:x", "/b"},
      {"GET", "/dir/sub/rel", true, 200, "final:GET:", "/dir/c?x=1#f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + (c.follow ? " follow" : " no-follow"));
    ClientRequest req = Req(server.Url(c.path), c.method);
    req.follow_redirects = c.follow;
    if (c.method == "POST") req.body = "x";
    auto resp = t->RoundTrip(req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)->status, c.want_status);
    EXPECT_EQ((*resp)->url, server.Url(c.want_url_path));
    EXPECT_EQ(MustReadAll(**resp), c.want_body);
    // Only the final response's fields.
    EXPECT_EQ((*resp)->header.Has("X-Hop"), c.want_status == 301);
    if (c.want_status == 301) {
      EXPECT_EQ((*resp)->header.Get("Location"), "/b");
    }
  }

  size_t before = server.requests().size();
  auto looped = t->RoundTrip(Req(server.Url("/loop")));
  ASSERT_FALSE(looped);
  EXPECT_TRUE(looped.error().message().starts_with("http: GET " + server.Url("/loop") + ": "))
      << looped.error().message();
  EXPECT_EQ(server.requests().size() - before, 11u);  // the request and ten redirects
}

TEST_P(ClientPaths, TimeoutsFire) {
  TestServer server([](int fd, const Request& r) {
    if (r.path == "/stall-body") WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello");
    WaitForPeerClose(fd);
    return false;
  });
  auto t = NewCurlTransport(Opts());

  ClientRequest silent = Req(server.Url("/silent"));
  silent.timeout = 200ms;
  auto resp = t->RoundTrip(silent);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrTimeout)) << resp.error().message();
  EXPECT_FALSE(Is(resp.error(), ErrCanceled));
  EXPECT_TRUE(resp.error().message().starts_with("http: GET " + server.Url("/silent") + ": "));

  ClientRequest stall = Req(server.Url("/stall-body"));
  stall.timeout = 300ms;
  auto streaming = t->RoundTrip(stall);
  ASSERT_TRUE(streaming) << streaming.error().message();
  auto body = (*streaming)->ReadAll();
  ASSERT_FALSE(body);
  EXPECT_TRUE(Is(body.error(), ErrTimeout)) << body.error().message();
}

TEST_P(ClientPaths, ConnectTimeoutFires) {
  UnansweredListener stuck;
  if (!stuck.full()) GTEST_SKIP() << "could not fill the accept queue of a local listener";
  auto t = NewCurlTransport(Opts());
  ClientRequest req = Req("http://127.0.0.1:" + std::to_string(stuck.port()) + "/");
  req.connect_timeout = 200ms;
  auto resp = t->RoundTrip(req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrTimeout)) << resp.error().message();
}

TEST_P(ClientPaths, ReusesConnections) {
  TestServer server(PathEcho());
  auto t = NewCurlTransport(Opts());
  for (const char* path : {"/one", "/two", "/three"}) {
    auto resp = t->RoundTrip(Req(server.Url(path)));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(MustReadAll(**resp), std::string("origin:") + path);
  }
  EXPECT_EQ(server.connections(), 1);
}

TEST_P(ClientPaths, ManyConcurrentRequestsShareTheConnectionLimit) {
  TestServer server(PathEcho());
  TransportOptions opts = Opts();
  opts.max_conns_per_host = 4;
  Client client(NewCurlTransport(opts));
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&, i] {
        for (int j = 0; j < 5; ++j) {
          std::string path = "/" + std::to_string(i) + "/" + std::to_string(j);
          auto resp = client.Get(server.Url(path));
          if (!resp || (*resp)->status != 200) continue;
          auto body = (*resp)->ReadAll();
          if (body && *body == "origin:" + path) ok++;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 80);
  EXPECT_LE(server.connections(), 4);
}

// The host limit holds in sum over the transfer loops, whatever the split, and
// requests beyond one loop's share still run side by side.
TEST_P(ClientPaths, ConnectionLimitHoldsOverEveryLoopSplit) {
  struct Case {
    int loops;
    long per_host;
  };
  for (Case c : {Case{4, 6}, Case{3, 2}, Case{2, 5}}) {
    SCOPED_TRACE(testing::Message() << c.loops << " loops, " << c.per_host << " per host");
    std::atomic<int> inside{0}, most{0};
    Gate release;
    TestServer server([&](int fd, const Request&) {
      const int now = ++inside;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      if (now >= c.per_host) release.Open();
      release.Wait();
      --inside;
      return WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    TransportOptions opts = Opts();
    opts.loops = c.loops;
    opts.max_conns_per_host = c.per_host;
    Client client(NewCurlTransport(opts));
    std::atomic<int> ok{0};
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < 12; ++i) {
        threads.emplace_back([&] {
          auto resp = client.Get(server.Url("/x"));
          if (resp && (*resp)->status == 200 && (*resp)->ReadAll().value_or("") == "ok") ok++;
        });
      }
    }
    EXPECT_EQ(ok.load(), 12);
    EXPECT_EQ(most.load(), c.per_host);
    EXPECT_LE(server.connections(), c.per_host);
  }
}

// Threads waiting on transfers of one loop take turns driving it: with a single loop and many
// concurrent requests, each finishes even while one response's body sits unread and its server
// waits, and each reader gets its own answer.
TEST_P(ClientPaths, WaitersShareOneLoopAndEveryTransferFinishes) {
  Gate finish_slow;
  TestServer server([&](int fd, const Request& r) {
    if (r.path == "/slow") {
      WriteAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunk("head"));
      finish_slow.Wait();
      return WriteAll(fd, Chunk("tail") + "0\r\n\r\n");
    }
    return WriteAll(fd, Response(200, "OK", {}, "origin:" + r.path));
  });
  TransportOptions opts = Opts();
  opts.loops = 1;
  Client client(NewCurlTransport(opts));
  auto slow = client.Get(server.Url("/slow"));
  ASSERT_TRUE(slow) << slow.error().message();
  auto first = (*slow)->ReadChunk();
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(**first, "head");
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 24; ++i) {
      threads.emplace_back([&, i] {
        for (int k = 0; k < 5; ++k) {
          const std::string path = "/r" + std::to_string(i) + "-" + std::to_string(k);
          auto resp = client.Get(server.Url(path));
          if (resp && (*resp)->ReadAll().value_or("") == "origin:" + path) ok++;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 24 * 5);
  finish_slow.Open();
  EXPECT_EQ(MustReadAll(**slow), "tail");
}

TEST_P(ClientPaths, CloseMidStreamAbortsTheTransfer) {
  for (bool explicit_close : {true, false}) {
    SCOPED_TRACE(explicit_close ? "Close()" : "destructor");
    Gate peer_closed;
    TestServer server([&](int fd, const Request&) {
      WriteAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunk("first"));
      if (WaitForPeerClose(fd)) peer_closed.Open();
      return false;
    });
    auto t = NewCurlTransport(Opts());
    auto resp = t->RoundTrip(Req(server.Url("/forever")));
    ASSERT_TRUE(resp) << resp.error().message();
    auto chunk = (*resp)->ReadChunk();
    ASSERT_TRUE(chunk && chunk->has_value());
    EXPECT_EQ(**chunk, "first");
    if (explicit_close) {
      (*resp)->Close();
      auto after = (*resp)->ReadChunk();
      ASSERT_FALSE(after);
      EXPECT_TRUE(Is(after.error(), ErrBodyClosed));
      (*resp)->Close();  // twice is fine
    } else {
      resp->reset();
    }
    EXPECT_TRUE(peer_closed.Wait()) << "the server never saw the connection close";
  }
}

TEST_P(ClientPaths, CancelStopsTheRequest) {
  Gate got_request;
  TestServer server([&](int fd, const Request& r) {
    if (r.path == "/body")
      WriteAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunk("first"));
    got_request.Open();
    WaitForPeerClose(fd);
    return false;
  });
  auto t = NewCurlTransport(Opts());

  {
    SCOPED_TRACE("already stopped");
    std::stop_source stop;
    stop.request_stop();
    ClientRequest req = Req(server.Url("/never"));
    req.cancel = stop.get_token();
    auto resp = t->RoundTrip(req);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(Is(resp.error(), ErrCanceled));
    EXPECT_EQ(server.connections(), 0);
  }
  {
    SCOPED_TRACE("waiting for headers");
    std::stop_source stop;
    std::jthread canceler([&] {
      if (got_request.Wait()) stop.request_stop();
    });
    ClientRequest req = Req(server.Url("/silent"));
    req.cancel = stop.get_token();
    req.timeout = kLongWait;  // turns a broken cancel into a failure instead of a hang
    auto resp = t->RoundTrip(req);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(Is(resp.error(), ErrCanceled)) << resp.error().message();
    EXPECT_FALSE(Is(resp.error(), ErrTimeout));
  }
  {
    SCOPED_TRACE("reading the body");
    std::stop_source stop;
    ClientRequest req = Req(server.Url("/body"));
    req.cancel = stop.get_token();
    req.timeout = 2 * kLongWait;
    auto resp = t->RoundTrip(req);
    ASSERT_TRUE(resp) << resp.error().message();
    auto chunk = (*resp)->ReadChunk();
    ASSERT_TRUE(chunk && chunk->has_value());
    auto pending = std::async(std::launch::async, [&] { return (*resp)->ReadChunk(); });
    stop.request_stop();
    ASSERT_EQ(pending.wait_for(kLongWait), std::future_status::ready);
    auto next = pending.get();
    ASSERT_FALSE(next);
    EXPECT_TRUE(Is(next.error(), ErrCanceled)) << next.error().message();
  }
}

TEST_P(ClientPaths, ResponseOutlivesItsTransport) {
  Gate rest;
  TestServer server([&](int fd, const Request&) {
    WriteAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunk("a"));
    rest.Wait();
    WriteAll(fd, Chunk("b") + "0\r\n\r\n");
    return true;
  });
  auto t = NewCurlTransport(Opts());
  auto resp = t->RoundTrip(Req(server.Url("/")));
  ASSERT_TRUE(resp) << resp.error().message();
  t.reset();  // as when the process-wide transport is replaced mid-stream
  rest.Open();
  EXPECT_EQ(MustReadAll(**resp), "ab");
}

TEST(Client, ProxiesCarryTheRequest) {
  TestServer origin(PathEcho());
  HttpProxy http_proxy(origin.port());
  Socks5Proxy socks(origin.port());
  const std::string port = std::to_string(origin.port());
  struct Case {
    std::string name, proxy_url, host, want_seen, want_auth;
  };
  const Case cases[] = {
      // A per-request proxy is used even for loopback targets.
      {"http", http_proxy.Url(), "127.0.0.1", "GET http://127.0.0.1:" + port + "/via HTTP/1.1", ""},
      // Plain-http targets go as absolute-URI requests, no tunnel; the proxy resolves the name.
      {"http with credentials", http_proxy.UrlWithUser("user:secret"), "origin.test",
       "GET http://origin.test:" + port + "/via HTTP/1.1", "Basic dXNlcjpzZWNyZXQ="},
      {"socks5", socks.Url("socks5"), "127.0.0.1", "127.0.0.1:" + port, ""},
      {"socks5h", socks.Url("socks5h"), "origin.test", "origin.test:" + port, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t http_before = http_proxy.seen().size(), socks_before = socks.seen().size();
    ClientRequest req = Req("http://" + c.host + ":" + port + "/via");
    req.proxy = Proxy{c.proxy_url, {}};
    auto resp = NewCurlTransport()->RoundTrip(req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(MustReadAll(**resp), "origin:/via");
    if (c.name.starts_with("http")) {
      auto seen = http_proxy.seen();
      ASSERT_EQ(seen.size(), http_before + 1);
      EXPECT_EQ(seen.back().first, c.want_seen);
      EXPECT_EQ(seen.back().second, c.want_auth);
    } else {
      auto seen = socks.seen();
      ASSERT_EQ(seen.size(), socks_before + 1);
      EXPECT_EQ(seen.back(), c.want_seen);
    }
  }
}

TEST(Client, BypassListSkipsTheProxy) {
  TestServer origin(PathEcho());
  HttpProxy proxy(origin.port());
  const std::string port = std::to_string(origin.port());
  struct Case {
    std::vector<std::string> bypass;
    std::string host;
    bool proxied;
  };
  const Case cases[] = {
      {{}, "127.0.0.1", true},
      {{"127.0.0.1"}, "127.0.0.1", false},
      {{"127.0.0.2"}, "127.0.0.1", true},
      {{"127.0.0.0/8"}, "127.0.0.1", false},
      {{"10.0.0.0/8"}, "127.0.0.1", true},
      {{"*"}, "127.0.0.1", false},
      {{"example.com", " 127.0.0.1 "}, "127.0.0.1", false},
      {{"LocalHost"}, "localhost", false},
      {{"*.localhost"}, "localhost", false},
      {{"other.example"}, "localhost", true},
  };
  for (const auto& c : cases) {
    std::string list;
    for (const auto& b : c.bypass) list += "[" + b + "]";
    SCOPED_TRACE(c.host + " bypass " + list);
    int before = proxy.connections();
    ClientRequest req = Req("http://" + c.host + ":" + port + "/x");
    req.proxy = Proxy{proxy.Url(), c.bypass};
    // A fresh transport each time: a kept-alive proxy connection would hide the next CONNECT.
    auto resp = NewCurlTransport()->RoundTrip(req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(MustReadAll(**resp), "origin:/x");
    EXPECT_EQ(proxy.connections() - before, c.proxied ? 1 : 0);
  }
}

TEST(Client, TransportDefaultProxySkipsLoopback) {
  TestServer origin(PathEcho());
  HttpProxy proxy(origin.port());
  const std::string port = std::to_string(origin.port());
  TransportOptions opts;
  opts.proxy = Proxy{proxy.Url(), {}};
  auto t = NewCurlTransport(opts);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto resp = t->RoundTrip(Req(std::string("http://") + host + ":" + port + "/direct"));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(MustReadAll(**resp), "origin:/direct");
  }
  EXPECT_EQ(proxy.connections(), 0);

  auto via = t->RoundTrip(Req("http://origin.test:" + port + "/via"));
  ASSERT_TRUE(via) << via.error().message();
  EXPECT_EQ(MustReadAll(**via), "origin:/via");
  ASSERT_EQ(proxy.seen().size(), 1u);
  EXPECT_EQ(proxy.seen()[0].first, "GET http://origin.test:" + port + "/via HTTP/1.1");
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void Set(const char* name, const char* value) {
    const char* old = ::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Client, IgnoresProxyEnvironmentVariables) {
  TestServer origin(PathEcho());
  HttpProxy proxy(origin.port());
  ScopedEnv env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy", "ALL_PROXY"}) {
    env.Set(name, proxy.Url().c_str());
  }
  env.Set("no_proxy", nullptr);
  env.Set("NO_PROXY", nullptr);
  auto t = NewCurlTransport();
  auto resp = t->RoundTrip(Req(origin.Url("/env")));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(MustReadAll(**resp), "origin:/env");
  EXPECT_EQ(proxy.connections(), 0);
}

class FakeTransport : public Transport {
 public:
  Result<std::unique_ptr<ClientResponse>> RoundTrip(const ClientRequest& req) override {
    std::lock_guard lock(mu_);
    seen_.push_back(req.method + " " + req.url + " " + req.header.Get("Content-Type") + " " + req.body);
    auto resp = std::make_unique<ClientResponse>(NewStringBody("fake"));
    resp->status = 203;
    return resp;
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST(Client, DefaultTransportCanBeReplaced) {
  auto fake = std::make_shared<FakeTransport>();
  SetDefaultTransport(fake);
  EXPECT_EQ(DefaultTransport(), fake);
  Client client;
  auto got = client.Get("http://example.invalid/a");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->status, 203);
  EXPECT_EQ(MustReadAll(**got), "fake");
  ASSERT_TRUE(client.Post("http://example.invalid/b", "application/json", "{}"));
  EXPECT_EQ(fake->seen(), (std::vector<std::string>{"GET http://example.invalid/a  ",
                                                    "POST http://example.invalid/b application/json {}"}));

  SetDefaultTransport(nullptr);
  EXPECT_NE(DefaultTransport(), fake);
  TestServer server(PathEcho());
  auto real = client.Get(server.Url("/real"));
  ASSERT_TRUE(real) << real.error().message();
  EXPECT_EQ(MustReadAll(**real), "origin:/real");
  EXPECT_EQ(fake->seen().size(), 2u);
}

// A self-signed certificate for localhost, origin.test and 127.0.0.1.
struct TestCert {
  TestCert() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    const std::pair<int, const char*> exts[] = {
        {NID_subject_alt_name, "DNS:localhost,DNS:origin.test,IP:127.0.0.1"},
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_key_usage, "critical,digitalSignature,keyCertSign"},
    };
    for (auto [nid, value] : exts) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
  }
  ~TestCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  std::string Pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

// Answers every request over TLS with "secure:<path>".
class TlsServer {
 public:
  explicit TlsServer(const TestCert& cert)
      : ctx_(NewContext(cert)), listener_([this](int fd) { Serve(fd); }) {}
  ~TlsServer() {
    listener_.Stop();
    SSL_CTX_free(ctx_);
  }
  int port() const { return listener_.port(); }

 private:
  void Serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string buf;
      char tmp[4096];
      while (buf.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, tmp, sizeof tmp);
        if (n <= 0) break;
        buf.append(tmp, static_cast<size_t>(n));
      }
      size_t a = buf.find(' '), b = buf.find(' ', a + 1);
      if (a != std::string::npos && b != std::string::npos) {
        std::string out =
            Response(200, "OK", {{"Connection", "close"}}, "secure:" + buf.substr(a + 1, b - a - 1));
        SSL_write(ssl, out.data(), static_cast<int>(out.size()));
        SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
  }
  static SSL_CTX* NewContext(const TestCert& cert) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert.cert);
    SSL_CTX_use_PrivateKey(ctx, cert.key);
    return ctx;
  }

  SSL_CTX* ctx_;
  clienttest::Listener listener_;
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/deck-http-test-XXXXXX";
    if (::mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(Client, TlsVerificationAndTunnel) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  TestCert cert;
  const std::string ca = (dir.path() / "ca.pem").string();
  std::ofstream(ca) << cert.Pem();
  TlsServer server(cert);
  HttpProxy proxy(server.port());
  const std::string port = std::to_string(server.port());
  auto t = NewCurlTransport();

  struct Case {
    std::string name, url;
    bool verify;
    std::string ca_file;
    bool via_proxy, want_ok;
  };
  const Case cases[] = {
      {"untrusted", "https://127.0.0.1:" + port + "/s", true, "", false, false},
      {"trusted by ca file", "https://127.0.0.1:" + port + "/s", true, ca, false, true},
      {"verification off", "https://localhost:" + port + "/s", false, "", false, true},
      // https through an HTTP proxy is always a CONNECT tunnel, the name resolved by the proxy.
      {"tunnel", "https://origin.test:" + port + "/s", true, ca, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = proxy.seen().size();
    ClientRequest req = Req(c.url);
    req.verify_tls = c.verify;
    req.ca_file = c.ca_file;
    if (c.via_proxy) req.proxy = Proxy{proxy.Url(), {}};
    req.timeout = kLongWait;
    auto resp = t->RoundTrip(req);
    if (!c.want_ok) {
      ASSERT_FALSE(resp);
      EXPECT_TRUE(resp.error().message().starts_with("http: GET " + c.url + ": ")) << resp.error().message();
      EXPECT_FALSE(Is(resp.error(), ErrTimeout));
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)->status, 200);
    EXPECT_EQ(MustReadAll(**resp), "secure:/s");
    if (c.via_proxy) {
      auto seen = proxy.seen();
      ASSERT_EQ(seen.size(), before + 1);
      EXPECT_EQ(seen.back().first, "CONNECT origin.test:" + port + " HTTP/1.1");
    }
  }
}

}  // namespace
}  // namespace deck::platform::http

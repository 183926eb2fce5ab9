#include "frp/landing/landing.h"

#include <gtest/gtest.h>

#include "frp/landing/tpl.h"

namespace deck::frp::landing {
namespace {

namespace http = platform::http;

http::ResponseRecorder serve(const http::Handler& h, std::string method, std::string path) {
  http::Request req;
  req.method = std::move(method);
  req.path = path;
  req.target = path;
  http::ResponseRecorder w;
  h(req, w);
  return w;
}

TEST(LandingSource, UnusableSourceURLsFallBackToTheDefault) {
  const std::string def = DefaultSourceURL();
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", def},
      {"/relative/path", def},
      {"ftp://example.com/src", def},
      {"http://", def},
      {" https://example.com/src", def},  // nothing is trimmed
      {"HTTPS://Example.com/src/x", "https://Example.com/src/x"},
      {"https://example.com/tree/v1.0.0", "https://example.com/tree/v1.0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveSourceURL(c.in), c.want) << c.in;
    auto page = Render(c.in, "", "", {});
    ASSERT_TRUE(page) << page.error().what();
    EXPECT_NE(page->find("href=\"" + c.want + "\""), std::string::npos) << c.in;
  }
}

TEST(LandingPage, ServiceNameVersionAndExtraLinks) {
  auto page = Render("https://example.com/src", "v1.0.0-beta.3", "小队 AI 入口",
                     {{"", "https://example.com/engine.tar.gz"}, {"Nohost", "https:///x"}, {"上游 <b>", "http://up.example/a?b=1&c=2"}});
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<p>你正在访问 小队 AI 入口，由 Kavra Deck 远程访问提供。</p>"), std::string::npos) << *page;
  EXPECT_NE(page->find(">源代码 / Source code (v1.0.0-beta.3)</a>"), std::string::npos);
  EXPECT_NE(page->find("id=\"source-link\" rel=\"license noopener\""), std::string::npos);
  // An empty label shows its URL; a link without a host is left out; values are escaped.
  EXPECT_NE(page->find("href=\"https://example.com/engine.tar.gz\">https://example.com/engine.tar.gz</a>"), std::string::npos);
  EXPECT_EQ(page->find("Nohost"), std::string::npos);
  EXPECT_NE(page->find("href=\"http://up.example/a?b=1&amp;c=2\">上游 &lt;b&gt;</a>"), std::string::npos);
  EXPECT_EQ(page->find("<script"), std::string::npos);
  EXPECT_NE(page->find("noindex"), std::string::npos);

  auto plain = Render("", "", "", {});
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->find("这是一台通过 Kavra Deck 远程访问的设备。"), std::string::npos);
  EXPECT_NE(plain->find(">源代码 / Source code</a>"), std::string::npos);
}

TEST(LandingHandler, PathsAndMethods) {
  const auto h = Handler("https://example.com/src", "v1", "svc", {});
  auto ok = serve(h, "GET", "/");
  EXPECT_EQ(ok.code(), 200);
  EXPECT_EQ(ok.result_header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(ok.result_header().Get("Cache-Control"), "no-store");
  EXPECT_EQ(ok.result_header().Get("X-Source-Code"), "https://example.com/src");

  auto head = serve(h, "HEAD", "/");
  EXPECT_EQ(head.code(), 200);
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(head.result_header().Get("Content-Type"), "text/html; charset=utf-8");

  auto missing = serve(h, "GET", "/x");
  EXPECT_EQ(missing.code(), 404);
  EXPECT_EQ(missing.body(), "404 page not found\n");
  EXPECT_EQ(missing.result_header().Get("X-Source-Code"), "https://example.com/src");
  EXPECT_EQ(missing.result_header().Get("X-Content-Type-Options"), "nosniff");

  auto post = serve(h, "POST", "/");
  EXPECT_EQ(post.code(), 405);
  EXPECT_EQ(post.result_header().Get("Allow"), "GET, HEAD");
  EXPECT_EQ(post.body(), "method not allowed\n");
}

TEST(Template, EscapesConditionsAndLists) {
  auto t = Template::Parse("t", "<a href=\"{{url u}}\" title=\"{{s}}\">{{s}}</a>{{#if on}}Y{{else}}N{{/if}}"
                                "{{#each xs}}[{{.}}]{{/each}}{{#each rs}}<{{.k}}>{{/each}}");
  ASSERT_TRUE(t) << t.error().what();
  auto out = t->Execute({{"u", "javascript:alert(1)"}, {"s", "\"<'&>"}, {"on", false}, {"xs", {"a<", "b"}},
                         {"rs", {{{"k", "1"}}, {{"k", "2"}}}}});
  ASSERT_TRUE(out) << out.error().what();
  EXPECT_EQ(*out, "<a href=\"#\" title=\"&#34;&lt;&#39;&amp;&gt;\">&#34;&lt;&#39;&amp;&gt;</a>N[a&lt;][b]<1><2>");
  EXPECT_FALSE(t->Execute({{"u", ""}}));  // a missing value is an error, never an empty hole
}

TEST(Template, BrokenTemplatesAreRefused) {
  for (const char* text : {"{{#if a}}x", "{{/if}}", "{{#each}}{{/each}}", "{{a", "{{#if a}}{{/each}}", "{{a b}}"}) {
    EXPECT_FALSE(Template::Parse("t", text)) << text;
  }
}

}  // namespace
}  // namespace deck::frp::landing

#include "installer/probe.h"

#include <gtest/gtest.h>

#include "platform/http/client_test_util.h"

namespace deck::installer {
namespace {

namespace ct = platform::http::clienttest;

TEST(ProbeSources, EachTargetInOrderWithItsOutcome) {
  std::string range;
  ct::TestServer server([&](int fd, const ct::Request& req) {
    if (req.path == "/ok") {
      range = req.header.Get("Range");
      return ct::WriteAll(fd, ct::Response(206, "Partial Content", {}, std::string(4096, 'x')));
    }
    return ct::WriteAll(fd, ct::Response(404, "Not Found", {}, ""));
  });
  auto got = ProbeSources(Context(), std::nullopt,
                          {{"npm", server.Url("/ok")}, {"node", server.Url("/missing")}, {"bun", "http://127.0.0.1:1/"},
                           {"bad", "ftp://x"}});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].ID, "npm");
  EXPECT_TRUE(got[0].OK);
  EXPECT_EQ(got[0].Err, "");
  EXPECT_EQ(range, "bytes=0-1023");
  EXPECT_FALSE(got[1].OK);
  EXPECT_EQ(got[1].Err, "HTTP Not Found");
  EXPECT_FALSE(got[2].OK);
  EXPECT_EQ(got[2].Ms, 0);
  EXPECT_FALSE(got[2].Err.empty());
  EXPECT_FALSE(got[3].OK);
}

}  // namespace
}  // namespace deck::installer

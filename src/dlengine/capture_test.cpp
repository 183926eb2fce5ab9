// Tables spell requests and answers by their leading fields only.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "dlengine/capture.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dlengine/errors.h"

namespace deck::dlengine {
namespace {

std::string refusal(const SubmitRequest& r) {
  auto v = ValidateSubmit(r);
  return v ? "" : v.error().message();
}

TEST(ValidateSubmit, RefusalsNameTheRuleAndPosition) {
  const std::string unsupported = "第 %d 个链接不是支持的下载链接(支持 http / https / ftp / magnet / ed2k / thunder)";
  auto at = [&](int n) { std::string s = unsupported; return s.replace(s.find("%d"), 2, std::to_string(n)); };
  struct Case {
    std::string name;
    SubmitRequest req;
    std::string want;
  } cases[] = {
      {"empty list", {}, "没有可提交的链接"},
      {"21 copies of one link", {std::vector<std::string>(21, "https://a.example/x")}, "一次最多提交 20 个链接(收到 21 个)"},
      {"blank second link", {{"https://a.example/x", "   "}}, "第 2 个链接是空的"},
      {"8193 bytes", {{"https://a.example/" + std::string(8193 - 18, 'a')}}, "第 1 个链接太长(上限 8192 字节)"},
      {"tab inside", {{"https://a.example/a\tb"}}, "第 1 个链接含空白或控制字符"},
      {"space inside", {{"https://a.example/a b"}}, "第 1 个链接含空白或控制字符"},
      {"DEL inside", {{"https://a.example/a\x7f"}}, "第 1 个链接含空白或控制字符"},
      {"mailto", {{"mailto:a@b"}}, at(1)},
      {"leading colon", {{":http//x"}}, at(1)},
      {"no colon", {{"https://a.example/x", "example.com/file"}}, at(2)},
      {"no host", {{"https:///x"}}, "第 1 个链接格式不对"},
      {"ftp without host", {{"ftp://"}}, "第 1 个链接格式不对"},
      {"link rules before the file name", {{"https://a.example/x", "gopher://b"}, "a.txt"}, at(2)},
      {"file name with two links", {{"https://a.example/x", "https://a.example/y"}, "a.txt"}, "文件名只能配合单个链接使用"},
      {"256 Chinese characters", {{"https://a.example/x"}, [] { std::string s; for (int i = 0; i < 256; ++i) s += "字"; return s; }()},
       "文件名太长(上限 255 字)"},
      {"slash in name", {{"https://a.example/x"}, "a/b"}, "文件名含不允许的字符"},
      {"colon in name", {{"https://a.example/x"}, "a:b"}, "文件名含不允许的字符"},
      {"dot dot", {{"https://a.example/x"}, ".."}, "文件名含不允许的字符"},
      {"control in name", {{"https://a.example/x"}, "a\x01"}, "文件名含不允许的字符"},
      {"NUL in name", {{"https://a.example/x"}, std::string("a\0b", 3)}, "文件名含不允许的字符"},
      {"CON.txt", {{"https://a.example/x"}, "CON.txt"}, "这个文件名是系统保留名(如 CON、NUL、COM1),换一个名字"},
      {"ftp referer", {{"https://a.example/x"}, "", "ftp://a.example/"}, "来源页必须是 http(s) 网址"},
      {"referer without scheme", {{"https://a.example/x"}, "", "a.example/page"}, "来源页必须是 http(s) 网址"},
      {"referer without host", {{"https://a.example/x"}, "", "https:///page"}, "来源页必须是 http(s) 网址"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.req), c.want) << c.name;
}

TEST(ValidateSubmit, PassesAndKeepsDistinctLinksInOrder) {
  struct Case {
    std::string name;
    SubmitRequest req;
    std::vector<std::string> want;
  } cases[] = {
      {"duplicates with a file name", {{" https://a.example/x ", "https://a.example/x"}, "a.bin"}, {"https://a.example/x"}},
      {"capital scheme", {{"HTTP://A.example/x"}}, {"HTTP://A.example/x"}},
      {"magnet not parsed", {{"magnet:?xt=urn:btih:abc", "ed2k://|file|x|1|h|/", "thunder://QUFodHRw"}},
       {"magnet:?xt=urn:btih:abc", "ed2k://|file|x|1|h|/", "thunder://QUFodHRw"}},
      {"non-breaking space inside", {{"https://a.example/a\u00a0b"}}, {"https://a.example/a\u00a0b"}},
      {"user information allowed", {{"ftp://user:pw@a.example:21/f"}}, {"ftp://user:pw@a.example:21/f"}},
      {"first-seen order", {{"https://b/2", "https://a/1", "https://b/2"}}, {"https://b/2", "https://a/1"}},
      {"8192 bytes", {{"https://a.example/" + std::string(8192 - 18, 'a')}}, {"https://a.example/" + std::string(8192 - 18, 'a')}},
      {"255 Chinese characters", {{"https://a/x"}, [] { std::string s; for (int i = 0; i < 255; ++i) s += "字"; return s; }()},
       {"https://a/x"}},
      {"not reserved names", {{"https://a/x"}, "con_x.txt"}, {"https://a/x"}},
      {"empty referer not examined", {{"https://a/x"}, "", "  "}, {"https://a/x"}},
      {"https referer", {{"https://a/x"}, "", "https://page.example/p?q=1"}, {"https://a/x"}},
  };
  for (const auto& c : cases) {
    auto v = ValidateSubmit(c.req);
    ASSERT_TRUE(v) << c.name << ": " << v.error().message();
    EXPECT_EQ(*v, c.want) << c.name;
  }
}

TEST(ValidateSubmit, ReservedNames) {
  for (const char* n : {"CON.txt", "nul", "Com3.tar.gz", "lpt9 .log", "aux", "PRN.", "com1"})
    EXPECT_TRUE(isWindowsReservedName(n)) << n;
  for (const char* n : {"con_x.txt", "com10", "lpt0", " con", "console", "com", ""})
    EXPECT_FALSE(isWindowsReservedName(n)) << n;
}

using client::CaptureSubmitResult;

TEST(SubmitURLs, CountsEachOutcome) {
  struct Answer {
    std::optional<std::string> err;
    std::optional<CaptureSubmitResult> res;
  };
  struct Case {
    std::string name;
    std::vector<Answer> answers;
    int accepted, ignored, failed;
    std::vector<std::string> tx, tasks;
    std::string firstError;
    bool isErr;
  } cases[] = {
      {"ids appended in order",
       {{std::nullopt, CaptureSubmitResult{{}, {"t1"}, false}}, {std::nullopt, CaptureSubmitResult{{"k2"}, {"t2"}, false}}},
       2, 0, 0, {"t1", "t2"}, {"k2"}, "", false},
      {"empty answer accepted", {{std::nullopt, std::nullopt}, {std::nullopt, CaptureSubmitResult{}}}, 2, 0, 0, {}, {}, "", false},
      {"ignored", {{std::nullopt, CaptureSubmitResult{{}, {}, true}}, {std::nullopt, CaptureSubmitResult{{}, {}, true}}},
       0, 2, 0, {}, {}, "", false},
      {"a failure beside an acceptance is a success",
       {{"boom one", std::nullopt}, {std::nullopt, CaptureSubmitResult{{}, {"t2"}, false}}}, 1, 0, 1, {"t2"}, {}, "boom one", false},
      {"all failed", {{"first", std::nullopt}, {"second", std::nullopt}}, 0, 0, 2, {}, {}, "first", true},
      {"ignored and failed is no error", {{"x", std::nullopt}, {std::nullopt, CaptureSubmitResult{{}, {}, true}}}, 0, 1, 1, {}, {}, "x",
       false},
  };
  for (const auto& c : cases) {
    std::vector<client::DownloadRequest> seen;
    size_t i = 0;
    CaptureSubmitFunc submit = [&](const Context&, const client::DownloadRequest& r)
        -> Result<std::optional<CaptureSubmitResult>> {
      seen.push_back(r);
      const Answer& a = c.answers.at(i++);
      if (a.err) return Fail(*a.err);
      return a.res;
    };
    SubmitRequest req{{"https://a/1", "https://a/1", "https://a/2"}, "", " https://page.example/ ", "test"};
    auto out = SubmitURLs(Context(), submit, req);
    ASSERT_TRUE(out.result) << c.name;
    EXPECT_EQ(out.result->Accepted, c.accepted) << c.name;
    EXPECT_EQ(out.result->Ignored, c.ignored) << c.name;
    EXPECT_EQ(out.result->Failed, c.failed) << c.name;
    EXPECT_EQ(out.result->TransactionIDs, c.tx) << c.name;
    EXPECT_EQ(out.result->TaskIDs, c.tasks) << c.name;
    EXPECT_EQ(out.result->FirstError, c.firstError) << c.name;
    EXPECT_EQ(out.err.has_value(), c.isErr) << c.name;
    if (c.isErr) {
      EXPECT_EQ(out.err->message(), c.firstError) << c.name;
    }
    ASSERT_EQ(seen.size(), 2u) << c.name;
    EXPECT_EQ(seen[0].URL, "https://a/1");
    EXPECT_EQ(seen[1].URL, "https://a/2");
    EXPECT_EQ(seen[0].Referrer, "https://page.example/");
    EXPECT_TRUE(seen[0].SaveDir.empty() && seen[0].Cookies.empty() && seen[0].Headers.empty());
  }
}

TEST(SubmitURLs, RefusedBatchNeverSubmits) {
  int calls = 0;
  CaptureSubmitFunc submit = [&](const Context&, const client::DownloadRequest&)
      -> Result<std::optional<CaptureSubmitResult>> { ++calls; return std::nullopt; };
  auto out = SubmitURLs(Context(), submit, {{"https://a/1", "https://a/2"}, "one.bin"});
  EXPECT_FALSE(out.result);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->message(), "文件名只能配合单个链接使用");
  EXPECT_EQ(calls, 0);
}

TEST(SubmitURLs, EndedContextFailsTheRestWithoutCalling) {
  std::stop_source stop;
  std::vector<std::string> seen;
  CaptureSubmitFunc submit = [&](const Context&, const client::DownloadRequest& r)
      -> Result<std::optional<CaptureSubmitResult>> {
    seen.push_back(r.URL);
    stop.request_stop();
    return CaptureSubmitResult{{}, {"t1"}, false};
  };
  SubmitRequest req{{"https://a/1", "https://a/2", "https://a/3"}, " name.bin "};
  req.FileName.clear();
  auto out = SubmitURLs(Context(stop.get_token()), submit, req);
  ASSERT_TRUE(out.result);
  EXPECT_EQ(seen, std::vector<std::string>{"https://a/1"});
  EXPECT_EQ(out.result->Accepted, 1);
  EXPECT_EQ(out.result->Failed, 2);
  EXPECT_EQ(out.result->FirstError, "context canceled");
  EXPECT_FALSE(out.err);
}

TEST(SubmitResult, JSONListsNeverNullAndFirstErrorOmitted) {
  SubmitResult r;
  EXPECT_EQ(r.ToJSON().dump(), R"({"accepted":0,"ignored":0,"failed":0,"transactionIds":[],"taskIds":[]})");
  r.Failed = 1;
  r.FirstError = "x";
  EXPECT_EQ(r.ToJSON().dump(), R"({"accepted":0,"ignored":0,"failed":1,"transactionIds":[],"taskIds":[],"firstError":"x"})");
}

}  // namespace
}  // namespace deck::dlengine

#include "dlengine/weights.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/testutil.h"
#include "dlengine/errors.h"
#include "platform/http/client_test_util.h"

namespace deck::dlengine {
namespace {

using namespace std::chrono_literals;
namespace ct = platform::http::clienttest;

constexpr int64_t GiB = int64_t{1} << 30;

std::string Msg(const deck::Error& e) {
  const auto* d = AsError(e);
  return d ? d->Message : e.message();
}

TEST(WeightsDigest, NormalisesTheAcceptedForms) {
  const std::string hex(64, 'a');
  const std::string upper(64, 'A');
  struct Case {
    std::string in, want;
    bool ok;
  } cases[] = {
      {"", "", true},
      {"  ", "", true},
      {hex, "sha256=" + hex, true},
      {"SHA-256: " + upper, "sha256=" + hex, true},
      {"sha256=" + hex, "sha256=" + hex, true},
      {"sha256:" + hex, "sha256=" + hex, true},
      {"sha-256=" + hex, "sha256=" + hex, true},
      {"md5:" + hex, "", false},
      {hex.substr(1), "", false},
      {hex + "0", "", false},
      {std::string(63, 'a') + "g", "", false},
  };
  for (const auto& c : cases) {
    auto r = NormalizeSHA256(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      EXPECT_EQ(ErrorKind(r.error()), "dl-weights");
      EXPECT_EQ(Msg(r.error()), "校验值格式不对：应是 64 位十六进制（sha256）");
    }
  }
}

TEST(WeightsLinks, ChecksCountsAndDeduplicates) {
  auto bad = [](int n) {
    return "第 " + std::to_string(n) + " 个链接不能用：必须是 http 或 https 开头、不带账号密码的完整直链";
  };
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {{" http://a/x.gguf ", "http://a/x.gguf", "https://b/y"}, {"http://a/x.gguf", "https://b/y"}, ""},
      {{"http://a/1", "", "  ", "ftp://a/2"}, {}, bad(2)},
      {{"http://user@a/1"}, {}, bad(1)},
      {{"http://u:p@a/1"}, {}, bad(1)},
      {{"http:///nohost"}, {}, bad(1)},
      {{"http://a/\x01"}, {}, bad(1)},
      {{"http://a/" + std::string(4100, 'x')}, {}, bad(1)},
      {{"/relative/path"}, {}, bad(1)},
      {{"", " "}, {}, "请先粘贴至少一个文件直链"},
  };
  for (const auto& c : cases) {
    auto r = ValidateWeightsURLs(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(Msg(r.error()), c.err);
      EXPECT_EQ(ErrorKind(r.error()), "dl-weights");
    }
  }
  std::vector<std::string> many;
  for (int i = 0; i < 21; ++i) many.push_back("http://h/" + std::to_string(i));
  auto r = ValidateWeightsURLs(many);
  ASSERT_FALSE(r);
  EXPECT_EQ(Msg(r.error()), "一次最多 20 个链接");
  many.pop_back();
  many.push_back("http://h/0");  // a repeat does not count
  EXPECT_TRUE(ValidateWeightsURLs(many));
}

TEST(WeightsRules, ValidatesBothSidesByNumber) {
  auto r = ValidateRewriteRules({{" ", " "}, {"http://a/x", "nope"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(Msg(r.error()), "第 2 条改写规则的「替换为」不能用：需要 http/https 开头的完整地址");
  r = ValidateRewriteRules({{"a/x", "http://b"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(Msg(r.error()), "第 1 条改写规则的「原前缀」不能用：需要 http/https 开头的完整地址");
  r = ValidateRewriteRules({{"", ""}, {" http://a/x ", " http://b/y "}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], (RewriteRule{"http://a/x", "http://b/y"}));
  std::vector<RewriteRule> many(21, RewriteRule{"http://a", "http://b"});
  r = ValidateRewriteRules(many);
  ASSERT_FALSE(r);
  EXPECT_EQ(Msg(r.error()), "改写规则最多 20 条");
}

TEST(WeightsRewrite, MatchesWholeSegmentsAndJoinsOnce) {
  EXPECT_EQ(tailAfterHost("http://h:1/a?b"), "/a?b");
  EXPECT_EQ(tailAfterHost("http://h"), "");
  EXPECT_EQ(tailAfterHost("http://h?q"), "?q");
  EXPECT_EQ(tailAfterHost("no-scheme/x"), "no-scheme/x");

  struct Case {
    std::string link, prefix;
    std::optional<std::string> rest;
  } cases[] = {
      {"http://h/models/a.gguf", "http://h/models", "/a.gguf"},
      {"http://h/models-extra/a.gguf", "http://h/models", std::nullopt},
      {"http://h/models?x=1", "http://h/models", "?x=1"},
      {"http://h/models#f", "http://h/models", "#f"},
      {"http://h/models", "http://h/models", ""},
      {"http://h/models/a", "http://h/models/", "a"},
      {"HTTP://H.example/models/a", "http://h.EXAMPLE/models", "/a"},
      {"http://h/Models/a", "http://h/models", std::nullopt},
      {"http://h:81/models/a", "http://h/models", std::nullopt},
      {"https://h/models/a", "http://h/models", std::nullopt},
      {"http://h/any/thing", "http://h", "/any/thing"},
  };
  for (const auto& c : cases) EXPECT_EQ(matchPrefix(c.link, c.prefix), c.rest) << c.link << " ~ " << c.prefix;

  struct RW {
    std::string link;
    std::vector<RewriteRule> rules;
    std::string want;
    bool rewritten;
  } rws[] = {
      {"http://h/models/a.gguf", {{"http://h/models/", "http://m/mirror/"}}, "http://m/mirror/a.gguf", true},
      {"http://h/models/a.gguf", {{"http://h/models", "http://m/mirror///"}}, "http://m/mirror/a.gguf", true},
      {"http://h/models/a.gguf", {{"http://h/models/", "http://m"}}, "http://m/a.gguf", true},
      {"http://h/models-extra/a", {{"http://h/models", "http://m"}}, "http://h/models-extra/a", false},
      // The first match decides even when its result is unusable.
      {"http://h/x/a", {{"http://h/x", "http://"}, {"http://h", "http://m"}}, "http://h/x/a", false},
      {"http://h/x/a", {{"http://o/x", "http://n"}, {"http://h", "http://m"}}, "http://m/x/a", true},
  };
  for (const auto& c : rws) {
    auto [got, rewritten] = RewriteURL(c.link, c.rules);
    EXPECT_EQ(got, c.want) << c.link;
    EXPECT_EQ(rewritten, c.rewritten) << c.link;
  }
}

TEST(WeightsNames, RefusesNamesThatCannotTravel) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"model.gguf", "model.gguf"},
      {"", ""},
      {".", ""},
      {"..", ""},
      {"name.", ""},
      {"name ", ""},
      {"con.gguf", ""},
      {"CON", ""},
      {"lpt1", ""},
      {"com9.bin", ""},
      {"com10.bin", "com10.bin"},
      {"console.gguf", "console.gguf"},
      {"a:b", ""},
      {"a*b", ""},
      {"a\\b", ""},
      {"a\x7f", ""},
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(201, 'x'), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(safeFileName(c.in), c.want) << c.in;
  EXPECT_EQ(FileNameFromURL("http://h/a/b/model.gguf?download=1"), "model.gguf");
  EXPECT_EQ(FileNameFromURL("http://h/a/folder/"), "folder");
  EXPECT_EQ(FileNameFromURL("http://h/a/m%20x.gguf"), "m x.gguf");
  EXPECT_EQ(FileNameFromURL("http://h/"), "");
  EXPECT_EQ(FileNameFromURL("http://h/x/con.gguf"), "");
  EXPECT_EQ(FileNameFromURL("http://h/x/name."), "");
  EXPECT_EQ(FileNameFromURL("http://h/x/" + std::string(201, 'y')), "");
}

TEST(WeightsBytes, FormatsAndReserves) {
  struct Case {
    int64_t n;
    std::string want;
  } cases[] = {{0, "0 B"},          {1023, "1023 B"},          {1024, "1.0 KB"},       {1536, "1.5 KB"},
               {1048576, "1.0 MB"}, {GiB, "1.0 GB"},           {GiB * 3 / 2, "1.5 GB"}, {GiB - 1, "1024.0 MB"}};
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.n), c.want) << c.n;

  struct Space {
    int64_t total, free, volume, reserve, shortBy;
    bool ok;
  } spaces[] = {
      {0, 100 * GiB, 2000 * 1000 * 1000 * int64_t{1000}, 40 * 1000 * 1000 * int64_t{1000}, 0, true},
      {0, 100 * GiB, 20 * 1000 * 1000 * int64_t{1000}, GiB, 0, true},
      {GiB * 19 / 2, 10 * GiB, 100 * GiB, 2 * GiB, GiB * 3 / 2, false},
      {-5, GiB, 10 * GiB, GiB, 0, true},
      {kSpaceCap, kSpaceCap, kSpaceCap, kSpaceCap / 50, 0, true},
  };
  for (const auto& s : spaces) {
    auto c = checkSpace(s.total, s.free, s.volume);
    EXPECT_EQ(c.Reserve, s.reserve) << s.total;
    EXPECT_EQ(c.Short, s.shortBy) << s.total;
    EXPECT_EQ(c.OK, s.ok) << s.total;
  }
  EXPECT_EQ(checkSpace(kSpaceCap, 0, 0).Need, kSpaceCap - 1);
  EXPECT_EQ(FormatBytes(checkSpace(GiB * 19 / 2, 10 * GiB, 100 * GiB).Short), "1.5 GB");
}

TEST(WeightsSaveDir, ResolvesAndRefuses) {
  auto r = ResolveSaveDir(" /data//models/./x/ ", "/home/u", "ollama");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "/data/models/x");
  r = ResolveSaveDir("", "/home/u", "lmstudio");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "/home/u/Models/lmstudio");
  r = ResolveSaveDir("models", "/home/u", "ollama");
  ASSERT_FALSE(r);
  EXPECT_EQ(Msg(r.error()), "保存位置需要是完整路径（例如 D:\\Models）");
  r = ResolveSaveDir(std::string("/a\0b", 4), "/home/u", "ollama");
  ASSERT_FALSE(r);
  r = ResolveSaveDir("", "", "ollama");
  ASSERT_FALSE(r);
  EXPECT_EQ(Msg(r.error()), "找不到用户文件夹，请手动选择保存位置");
}

TEST(WeightsSpace, MeasuresTheNearestExistingFolder) {
  testutil::TempDir tmp;
  auto deep = NearestVolumeSpace(tmp.path() + "/not/yet/there");
  auto here = NearestVolumeSpace(tmp.path());
  ASSERT_TRUE(deep) << deep.error().message();
  ASSERT_TRUE(here);
  EXPECT_GT(deep->second, 0);
  EXPECT_EQ(deep->second, here->second);
  EXPECT_LE(deep->first, deep->second);
  // A file is not a folder: its parent is measured.
  std::ofstream(tmp.path() + "/f") << "x";
  EXPECT_TRUE(NearestVolumeSpace(tmp.path() + "/f/below"));
  auto rel = NearestVolumeSpace("no-such-relative-dir-xyz/below");
  EXPECT_TRUE(rel);  // "." exists
}

TEST(WeightsProbe, ReadsHeadThenTheOneByteRange) {
  EXPECT_EQ(sizeFromContentRange("bytes 0-0/1234"), 1234);
  EXPECT_EQ(sizeFromContentRange("bytes 0-0/*"), -1);
  EXPECT_EQ(sizeFromContentRange("bytes 0-0/ 77 "), 77);
  EXPECT_EQ(sizeFromContentRange("bytes 0-0/0"), -1);
  EXPECT_EQ(sizeFromContentRange("nonsense"), -1);

  ct::TestServer server([](int fd, const ct::Request& req) {
    bool head = req.method == "HEAD";
    if (req.path == "/405") {
      if (head) return ct::WriteAll(fd, ct::Response(405, "Method Not Allowed", {}, "", true));
      EXPECT_EQ(req.header.Get("Range"), "bytes=0-0");
      return ct::WriteAll(fd, ct::Response(206, "Partial Content", {{"Content-Range", "bytes 0-0/1234"}}, "x"));
    }
    if (req.path == "/head") return ct::WriteAll(fd, ct::Response(200, "OK", {}, std::string(2048, 'y'), head));
    if (req.path == "/ignored-range") {
      if (head) return ct::WriteAll(fd, ct::Response(403, "Forbidden", {}, "", true));
      return ct::WriteAll(fd, ct::Response(200, "OK", {}, std::string(1234, 'z')));
    }
    if (req.path == "/huge") {
      // A length no disk holds: the size is still reported, never read.
      if (head) return ct::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000000000000000\r\n\r\n");
      return ct::WriteAll(fd, ct::Response(403, "Forbidden", {}, ""));
    }
    if (req.path == "/redirect") {
      return ct::WriteAll(fd, ct::Response(302, "Found", {{"Location", "/head"}}, "", head));
    }
    return ct::WriteAll(fd, ct::Response(404, "Not Found", {}, "", head));
  });
  struct Case {
    std::string path;
    int64_t want;
  } cases[] = {{"/405", 1234}, {"/head", 2048}, {"/ignored-range", 1234}, {"/redirect", 2048}, {"/missing", -1},
                 {"/huge", 100000000000000000}};
  for (const auto& c : cases) {
    auto r = HTTPSizeProbe(Context(), server.Url(c.path));
    ASSERT_TRUE(r) << c.path << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.path;
  }
  EXPECT_FALSE(HTTPSizeProbe(Context(), "http://127.0.0.1:1/x"));
}

TEST(WeightsProbe, RunsAtMostFourAtOnceAndKeepsSlots) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0;
  bool released = false;
  std::vector<std::string> links;
  for (int i = 1; i <= 9; ++i) links.push_back("http://h/" + std::to_string(i));
  auto probe = [&](const Context&, const std::string& link) -> Result<int64_t> {
    {
      // The first probes hold until four run at once, so the cap is reached.
      std::unique_lock lk(mu);
      peak = std::max(peak, ++running);
      if (running == 4) released = true;
      cv.notify_all();
      cv.wait_for(lk, 20s, [&] { return released; });
      --running;
    }
    int n = std::stoi(link.substr(link.rfind('/') + 1));
    if (n == 3) return Fail(deck::Error("boom"));
    if (n == 4) return int64_t{0};
    return int64_t{n * 100};
  };
  auto sizes = probeAll(Context(), probe, links);
  ASSERT_EQ(sizes.size(), 9u);
  EXPECT_EQ(sizes[0], 100);
  EXPECT_EQ(sizes[2], -1);
  EXPECT_EQ(sizes[3], -1);
  EXPECT_EQ(sizes[8], 900);
  EXPECT_EQ(peak, 4);
}

WeightsDeps FakeDeps(std::map<std::string, int64_t> sizes, int64_t freeBytes, int64_t volume) {
  WeightsDeps d;
  d.SizeProbe = [sizes](const Context&, const std::string& link) -> Result<int64_t> {
    auto it = sizes.find(link);
    return it == sizes.end() ? int64_t{-1} : it->second;
  };
  d.FreeSpace = [freeBytes, volume](const std::string&) -> Result<std::pair<int64_t, int64_t>> {
    return std::pair{freeBytes, volume};
  };
  d.HomeFolder = []() -> Result<std::string> { return std::string("/home/u"); };
  d.PathExists = [](const std::string& p) { return p == "/home/u/Models/ollama/old.gguf"; };
  return d;
}

TEST(WeightsPlanBuild, ReportsSizesSpaceAndWarnings) {
  auto deps = FakeDeps({{"http://m/a.gguf", GiB * 19 / 4}, {"http://h/b/old.gguf", GiB * 19 / 4}}, 10 * GiB, 100 * GiB);
  auto p = BuildWeightsPlan(Context(), deps, "ollama", {"http://h/a.gguf", "", "http://h/b/old.gguf", "http://h/a.gguf"},
                            "", "", {{"http://h/a.gguf", "http://m/a.gguf"}});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->SaveDir, "/home/u/Models/ollama");
  ASSERT_EQ(p->Items.size(), 2u);
  EXPECT_TRUE(p->Items[0].Rewritten);
  EXPECT_EQ(p->Items[0].URL, "http://m/a.gguf");
  EXPECT_EQ(p->Items[0].OriginalURL, "http://h/a.gguf");
  EXPECT_TRUE(p->Items[1].Exists);
  EXPECT_EQ(p->TotalBytes, GiB * 19 / 2);
  EXPECT_TRUE(p->SizeKnown);
  EXPECT_TRUE(p->DiskChecked);
  EXPECT_FALSE(p->DiskOK);
  EXPECT_EQ(p->ReserveBytes, 2 * GiB);
  EXPECT_EQ(p->ShortBytes, GiB * 3 / 2);
  EXPECT_EQ(p->Warnings, std::vector<std::string>{"fileExists"});
  EXPECT_TRUE(p->PlanID.empty());

  deps.FreeSpace = [](const std::string&) -> Result<std::pair<int64_t, int64_t>> { return Fail(deck::Error("no")); };
  p = BuildWeightsPlan(Context(), deps, "lmstudio", {"http://h/unknown.gguf"}, "", "/srv/w", {});
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->SizeKnown);
  EXPECT_EQ(p->Items[0].SizeBytes, -1);
  EXPECT_TRUE(p->DiskOK);
  EXPECT_FALSE(p->DiskChecked);
  EXPECT_EQ(p->Warnings, std::vector<std::string>{"sizeUnknown"});
}

TEST(WeightsPlanBuild, RefusesInOrder) {
  auto deps = FakeDeps({}, GiB, GiB);
  const std::string hex(64, 'b');
  struct Case {
    std::string runtime;
    std::vector<std::string> links;
    std::string digest;
    std::string err;
  } cases[] = {
      {"vllm", {"http://h/a"}, "", "不认识的本地模型运行时"},
      {"ollama", {}, "", "请先粘贴至少一个文件直链"},
      {"ollama", {"http://h/a"}, "bad", "校验值格式不对：应是 64 位十六进制（sha256）"},
      {"ollama", {"http://h/a", "http://h/b"}, hex, "校验值只能配合单个文件使用；多个文件请留空，或分开下载"},
      {"ollama", {"http://h/x/A.gguf", "http://g/y/a.GGUF"}, "", "有两个链接的文件名相同，放进同一个文件夹会互相覆盖；请分开下载"},
  };
  for (const auto& c : cases) {
    auto p = BuildWeightsPlan(Context(), deps, c.runtime, c.links, c.digest, "", {});
    ASSERT_FALSE(p) << c.runtime;
    EXPECT_EQ(Msg(p.error()), c.err);
    EXPECT_EQ(ErrorKind(p.error()), "dl-weights");
  }
  auto p = BuildWeightsPlan(Context(), deps, "ollama", {"http://h/a"}, hex, "", {});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Checksum, "sha256=" + hex);
}

// Records every call; fails creation at a given item or cancels the start.
class FakeEngine : public WeightsEngine {
 public:
  Result<void> CancelTask(const Context& ctx, const std::string& id) override {
    EXPECT_FALSE(ctx.Done()) << "the clean-up has its own deadline";
    cancelled.push_back(id);
    return {};
  }
  Result<std::string> CreateTask(const Context&, const client::CreateTaskRequest& req) override {
    requests.push_back(req);
    if (static_cast<int>(requests.size()) == failAt) return Fail(MakeError(kKindBusy, "引擎未运行,请先启动下载引擎"));
    if (static_cast<int>(requests.size()) == cancelAfter) stop.request_stop();
    return "t" + std::to_string(requests.size());
  }
  std::vector<client::CreateTaskRequest> requests;
  std::vector<std::string> cancelled;
  int failAt = 0, cancelAfter = 0;
  std::stop_source stop;
};

WeightsPlan ThreeItems(const std::string& dir) {
  WeightsPlan p;
  p.PlanID = "wp1";
  p.RuntimeID = "ollama";
  p.SaveDir = dir;
  p.Checksum = "";
  for (int i = 1; i <= 3; ++i) {
    WeightsItem it;
    it.URL = "http://h/" + std::to_string(i);
    it.FileName = i == 2 ? "" : "f" + std::to_string(i);
    p.Items.push_back(it);
  }
  return p;
}

TEST(WeightsStart, CreatesEveryTaskOrNone) {
  testutil::TempDir tmp;
  WeightsDeps deps;
  auto plan = ThreeItems(tmp.path() + "/new/dir");
  {
    FakeEngine e;
    auto r = StartWeights(Context(), &plan, e, deps);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->TaskIDs, (std::vector<std::string>{"t1", "t2", "t3"}));
    EXPECT_EQ(r->PlanID, "wp1");
    EXPECT_TRUE(std::filesystem::is_directory(plan.SaveDir));
    EXPECT_EQ(e.requests[0].FileName, "f1");
    EXPECT_EQ(e.requests[1].FileName, "");
    EXPECT_EQ(e.requests[2].SaveDir, plan.SaveDir);
    EXPECT_TRUE(e.cancelled.empty());
  }
  {
    FakeEngine e;
    e.failAt = 3;
    auto r = StartWeights(Context(), &plan, e, deps);
    ASSERT_FALSE(r);
    EXPECT_EQ(ErrorKind(r.error()), "dl-busy");
    EXPECT_EQ(e.cancelled, (std::vector<std::string>{"t1", "t2"}));
  }
  {
    FakeEngine e;
    e.cancelAfter = 1;
    auto r = StartWeights(Context(e.stop.get_token()), &plan, e, deps);
    ASSERT_FALSE(r);
    EXPECT_EQ(Msg(r.error()), "已取消，没有开始下载");
    EXPECT_EQ(e.cancelled, std::vector<std::string>{"t1"});
    EXPECT_EQ(e.requests.size(), 1u);
  }
  {
    FakeEngine e;
    WeightsPlan empty;
    auto r = StartWeights(Context(), &empty, e, deps);
    ASSERT_FALSE(r);
    EXPECT_EQ(Msg(r.error()), "下载计划是空的");
    EXPECT_FALSE(StartWeights(Context(), nullptr, e, deps));
  }
}

TEST(WeightsStart, RefusesShortDiskAndUnmakeableFolder) {
  testutil::TempDir tmp;
  auto plan = ThreeItems(tmp.path());
  plan.TotalBytes = GiB * 19 / 2;
  WeightsDeps deps;
  deps.FreeSpace = [](const std::string&) -> Result<std::pair<int64_t, int64_t>> {
    return std::pair{10 * GiB, 100 * GiB};
  };
  FakeEngine e;
  auto r = StartWeights(Context(), &plan, e, deps);
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrorKind(r.error()), "dl-disk");
  EXPECT_EQ(Msg(r.error()), "磁盘空间不够，还差约 1.5 GB");
  EXPECT_TRUE(e.requests.empty());

  std::ofstream(tmp.path() + "/file") << "x";
  plan.SaveDir = tmp.path() + "/file/below";
  r = StartWeights(Context(), &plan, e, WeightsDeps{});
  ASSERT_FALSE(r);
  EXPECT_EQ(Msg(r.error()), "无法创建保存文件夹，请换一个位置");
  EXPECT_TRUE(e.requests.empty());
}

TEST(WeightsProgressRows, MapsStatesAndMasksLinks) {
  EXPECT_EQ(RedactLinks("  failed https://h/x?sig=1 and ftp://a.b/c\nsecond line"), "failed <链接> and <链接>");
  EXPECT_EQ(RedactLinks("HTTP://X/y"), "<链接>");
  EXPECT_EQ(RedactLinks("xhttp://h/x"), "<链接>");
  EXPECT_EQ(RedactLinks("_http://h/x"), "_http://h/x");
  EXPECT_EQ(RedactLinks("a-http://h/x"), "<链接>");
  EXPECT_EQ(RedactLinks("see:http://h/x"), "see:<链接>");
  EXPECT_EQ(RedactLinks("no link: here"), "no link: here");
  EXPECT_EQ(RedactLinks("http:// x"), "http:// x");
  EXPECT_LE(RedactLinks(std::string(500, 'z')).size(), 300u);
  const std::string wide = std::string(299, 'a') + "链";
  EXPECT_EQ(RedactLinks(wide), std::string(299, 'a'));

  const char* states[] = {"pending", "downloading", "paused", "completed", "error", "preparing", "unknown", "unknown"};
  for (int s = 0; s < 8; ++s) {
    client::TaskDTO t;
    t.TaskID = "id";
    t.Status = s == 7 ? 7 : (s == 6 ? -1 : s);
    t.FileName = "f.gguf";
    t.DownloadedBytes = 5;
    t.TotalBytes = 10;
    t.ErrorMessage = "got 404 from https://h/a?token=secret";
    auto p = ProgressFromTask(t);
    EXPECT_EQ(p.State, states[s]);
    EXPECT_EQ(p.Error, "got 404 from <链接>");
    EXPECT_EQ(p.DownloadedBytes, 5);
  }
}

TEST(WeightsGuide, NeedsAFinishedFileThatIsThere) {
  client::TaskDTO t;
  t.TaskID = "t1";
  t.Status = 1;
  t.SaveDir = "/m";
  t.FileName = "q.gguf";
  auto always = [](const std::string&) { return true; };
  auto g = BuildImportGuide(nullptr, "ollama", always);
  ASSERT_FALSE(g);
  EXPECT_EQ(Msg(g.error()), "找不到这个下载任务");
  g = BuildImportGuide(&t, "ollama", always);
  ASSERT_FALSE(g);
  EXPECT_EQ(Msg(g.error()), "文件还没下载完，完成后再看导入指引");
  t.Status = 3;
  t.FileName = "con.gguf";
  g = BuildImportGuide(&t, "ollama", always);
  ASSERT_FALSE(g);
  EXPECT_EQ(Msg(g.error()), "引擎没有给出文件位置，请在下载中心打开该任务");
  t.FileName = "q.gguf";
  g = BuildImportGuide(&t, "ollama", [](const std::string&) { return false; });
  ASSERT_FALSE(g);
  EXPECT_EQ(ErrorKind(g.error()), "dl-file");
  EXPECT_EQ(Msg(g.error()), "文件已被移动或删除，没法生成导入指引");

  g = BuildImportGuide(&t, "ollama", always);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Path, "/m/q.gguf");
  EXPECT_NE(g->Text.find("/m/q.gguf"), std::string::npos);
  EXPECT_EQ(g->Steps.size(), localmodel::ImportSteps("ollama", "/m/q.gguf").size());
  auto both = BuildImportGuide(&t, "", nullptr);
  ASSERT_TRUE(both);
  EXPECT_GT(both->Steps.size(), g->Steps.size());
}

TEST(WeightsRegistryFile, KeepsTheNewestAndDeletesWhenEmpty) {
  testutil::TempDir tmp;
  WeightsRegistry reg(tmp.path() + "/sub/weights-tasks.json");
  EXPECT_FALSE(reg.Lookup("a").second);
  ASSERT_TRUE(reg.Add("ollama", {}));
  EXPECT_FALSE(std::filesystem::exists(reg.Path()));
  ASSERT_TRUE(reg.Add("ollama", {"a", "b"}));
  struct stat st {};
  ASSERT_EQ(::stat(reg.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(reg.Lookup("b"), (std::pair<std::string, bool>{"ollama", true}));
  std::ifstream in(reg.Path());
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str());
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["taskId"], "a");
  EXPECT_FALSE(j[0]["createdAt"].get<std::string>().empty());
  EXPECT_NE(ss.str().find("\n  {"), std::string::npos);

  ASSERT_TRUE(reg.Remove("zzz"));
  ASSERT_TRUE(reg.Remove("a"));
  EXPECT_FALSE(reg.Lookup("a").second);
  ASSERT_TRUE(reg.Remove("b"));
  EXPECT_FALSE(std::filesystem::exists(reg.Path()));

  std::vector<std::string> ids;
  for (int i = 0; i < 205; ++i) ids.push_back("id" + std::to_string(i));
  ASSERT_TRUE(reg.Add("lmstudio", ids));
  EXPECT_FALSE(reg.Lookup("id4").second);
  EXPECT_TRUE(reg.Lookup("id5").second);
  EXPECT_TRUE(reg.Lookup("id204").second);

  // Concurrent writers lose no entry.
  WeightsRegistry shared(tmp.path() + "/c.json");
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { ASSERT_TRUE(shared.Add("ollama", {"c" + std::to_string(i)})); });
  for (auto& t : ts) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(shared.Lookup("c" + std::to_string(i)).second) << i;

  std::ofstream(tmp.path() + "/bad.json") << "{not json";
  WeightsRegistry bad(tmp.path() + "/bad.json");
  EXPECT_FALSE(bad.Lookup("x").second);
}

}  // namespace
}  // namespace deck::dlengine

#include "clawcfg/clawcfg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "base/files.h"
#include "base/testutil.h"

namespace deck::clawcfg {
namespace {

namespace fs = std::filesystem;

class ClawFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    lookup_.emplace(SetEnvLookupForTest(EnvFromMap({{"HOME", home()}})));
  }
  void TearDown() override { lookup_.reset(); }
  std::string home() const { return dir_.path() + "/home"; }
  std::string path(const std::string& rel) const { return home() + "/" + rel; }
  static void Put(const std::string& p, const std::string& text) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string Slurp(const std::string& p) { return ReadFile(p).value_or("<missing>"); }
  static bool Has(const std::string& p) { return fs::exists(p); }
  static uint32_t Mode(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
  // A write of the file as it is now to `after`.
  static clawFileWrite WriteOf(const std::string& p, const std::string& after) {
    auto ex = readExisting(p);
    EXPECT_TRUE(ex) << ex.error().message();
    return clawFileWrite{p, 0600, ex->bytes, ex->existed, after};
  }

  testutil::TempDir dir_;
  std::optional<EnvLookupRestore> lookup_;
};

TEST(ParseJSONObject, KeepsLiteralsSortsKeysAndLeavesHTMLUnescaped) {
  auto tree = parseJSONObject("f", "\xEF\xBB\xBF{\"z\": 1.0, \"a\": {\"n\": 12345678901234567890, \"u\": \"<a&b>\"}, \"a2\": [1e3]}");
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(marshalJSONObject(*tree),
            "{\n  \"a\": {\n    \"n\": 12345678901234567890,\n    \"u\": \"<a&b>\"\n  },\n  \"a2\": [\n    1e3\n  ],\n"
            "  \"z\": 1.0\n}\n");
}

TEST(ParseJSONObject, BlankIsEmptyObjectAndNonObjectsAreRefused) {
  for (std::string blank : {"", "  \n", "\xEF\xBB\xBF \t\n"}) {
    auto tree = parseJSONObject("f", blank);
    ASSERT_TRUE(tree) << tree.error().message();
    EXPECT_EQ(marshalJSONObject(*tree), "{}\n");
  }
  struct Case {
    std::string text;
    std::string want;  // the message's tail
  } cases[] = {
      {"null", "拒绝覆盖无法解析的配置文件 /x/c.json: 内容不是 JSON 对象"},
      {"{} {}", "拒绝覆盖无法解析的配置文件 /x/c.json: JSON 之后还有多余内容"},
      {"{\"a\":1}}", "拒绝覆盖无法解析的配置文件 /x/c.json: JSON 之后还有多余内容"},
      {"[]", "拒绝覆盖无法解析的配置文件 /x/c.json: json: cannot unmarshal array into an object"},
      {"{\"a\":", "拒绝覆盖无法解析的配置文件 /x/c.json: json: "},
  };
  for (const auto& c : cases) {
    auto tree = parseJSONObject("/x/c.json", c.text);
    ASSERT_FALSE(tree) << c.text;
    EXPECT_TRUE(tree.error().message().starts_with(c.want)) << c.text << " -> " << tree.error().message();
  }
}

TEST(ParseJSONObject, RepeatedKeysKeepTheLast) {
  auto tree = parseJSONObject("f", R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(tree);
  EXPECT_EQ(marshalJSONObject(*tree), "{\n  \"a\": 3,\n  \"b\": 2\n}\n");
}

TEST(ChildMap, CreatesMissingOrNullAndRefusesOtherTypesWithTheFieldPath) {
  auto tree = parseJSONObject("f", R"({"models":{"providers":3},"gone":null,"agents":{}})");
  ASSERT_TRUE(tree);
  auto agents = childMap(*tree, "agents", "配置");
  ASSERT_TRUE(agents);
  (*agents)->Set("k", json::Value::String("v"));
  ASSERT_TRUE(childMap(*tree, "gone", ""));
  ASSERT_TRUE(childMap(*tree, "fresh", "密钥文件"));
  EXPECT_EQ(json::Encode(*tree, {.indent = "", .sort_keys = true}),
            R"({"agents":{"k":"v"},"fresh":{},"gone":{},"models":{"providers":3}})");

  auto models = childMap(*tree, "models", "配置");
  ASSERT_TRUE(models);
  auto bad = childMap(**models, "providers", "models");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "配置中的 models.providers 不是对象，Deck 不会改动它；请先修正该字段后重试");
  auto top = childMap(**models, "providers", "配置");
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().message(), "配置中的 providers 不是对象，Deck 不会改动它；请先修正该字段后重试");
}

TEST(ToolRejection, ReasonIsTrimmedOutputCutOnACharacterBoundary) {
  toolRejection short_out{"zeroclaw", "  bad key \n", "exit status 1"};
  EXPECT_EQ(short_out.reason(), "bad key");
  toolRejection empty_out{"zeroclaw", " \n", "exit status 1"};
  EXPECT_EQ(empty_out.reason(), "exit status 1");

  // 1,000 bytes of three-byte characters: the last 400 bytes start mid-character.
  std::string longOut;
  while (longOut.size() < 999) longOut += "错";
  longOut += "x";
  toolRejection long_out{"zeroclaw", longOut, ""};
  std::string r = long_out.reason();
  ASSERT_TRUE(r.starts_with("...(已截断)"));
  std::string tail = r.substr(std::string("...(已截断)").size());
  EXPECT_LE(tail.size(), 400u);
  EXPECT_GE(tail.size(), 398u);
  EXPECT_TRUE(tail.starts_with("错")) << tail.substr(0, 6);
  EXPECT_TRUE(tail.ends_with("错x"));
}

TEST(Messages, LabelAndNextStepByTool) {
  toolRejection z{"zeroclaw", "boom", ""};
  EXPECT_EQ(z.Error(),
            "ZeroClaw 不接受刚写入的配置，Deck 已自动还原为原来的内容。原因：boom。下一步：请先在终端运行 zeroclaw "
            "quickstart 完成初始化，再回来点「重试」");
  toolRejection p{"picoclaw", "", "exit status 2"};
  EXPECT_EQ(p.Error(),
            "picoclaw 不接受刚写入的配置，Deck 已自动还原为原来的内容。原因：exit status 2。下一步：点「重试」；"
            "仍不行请在工具页查看预览后手动调整");
  EXPECT_EQ(clawRebuildHint("openclaw"), "请先在终端运行 openclaw onboard 重建，再回来点「重试」");
  EXPECT_EQ(clawRebuildHint("nullclaw"), "请先运行这个工具自带的初始化命令重建，或在工具页查看预览后手动调整");
  EXPECT_EQ(GetClawInitCommand("  OpenClaw "), "openclaw onboard");
  EXPECT_EQ(GetClawInitCommand("picoclaw"), "");

  // A wrapped rejection gives its reason; the typed record survives wrapping.
  Error wrapped = Wrap(Error::Typed(toolRejection{"zeroclaw", "no provider", "exit status 1"}), "check");
  Error ni = needsInitError("zeroclaw", wrapped);
  const auto* rec = ni.As<ClawNeedsInitError>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Reason, "no provider");
  EXPECT_EQ(rec->InitCommand, "zeroclaw quickstart");
  EXPECT_TRUE(ni.message().starts_with("网关设置已经写好（原配置已备份，可随时还原），但 ZeroClaw 自己的检查还没通过。原因：no provider。"));
}

TEST(RequireEndpoint, TrimsAndRefusesBlank) {
  EXPECT_EQ(requireEndpoint("  http://127.0.0.1:19090/ \n").value(), "http://127.0.0.1:19090/");
  auto bad = requireEndpoint(" \t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "网关地址为空，无法写入工具配置。请先在 Deck 里启动网关或填写线路地址");
}

TEST_F(ClawFixture, ConfigPathsPerToolAndOpenClawVariable) {
  EXPECT_EQ(ClawConfigPaths("picoclaw").value(),
            (std::vector<std::string>{path(".picoclaw/config.json"), path(".picoclaw/.security.yml")}));
  EXPECT_EQ(ClawConfigPaths("nullclaw").value(), std::vector<std::string>{path(".nullclaw/config.json")});
  EXPECT_EQ(ClawConfigPaths("zeroclaw").value(), std::vector<std::string>{path(".zeroclaw/config.toml")});
  EXPECT_EQ(ClawConfigPaths("openclaw").value(), std::vector<std::string>{path(".openclaw/openclaw.json")});
  auto unknown = ClawConfigPaths("clawd");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "未知的 claw 类工具: clawd");

  lookup_.reset();
  lookup_.emplace(SetEnvLookupForTest(EnvFromMap({{"HOME", home()}, {"OPENCLAW_CONFIG_PATH", "  /etc/oc.json "}})));
  EXPECT_EQ(ClawConfigPaths("openclaw").value(), std::vector<std::string>{"/etc/oc.json"});
}

TEST_F(ClawFixture, FirstOriginalIsKeptAcrossWritesAndUnchangedPlanTouchesNothing) {
  const std::string f = path(".nullclaw/config.json");
  Put(f, "{\"orig\":1}");
  int checks = 0;
  auto check = [&]() -> std::optional<Error> {
    ++checks;
    return std::nullopt;
  };

  // Same content: nothing written, no backup, no check.
  ASSERT_TRUE(applyClawPlan({"nullclaw", {WriteOf(f, "{\"orig\":1}")}}, check));
  EXPECT_FALSE(Has(f + ".deck-bak"));
  EXPECT_EQ(checks, 0);

  Put(f + ".deck-bak.restored", "old restored copy");
  ASSERT_TRUE(applyClawPlan({"nullclaw", {WriteOf(f, "{\"v\":1}\n")}}, check));
  ASSERT_TRUE(applyClawPlan({"nullclaw", {WriteOf(f, "{\"v\":2}\n")}}, check));
  EXPECT_EQ(checks, 4);  // before and after each of the two changing plans
  EXPECT_EQ(Slurp(f), "{\"v\":2}\n");
  EXPECT_EQ(Slurp(f + ".deck-bak"), "{\"orig\":1}");
  EXPECT_EQ(Mode(f + ".deck-bak"), 0600u);
  EXPECT_FALSE(Has(f + ".deck-bak.restored"));  // a new backup supersedes the restored copy
  EXPECT_FALSE(Has(f + ".deck-new"));
  EXPECT_TRUE(ClawHasRestorePoint("nullclaw"));
  EXPECT_FALSE(ClawHasRestorePoint("zeroclaw"));
}

TEST_F(ClawFixture, CreatedFilesGetMarkerAndMode) {
  const std::string cfg = path(".picoclaw/config.json");
  const std::string sec = path(".picoclaw/.security.yml");
  ASSERT_TRUE(applyClawPlan({"picoclaw", {WriteOf(sec, "key: x\n"), WriteOf(cfg, "{}\n")}}));
  EXPECT_EQ(Mode(cfg), 0600u);
  EXPECT_EQ(Mode(sec), 0600u);
  EXPECT_EQ(Slurp(cfg + ".deck-new"), std::string(kNewMarkerText));
  EXPECT_TRUE(Has(sec + ".deck-new"));
  EXPECT_TRUE(ClawHasRestorePoint("picoclaw"));
}

TEST_F(ClawFixture, CheckOutcomes) {
  const std::string existing = path(".zeroclaw/config.toml");
  const std::string created = path(".zeroclaw/extra.toml");
  struct Case {
    const char* name;
    bool failBefore, failAfter;
    bool wantOk, wantNeedsInit, wantRolledBack;
  } cases[] = {
      {"passes", false, false, true, false, false},
      {"fails only after: rollback", false, true, false, false, true},
      {"fails before and after: keep and needs init", true, true, false, true, false},
      {"fails before only", true, false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path(".zeroclaw"));
    Put(existing, "old = 1\n");
    int calls = 0;
    auto check = [&]() -> std::optional<Error> {
      bool fail = (++calls == 1) ? c.failBefore : c.failAfter;
      if (!fail) return std::nullopt;
      return Error::Typed(toolRejection{"zeroclaw", "config invalid", "exit status 1"});
    };
    auto r = applyClawPlan({"zeroclaw", {WriteOf(existing, "new = 1\n"), WriteOf(created, "x = 1\n")}}, check);
    EXPECT_EQ(r.has_value(), c.wantOk) << (r ? "" : r.error().message());
    EXPECT_EQ(calls, 2);
    if (c.wantNeedsInit) {
      ASSERT_FALSE(r);
      const auto* ni = r.error().As<ClawNeedsInitError>();
      ASSERT_NE(ni, nullptr) << r.error().message();
      EXPECT_EQ(ni->InitCommand, "zeroclaw quickstart");
      EXPECT_EQ(ni->Reason, "config invalid");
    }
    if (c.wantRolledBack) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().As<toolRejection>(), nullptr);
      EXPECT_TRUE(r.error().message().starts_with("ZeroClaw 不接受刚写入的配置")) << r.error().message();
      EXPECT_EQ(Slurp(existing), "old = 1\n");
      EXPECT_FALSE(Has(created));
      EXPECT_FALSE(Has(created + ".deck-new"));
      EXPECT_EQ(Slurp(existing + ".deck-bak"), "old = 1\n");  // the backup stays
    } else {
      EXPECT_EQ(Slurp(existing), "new = 1\n");
      EXPECT_EQ(Slurp(created), "x = 1\n");
    }
  }
}

TEST_F(ClawFixture, FailedWriteRollsBackEarlierWrites) {
  const std::string a = path(".nullclaw/config.json");
  Put(a, "{\"a\":1}");
  // The second target's folder is a file, so its folder cannot be created.
  Put(path(".nullclaw/blocker"), "");
  auto r = applyClawPlan({"nullclaw", {WriteOf(a, "{\"a\":2}"), clawFileWrite{path(".nullclaw/blocker/c.json"), 0600, "", false, "{}"}}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("创建配置目录失败: ")) << r.error().message();
  EXPECT_EQ(Slurp(a), "{\"a\":1}");
}

TEST_F(ClawFixture, RestoreLifecycle) {
  const std::string cfg = path(".picoclaw/config.json");
  const std::string sec = path(".picoclaw/.security.yml");

  auto none = RestoreClawConfig("picoclaw");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->success);
  EXPECT_EQ(none->message, "没有可还原的内容：Deck 还没有改过这个工具的设置");

  Put(cfg, "{\"user\":true}");
  ASSERT_TRUE(applyClawPlan({"picoclaw", {WriteOf(sec, "key: s\n"), WriteOf(cfg, "{\"deck\":true}\n")}}));

  auto first = RestoreClawConfig(" PicoClaw ");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tool, "picoclaw");
  EXPECT_TRUE(first->success);
  EXPECT_EQ(first->message, "已还原 2 个文件；还原前的内容另存为「.deck-undone」文件，想撤销可以用它");
  ASSERT_EQ(first->files.size(), 2u);
  EXPECT_EQ(first->files[0].undonePath, cfg + ".deck-undone");
  EXPECT_EQ(Slurp(cfg), "{\"user\":true}");
  EXPECT_EQ(Slurp(cfg + ".deck-undone"), "{\"deck\":true}\n");
  EXPECT_EQ(Slurp(cfg + ".deck-bak.restored"), "{\"user\":true}");
  EXPECT_FALSE(Has(cfg + ".deck-bak"));
  // The created key file and its marker are gone; its content is kept for undo.
  EXPECT_FALSE(Has(sec));
  EXPECT_FALSE(Has(sec + ".deck-new"));
  EXPECT_EQ(Slurp(sec + ".deck-undone"), "key: s\n");
  EXPECT_FALSE(ClawHasRestorePoint("picoclaw"));

  // Again: the restored copy is used in place, no new undo copy.
  fs::remove(cfg + ".deck-undone");
  auto second = RestoreClawConfig("picoclaw");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->files[0].restored);
  EXPECT_EQ(second->files[0].undonePath, "");
  EXPECT_FALSE(second->files[1].restored);
  EXPECT_TRUE(Has(cfg + ".deck-bak.restored"));
  EXPECT_FALSE(Has(cfg + ".deck-undone"));
  EXPECT_EQ(second->message, "已还原 1 个文件；还原前的内容另存为「.deck-undone」文件，想撤销可以用它");
}

TEST_F(ClawFixture, RestoreChangesNothingWhenTheUndoCopyCannotBeSaved) {
  const std::string f = path(".nullclaw/config.json");
  Put(f, "{\"o\":1}");
  ASSERT_TRUE(applyClawPlan({"nullclaw", {WriteOf(f, "{\"n\":1}")}}));
  fs::create_directories(f + ".deck-undone/occupied");  // a folder where the undo copy goes
  auto r = RestoreClawConfig("nullclaw");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->message, "有 1 个文件没能还原，其余文件没有受影响。下一步：关闭正在使用它的程序后点「重试」");
  EXPECT_TRUE(r->files[0].error.starts_with("还原前没能保存当前内容到 " + f + ".deck-undone")) << r->files[0].error;
  EXPECT_EQ(Slurp(f), "{\"n\":1}");
  EXPECT_TRUE(Has(f + ".deck-bak"));
}

TEST_F(ClawFixture, RunToolCommandMergesOutputAndReportsExit) {
  const std::string script = path("bin/fake");
  Put(script, "#!/bin/sh\necho out; echo err >&2; exit ${1:-0}\n");
  fs::permissions(script, fs::perms(0755));
  auto ok = runToolCommand(Context(), script, {"0"});
  EXPECT_FALSE(ok.err.has_value());
  EXPECT_EQ(ok.output, "out\nerr");
  auto bad = runToolCommand(Context(), script, {"3"});
  ASSERT_TRUE(bad.err.has_value());
  EXPECT_EQ(bad.err->message(), "exit status 3");
  auto missing = runToolCommand(Context(), path("bin/none"), {});
  EXPECT_TRUE(missing.err.has_value());
}

}  // namespace
}  // namespace deck::clawcfg

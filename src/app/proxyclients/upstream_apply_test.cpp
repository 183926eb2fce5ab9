#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/proxyclients/app_audit_proxycore.h"
#include "app/proxyclients/register.h"
#include "base/testutil.h"
#include "dlengine/errors.h"

namespace deck::app {
namespace {

using Json = nlohmann::ordered_json;

// The endpoint settings as a value, a proxy test answering `testOk`, and a
// real journal in a temporary folder that the apply records into.
struct Apply : ::testing::Test {
  testutil::TempDir dir{"proxycore-apply"};
  std::unique_ptr<audit::Journal> journal;
  netproxy::Settings current{false, "", "", "http://probe.invalid/generate_204"};
  bool testOk = true;
  bool locked = false;
  std::optional<std::string> saveErr;
  std::vector<netproxy::Settings> tested;
  std::function<proxyCoreDeps()> saved = newProxyCoreDeps();

  void SetUp() override {
    journal = std::move(*audit::NewJournal(dir.path()));
    registerProxyCoreUndo(journal.get());
    newProxyCoreDeps() = [this] {
      proxyCoreDeps d;
      d.locked = [this] { return locked; };
      d.upstream = [this] { return current; };
      d.test = [this](const Context&, const netproxy::Settings& s) {
        tested.push_back(s);
        netproxy::TestResult r;
        r.ok = testOk;
        r.statusCode = testOk ? 204 : 0;
        r.error = testOk ? "" : "connection refused";
        r.probedUrl = s.testUrl;
        return r;
      };
      d.saveUpstream = [this](const netproxy::Settings& s) -> Result<void> {
        if (saveErr) return Fail(*saveErr);
        current = s;
        return {};
      };
      d.envAdditions = [this] {
        return current.enabled ? std::vector<std::string>{"HTTP_PROXY=" + current.url} : std::vector<std::string>{};
      };
      d.record = [this](std::string_view op, std::string_view target, const std::optional<Json>& before,
                        const Json& after, const std::optional<Error>& err) {
        audit::RecordOutcomeFull(journal.get(), op, target, before ? audit::Value(*before) : nullptr,
                                 audit::Value(after), err);
      };
      return d;
    };
  }
  void TearDown() override { newProxyCoreDeps() = saved; }

  std::vector<audit::Entry> entries(std::string op) const {
    audit::Filter f;
    f.operation = std::move(op);
    return journal->List(0, f);
  }
  ProxyCoreApplyResult apply(std::string url, bool force = false) {
    auto r = ProxyCoreApplyUpstream({std::move(url), force});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ProxyCoreApplyResult{};
  }
};

TEST_F(Apply, PassingTestWritesTheNormalisedAddressAndTheUndoRestoresTheEarlierSetting) {
  const netproxy::Settings earlier = current;
  auto r = apply("HTTP://127.0.0.1:8080/x?y=1");
  EXPECT_TRUE(r.Tested);
  EXPECT_TRUE(r.Saved);
  EXPECT_TRUE(r.Test.ok);
  EXPECT_EQ(r.Before, earlier);
  EXPECT_EQ(r.After, (netproxy::Settings{true, "http://127.0.0.1:8080", "", "http://probe.invalid/generate_204"}));
  ASSERT_EQ(tested.size(), 1u);
  EXPECT_EQ(tested[0], r.After);  // the setting that gets written is the one tested
  EXPECT_EQ(current, r.After);
  EXPECT_EQ(r.EnvAdditions, std::vector<std::string>{"HTTP_PROXY=http://127.0.0.1:8080"});
  EXPECT_EQ(r.ReasonCode, "");

  auto list = entries("proxycore.upstream.apply");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].target, "http://127.0.0.1:8080");
  EXPECT_EQ(list[0].outcome, "ok");
  EXPECT_EQ(list[0].before->dump(), R"({"upstream":{"enabled":false,"url":"","testUrl":"http://probe.invalid/generate_204"}})");
  EXPECT_EQ((*list[0].after)["force"], false);
  EXPECT_EQ((*list[0].after)["testOk"], true);
  EXPECT_EQ((*list[0].after)["upstream"]["url"], "http://127.0.0.1:8080");

  ASSERT_TRUE(journal->Undo(list[0].id));
  EXPECT_EQ(current, earlier);
}

TEST_F(Apply, FailedTestWritesNothingUnlessForced) {
  testOk = false;
  auto r = apply("socks5h://localhost:1080");
  EXPECT_TRUE(r.Tested);
  EXPECT_FALSE(r.Saved);
  EXPECT_FALSE(r.Test.ok);
  EXPECT_EQ(r.ReasonCode, "test_failed");
  EXPECT_EQ(r.Reason, "连通性测试未通过,未写入;勾选确认框可强制写入");
  EXPECT_TRUE(r.EnvAdditions.empty());
  EXPECT_FALSE(current.enabled);
  EXPECT_TRUE(entries("proxycore.upstream").empty());

  auto forced = apply("socks5h://localhost:1080", true);
  EXPECT_TRUE(forced.Saved);
  EXPECT_EQ(current.url, "socks5h://localhost:1080");
  auto list = entries("proxycore.upstream.apply");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ((*list[0].after)["force"], true);
  EXPECT_EQ((*list[0].after)["testOk"], false);
}

TEST_F(Apply, RefusalsTestNothing) {
  auto lan = ProxyCoreApplyUpstream({"http://192.168.1.5:7890", false});
  ASSERT_FALSE(lan);
  EXPECT_EQ(lan.error().message(), "只接受本机环回地址(127.0.0.1 / localhost / ::1),拒绝 \"192.168.1.5\"");
  locked = true;
  auto refused = ProxyCoreApplyUpstream({"http://127.0.0.1:8080", false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(dlengine::ErrorKind(refused.error()), "dl-locked");
  EXPECT_TRUE(tested.empty());
  EXPECT_TRUE(journal->List(0, {}).empty());
}

TEST_F(Apply, FailedSaveIsReportedInTheResultAndJournalled) {
  saveErr = "disk full";
  auto r = apply("http://127.0.0.1:8080");
  EXPECT_FALSE(r.Saved);
  EXPECT_EQ(r.ReasonCode, "save_failed");
  EXPECT_EQ(r.Reason, "disk full");
  EXPECT_TRUE(r.EnvAdditions.empty());
  auto list = entries("proxycore.upstream.apply");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].outcome, "error");
  EXPECT_EQ(list[0].error, "disk full");
}

TEST_F(Apply, EarlierCredentialsNeverReachTheJournalAndTheUndoRestoresTheAddressSwitchedOff) {
  current = {true, "http://alice:s3cret@proxy.corp:3128", "corp.test", ""};
  apply("http://127.0.0.1:8080");
  auto list = entries("proxycore.upstream.apply");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ((*list[0].before)["upstream"]["url"], "http://cred-redacted@proxy.corp:3128");
  EXPECT_EQ(audit::EntryToJSON(list[0]).dump().find("s3cret"), std::string::npos);

  ASSERT_TRUE(journal->Undo(list[0].id));
  EXPECT_EQ(current, (netproxy::Settings{false, "http://proxy.corp:3128", "corp.test", ""}));
  auto notes = entries("proxycore.upstream.undo.note");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].target, list[0].id);
  EXPECT_FALSE(notes[0].before);
  const Json& after = *notes[0].after;
  EXPECT_EQ(after["entryId"], list[0].id);
  EXPECT_EQ(after["credentialsRestored"], false);
  EXPECT_EQ(after["restored"].dump(), R"({"enabled":false,"url":"http://proxy.corp:3128","noProxy":"corp.test"})");
  EXPECT_EQ(after["note"],
            "原上游代理地址含账号密码,审计不保存凭据:已还原地址并置为禁用,请到上游代理设置重新填写密码后启用");
}

TEST_F(Apply, UndosRunFromTheNewestApplyBackwards) {
  const netproxy::Settings earlier = current;
  apply("http://127.0.0.1:8080");
  apply("http://127.0.0.1:9090");
  auto list = entries("proxycore.upstream.apply");  // newest first
  ASSERT_EQ(list.size(), 2u);
  auto older = journal->Undo(list[1].id);
  ASSERT_FALSE(older);
  EXPECT_NE(older.error().message().find("先撤销更新的那条上游代理写入 / undo the newer upstream-proxy change first"),
            std::string::npos);
  EXPECT_EQ(current.url, "http://127.0.0.1:9090");
  ASSERT_TRUE(journal->Undo(list[0].id));
  EXPECT_EQ(current.url, "http://127.0.0.1:8080");
  ASSERT_TRUE(journal->Undo(list[1].id));
  EXPECT_EQ(current, earlier);
}

TEST_F(Apply, UndoLeavesAManualChangeAlone) {
  apply("http://127.0.0.1:8080");
  const std::string id = entries("proxycore.upstream.apply")[0].id;
  struct Case {
    netproxy::Settings manual;
    std::string named;
  };
  const Case cases[] = {
      {{true, "http://bob:pw@127.0.0.1:9999", "", ""}, "http://cred-redacted@127.0.0.1:9999"},
      {{false, "http://127.0.0.1:8080", "", ""}, "未启用"},
  };
  for (const auto& c : cases) {
    current = c.manual;
    auto r = journal->Undo(id);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("上游代理设置在这次写入之后已被手动修改(现为 " + c.named +
                                       "),为免覆盖手动改动不再撤销"),
              std::string::npos)
        << r.error().message();
    EXPECT_EQ(current, c.manual);
  }
  locked = true;
  current = {true, "http://127.0.0.1:8080", "", "http://probe.invalid/generate_204"};
  auto r = journal->Undo(id);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("dl-locked"), std::string::npos);
}

TEST(ProxyCoreUpstream, DecodeUpstream) {
  EXPECT_EQ(decodeUpstream(nullptr).error().message(), "prior upstream snapshot is empty");
  auto s = decodeUpstream(Json::parse(R"({"enabled":true,"url":"http://127.0.0.1:1","noProxy":"a","testUrl":"b"})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (netproxy::Settings{true, "http://127.0.0.1:1", "a", "b"}));
  EXPECT_EQ(*decodeUpstream(Json::object()), netproxy::Settings{});
  EXPECT_FALSE(decodeUpstream(Json::parse(R"({"enabled":"yes"})")));
  EXPECT_FALSE(decodeUpstream(Json::array()));
}

}  // namespace
}  // namespace deck::app

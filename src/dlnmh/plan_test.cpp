#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "dlnmh/dlnmh.h"

namespace deck::dlnmh {
namespace {

using namespace std::chrono_literals;

// The Linux registry over the test's folders, with writes and deletes of
// chosen keys made to fail.
class FailingRegistry : public Registry {
 public:
  explicit FailingRegistry(std::unique_ptr<Registry> inner) : inner_(std::move(inner)) {}
  Result<void> DeleteDefault(const std::string& key) override {
    if (failDelete.count(key)) return Fail(Error("access denied"));
    return inner_->DeleteDefault(key);
  }
  Result<void> DeleteKey(const std::string& key) override {
    if (failDelete.count(key)) return Fail(Error("access denied"));
    return inner_->DeleteKey(key);
  }
  Result<std::pair<uint32_t, bool>> ReadDWord(Root root, const std::string& key, const std::string& name) override {
    return inner_->ReadDWord(root, key, name);
  }
  Result<RegValue> ReadDefault(Root root, const std::string& key) override { return inner_->ReadDefault(root, key); }
  Result<std::vector<std::string>> ReadValueStrings(Root root, const std::string& key) override {
    return inner_->ReadValueStrings(root, key);
  }
  Result<void> WriteDefault(const std::string& key, const std::string& value, bool expand) override {
    if (failWrite.count(key)) return Fail(Error("access denied"));
    return inner_->WriteDefault(key, value, expand);
  }
  std::set<std::string> failWrite, failDelete;

 private:
  std::unique_ptr<Registry> inner_;
};

const std::string kFirefoxKey = "Software\\Mozilla\\NativeMessagingHosts\\com.ravozizu.nmh";
const std::string kChromiumKey = "Software\\Chromium\\NativeMessagingHosts\\com.ravozizu.nmh";

class TakeoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    paths_.NmhDir = root("data/engine/nmh");
    paths_.NmhBackupFile = root("data/engine/nmh-backup.json");
    paths_.BinRoot = root("local/bin");
    relay_ = root("local/bin/v1/deck-dl-nmh");
    write(relay_, "relay");
    write(deck_, "deck");
    auto reg = std::make_shared<FailingRegistry>(
        NewLinuxRegistry(linuxFolders(root("home/.config"), root("home"), root("etc"), root("usr"))));
    reg_ = reg;
    Deps d;
    d.Paths = paths_;
    d.Registry = reg;
    d.RelayPath = [this](bool) -> Result<std::string> { return relay_; };
    d.EnginePipe = [] { return std::make_pair(std::string(), false); };
    d.DeckExe = [this]() -> Result<std::string> { return deck_; };
    d.LocalAppData = root("local");
    d.Account = "Zoë";
    d.Now = [this] { return now_; };
    d.NewID = [this] { return "plan" + std::to_string(++ids_); };
    d.Goos = "linux";
    svc_ = NewService(std::move(d));
  }
  std::string root(const std::string& rel) const { return tmp_.path() + "/" + rel; }
  std::string chromeLink() const { return root("home/.config/google-chrome/NativeMessagingHosts/com.ravozizu.nmh.json"); }
  std::string firefoxLink() const { return root("home/.mozilla/native-messaging-hosts/com.ravozizu.nmh.json"); }
  void write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(MkdirAll(ParentDir(path), 0755).has_value());
    ASSERT_TRUE(atomicfile::WriteFile(path, text, 0644).has_value());
  }
  static std::string linkOf(const std::string& path) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  Outcome apply() {
    auto p = svc_->Plan();
    EXPECT_TRUE(p.has_value());
    auto o = svc_->Apply(p ? p->PlanID : "");
    EXPECT_TRUE(o.has_value());
    return o ? *o : Outcome{};
  }
  std::string stateNow() {
    auto st = svc_->Status();
    return st ? st->State : "error";
  }

  testutil::TempDir tmp_{"dlnmh-plan"};
  dlengine::Paths paths_;
  std::string relay_, deck_ = tmp_.path() + "/usr/bin/kavra-deck";
  std::shared_ptr<FailingRegistry> reg_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point(1'800'000'000s);
  int ids_ = 0;
  std::unique_ptr<Service> svc_;
};

TEST_F(TakeoverTest, ThePlanPreviewsEveryKeyAndFile) {
  auto p = svc_->Plan();
  ASSERT_TRUE(p.has_value()) << p.error().what();
  EXPECT_FALSE(p->Refused);
  EXPECT_EQ(p->PlanID, "plan1");
  ASSERT_EQ(p->Keys.size(), 4u);
  for (const auto& k : p->Keys) {
    EXPECT_TRUE(HasPrefix(k.KeyPath, "HKCU\\")) << k.KeyPath;
    EXPECT_FALSE(k.BeforeExists);
    EXPECT_EQ(k.Before, "");
  }
  ASSERT_EQ(p->Files.size(), 3u);
  EXPECT_EQ(p->Files[0].Role, "manifest-chromium");
  EXPECT_EQ(p->Files[1].Role, "manifest-firefox");
  EXPECT_EQ(p->Files[2].Role, "sidecar");
  EXPECT_EQ(p->Files[2].Path, root("local/bin/v1/ravozizu_nmh.relay.json"));
  EXPECT_EQ(p->Files[2].After, sidecarText("\\\\.\\pipe\\kavra-deck-dl-zo_c3_ab", deck_));
  EXPECT_EQ(p->ExpiresAt, "2027-01-15T08:15:00Z");
  EXPECT_TRUE(p->EngineRestartRequired);
  EXPECT_TRUE(p->ToJSON()["policy"].is_null());
  // A RavoZizu of its own refuses, and the refusal is not stored.
  ASSERT_TRUE(MkdirAll(root("local/RavoZizu")).has_value());
  auto refused = svc_->Plan();
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->Refused);
  EXPECT_EQ(refused->Code, "ravozizu-installed");
  EXPECT_EQ(refused->PlanID, "");
  EXPECT_EQ(svc_->Apply("plan2")->Code, "plan-expired");
}

TEST_F(TakeoverTest, PlansLiveFifteenMinutesSixteenAtATime) {
  struct Case {
    std::chrono::seconds after;
    bool found;
  };
  for (const Case c : {Case{15min, true}, Case{15min + 1s, false}, Case{16min, false}}) {
    auto p = svc_->Plan().value();
    now_ += c.after;
    EXPECT_EQ(svc_->lookupPlan(p.PlanID).has_value(), c.found) << c.after.count();
    // An expired plan is gone from the store, also when the clock goes back.
    now_ -= c.after;
    EXPECT_EQ(svc_->lookupPlan(p.PlanID).has_value(), c.found) << c.after.count();
  }
  std::vector<std::string> ids;
  for (int i = 0; i < 17; ++i) ids.push_back(svc_->Plan().value().PlanID);
  EXPECT_FALSE(svc_->lookupPlan(ids[0]));
  EXPECT_TRUE(svc_->lookupPlan(ids[1]));
  EXPECT_TRUE(svc_->lookupPlan(ids[16]));
}

TEST_F(TakeoverTest, ApplyThenRestoreLeavesNothingBehind) {
  Outcome o = apply();
  ASSERT_TRUE(o.Success) << o.Message;
  EXPECT_EQ(o.Message, "已启用浏览器扩展接管。");
  EXPECT_EQ(o.Changed, (std::vector<std::string>{"com.ravozizu.nmh.json", "com.ravozizu.nmh.firefox.json",
                                                 "ravozizu_nmh.relay.json", "Chrome", "Edge", "Firefox", "Chromium"}));
  EXPECT_EQ(o.State, StateOurs);
  EXPECT_EQ(linkOf(chromeLink()), JoinPath(paths_.NmhDir, "com.ravozizu.nmh.json"));
  auto b = loadBackup(paths_.NmhBackupFile);
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(b->Enabled);
  struct stat st{};
  ASSERT_EQ(::stat(paths_.NmhBackupFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Both missing ancestors of Firefox's key, deepest first.
  for (const auto& k : b->Keys) {
    if (k.Path == kFirefoxKey) {
      EXPECT_EQ(k.CreatedParents, (std::vector<std::string>{"Software\\Mozilla\\NativeMessagingHosts", "Software\\Mozilla"}));
    }
  }

  auto r = svc_->Restore();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Success);
  EXPECT_EQ(r->Message, "已还原到启用之前的样子。");
  for (const char* gone : {"home/.mozilla", "home/.config/google-chrome", "home/.config/microsoft-edge",
                           "home/.config/chromium", "data/engine/nmh", "local/bin/v1/ravozizu_nmh.relay.json",
                           "data/engine/nmh-backup.json"})
    EXPECT_FALSE(Exists(root(gone))) << gone;
  EXPECT_TRUE(Exists(relay_));
  EXPECT_EQ(svc_->Restore()->Message, "没有需要还原的内容。");
}

TEST_F(TakeoverTest, RestoreKeepsWhatOthersChangedAndTheFirstState) {
  // Chrome's folder held a link of someone else's before the first takeover.
  std::string theirs = root("opt/other.json");
  write(theirs, "{}");
  ASSERT_TRUE(MkdirAll(ParentDir(chromeLink())).has_value());
  ASSERT_EQ(::symlink(theirs.c_str(), chromeLink().c_str()), 0);
  ASSERT_TRUE(apply().Success);
  // Applied again over the takeover in force: the backup keeps the first state.
  ASSERT_TRUE(apply().Success);
  auto b = loadBackup(paths_.NmhBackupFile).value();
  EXPECT_TRUE(b.Keys[0].ValueExisted);
  EXPECT_EQ(b.Keys[0].Value, theirs);
  // The user edits the Firefox manifest after the takeover.
  std::string ff = JoinPath(paths_.NmhDir, "com.ravozizu.nmh.firefox.json");
  write(ff, "{\"edited\":true}\n");
  auto r = svc_->Restore().value();
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Message, "已还原。有 1 项在启用之后被其他程序改过，已保持原样：[com.ravozizu.nmh.firefox.json]。");
  EXPECT_EQ(r.Skipped, std::vector<std::string>{"com.ravozizu.nmh.firefox.json"});
  EXPECT_EQ(linkOf(chromeLink()), theirs);
  EXPECT_EQ(ReadFile(ff).value(), "{\"edited\":true}\n");
}

TEST_F(TakeoverTest, ALeftoverOfOurOwnCountsAsNothing) {
  auto p = svc_->Plan().value();
  write(p.Files[0].Path, p.Files[0].After);  // an old run's manifest, the very text
  ASSERT_TRUE(svc_->Apply(p.PlanID)->Success);
  EXPECT_FALSE(loadBackup(paths_.NmhBackupFile)->Files[0].Existed);
  ASSERT_TRUE(svc_->Restore()->Success);
  EXPECT_FALSE(Exists(p.Files[0].Path));
}

TEST_F(TakeoverTest, AFailingKeyWriteRollsAFirstTakeoverBack) {
  reg_->failWrite.insert(kFirefoxKey);
  Outcome o = apply();
  EXPECT_FALSE(o.Success);
  EXPECT_EQ(o.Code, "write-failed");
  EXPECT_EQ(o.Message, "写入 Firefox 的注册表项失败：access denied");
  EXPECT_FALSE(Exists(paths_.NmhBackupFile));
  EXPECT_FALSE(Exists(chromeLink()));
  EXPECT_FALSE(Exists(JoinPath(paths_.NmhDir, "com.ravozizu.nmh.json")));
  EXPECT_FALSE(Exists(root("local/bin/v1/ravozizu_nmh.relay.json")));
  EXPECT_EQ(o.State, StateMissing);
}

TEST_F(TakeoverTest, ARepairThatFailsKeepsTheRegistration) {
  ASSERT_TRUE(apply().Success);
  reg_->failWrite.insert(kChromiumKey);
  Outcome o = apply();
  EXPECT_FALSE(o.Success);
  EXPECT_EQ(o.Message, "写入 Chromium 的注册表项失败：access denied（修复没有完成，原有的注册没有被删除）");
  EXPECT_TRUE(loadBackup(paths_.NmhBackupFile)->Enabled);
  EXPECT_EQ(stateNow(), StateOurs);
}

TEST_F(TakeoverTest, APartialRestoreGivesTheBrowsersBackForGood) {
  ASSERT_TRUE(apply().Success);
  reg_->failDelete.insert(kFirefoxKey);
  auto r = svc_->Restore().value();
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Code, "restore-partial");
  EXPECT_EQ(r.Message, "有 1 项没能还原（[Firefox]），其余已还原。可以稍后重试。");
  auto b = loadBackup(paths_.NmhBackupFile);
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(b->Enabled);  // the next start's heal leaves the browsers alone
  ASSERT_EQ(b->Keys.size(), 1u);
  EXPECT_EQ(b->Keys[0].Path, kFirefoxKey);
  EXPECT_FALSE(svc_->Heal()->has_value());
  // A later restore retries what is left.
  reg_->failDelete.clear();
  auto again = svc_->Restore().value();
  EXPECT_TRUE(again.Success) << again.Message;
  EXPECT_FALSE(Exists(paths_.NmhBackupFile));
  EXPECT_FALSE(Exists(firefoxLink()));
}

TEST_F(TakeoverTest, HealFollowsTheRelayToItsNewFolder) {
  EXPECT_FALSE(svc_->Heal()->has_value());  // nothing in force
  ASSERT_TRUE(apply().Success);
  EXPECT_FALSE(svc_->Heal()->has_value());  // "ours": nothing to mend
  relay_ = root("local/bin/v2/deck-dl-nmh");
  write(relay_, "relay 2");
  EXPECT_EQ(stateNow(), StateBroken);
  auto h = svc_->Heal();
  ASSERT_TRUE(h.has_value());
  ASSERT_TRUE(h->has_value());
  EXPECT_TRUE((*h)->Success) << (*h)->Message;
  EXPECT_EQ(stateNow(), StateOurs);
  // The backup still describes the state before the first takeover.
  ASSERT_TRUE(svc_->Restore()->Success);
  EXPECT_FALSE(Lstat(chromeLink()).has_value());
  EXPECT_FALSE(Exists(root("home/.config/google-chrome")));
  EXPECT_FALSE(Exists(JoinPath(paths_.NmhDir, "com.ravozizu.nmh.json")));
  EXPECT_FALSE(Exists(paths_.NmhBackupFile));
}

TEST_F(TakeoverTest, APlanWhoseRelayOrProgramMovedIsDropped) {
  auto p = svc_->Plan().value();
  relay_ = root("local/bin/v2/deck-dl-nmh");
  auto o = svc_->Apply(p.PlanID).value();
  EXPECT_EQ(o.Code, "plan-drift");
  EXPECT_EQ(o.Message, "下载引擎的位置变了，请重新生成预览。");
  EXPECT_EQ(svc_->Apply(p.PlanID)->Code, "plan-expired");
  relay_ = root("local/bin/v1/deck-dl-nmh");
  auto p2 = svc_->Plan().value();
  deck_ = root("elsewhere/kavra-deck");
  EXPECT_EQ(svc_->Apply(p2.PlanID)->Message, "Deck 的位置变了，请重新生成预览。");
  EXPECT_FALSE(Exists(paths_.NmhBackupFile));
}

TEST(BracketList, AsTheMessagesPrintIt) {
  EXPECT_EQ(bracketList({}), "[]");
  EXPECT_EQ(bracketList({"a", "b c"}), "[a b c]");
}

}  // namespace
}  // namespace deck::dlnmh

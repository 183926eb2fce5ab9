#include "recallo/memsync/syncer.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "platform/http/client.h"
#include "recallo/sidecar/manager.h"

namespace deck::recallo::memsync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using J = nlohmann::ordered_json;
using testutil::TempDir;

const std::string kFixtures = DECK_TRANSCRIPT_FIXTURES;
const std::string kServer = std::string(DECK_SOURCE_DIR) + "/tests/e2e/memory/recallo_server.py";

std::string ClaudeLine(std::string_view uuid, std::string_view session, std::string_view role, std::string_view text,
                       std::string_view cwd = "/w/app") {
  J line{{"type", role},
         {"uuid", uuid},
         {"sessionId", session},
         {"timestamp", "2026-03-04T05:06:07Z"},
         {"cwd", cwd},
         {"message", {{"role", role}, {"content", text}}}};
  return line.dump() + "\n";
}

void Write(const std::string& path, std::string_view data) {
  ASSERT_TRUE(MkdirAll(ParentDir(path)));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

void Append(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary | std::ios::app) << data;
}

SessionFile Claude(const std::string& path, std::string cwd = "") {
  SessionFile f;
  f.Tool = "claude";
  f.SessionID = fs::path(path).stem().string();
  f.Cwd = std::move(cwd);
  f.Path = path;
  return f;
}

// The memory server as a recording fake: every upload kept, answered by a
// rule (accepted whole unless told otherwise).
class FakeAPI : public API {
 public:
  struct Call {
    std::string conversation;
    AppendRequest req;
  };

  Result<AppendResponse> AppendMessages(const Context&, std::string_view id, const AppendRequest& req) override {
    std::lock_guard lock(mu_);
    calls_.push_back(Call{std::string(id), req});
    if (answer) return answer(std::string(id), req);
    AppendResponse r;
    r.ConversationID = std::string(id);
    r.Accepted = static_cast<int64_t>(req.Messages->size());
    return r;
  }
  Result<DeleteConversationResult> DeleteConversation(const Context&, std::string_view id) override {
    if (deleteFails) return Fail(Error("recallo: HTTP 500"));
    DeleteConversationResult r;
    r.ConversationID = std::string(id);
    r.ErasedRows = 4;
    return r;
  }
  std::string UserID() const override { return user; }

  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  std::function<Result<AppendResponse>(const std::string&, const AppendRequest&)> answer;
  bool deleteFails = false;
  std::string user = "local";

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
};

Error Reason(int status, std::string reason) {
  APIError e;
  e.Status = status;
  e.Reason = std::move(reason);
  return Error::Typed(e);
}

class SyncWithFake : public ::testing::Test {
 protected:
  Options Opts() {
    Options o;
    o.DataDir = tmp_.path() + "/memory";
    o.API = [this]() -> Result<std::shared_ptr<API>> { return std::shared_ptr<API>(api_); };
    o.Files = [this] { return files_; };
    o.ExtraFiles = [](const Sources&) { return std::vector<SessionFile>{}; };
    auto resolver = std::make_shared<ProjectResolver>();
    resolver->GitCommonDir = [](const Context&, std::string_view) -> Result<std::string> { return Fail("no git"); };
    resolver->Home = [this]() -> Result<std::string> { return tmp_.path() + "/home"; };
    o.Projects = resolver;
    return o;
  }
  std::unique_ptr<Syncer> New(Options o) {
    auto s = NewSyncer(std::move(o));
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }
  std::string Path(std::string_view name) { return tmp_.path() + "/home/.claude/projects/-w-app/" + std::string(name); }

  TempDir tmp_{"memsync-sync"};
  std::shared_ptr<FakeAPI> api_ = std::make_shared<FakeAPI>();
  std::vector<SessionFile> files_;
};

TEST_F(SyncWithFake, BatchesByCountAndByBytes) {
  const std::string path = Path("s1.jsonl");
  std::string data;
  for (int i = 0; i < 501; ++i) data += ClaudeLine("m" + std::to_string(i), "s1", "user", "hello " + std::to_string(i));
  Write(path, data);
  files_ = {Claude(path)};
  auto s = New(Opts());
  auto rep = s->SyncOnce(Context());
  ASSERT_TRUE(rep) << rep.error().message();
  auto calls = api_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].req.Messages->size(), 500u);
  EXPECT_EQ(calls[1].req.Messages->size(), 1u);
  EXPECT_EQ(calls[1].req.Messages->front().ID, "m500");
  EXPECT_EQ(rep->Uploaded, 501);

  std::vector<Record> big(2);
  big[0].Text = std::string(3 << 20, 'a');
  big[1].Text = std::string(3 << 20, 'b');
  EXPECT_EQ(batches(big, 500, kDefaultBatchBytes).size(), 2u) << "two 3 MiB messages travel apart";
  std::vector<Record> huge(1);
  huge[0].Text = std::string(5 << 20, 'c');
  EXPECT_EQ(batches(huge, 500, kDefaultBatchBytes).size(), 1u) << "a record above the budget travels alone";
}

TEST_F(SyncWithFake, AnUnfinishedLastLineWaitsForItsLineFeed) {
  const std::string path = Path("s1.jsonl");
  const std::string first = ClaudeLine("m1", "s1", "user", "first");
  const std::string second = ClaudeLine("m2", "s1", "assistant", "second");
  Write(path, first + second.substr(0, second.size() - 10));
  files_ = {Claude(path)};
  auto s = New(Opts());
  ASSERT_TRUE(s->SyncOnce(Context()));
  ASSERT_EQ(api_->Calls().size(), 1u);
  EXPECT_EQ(api_->Calls()[0].req.Messages->size(), 1u);
  EXPECT_EQ(s->stateForTest().Lookup(path)->Offset, static_cast<int64_t>(first.size()));

  Append(path, second.substr(second.size() - 10));
  auto rep = s->SyncOnce(Context());
  ASSERT_TRUE(rep);
  ASSERT_EQ(api_->Calls().size(), 2u);
  EXPECT_EQ(api_->Calls()[1].req.Messages->front().ID, "m2");
  EXPECT_EQ(s->stateForTest().Lookup(path)->Offset, static_cast<int64_t>(first.size() + second.size()));
  auto saved = LoadSyncState(tmp_.path() + "/memory", "local");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Lookup(path)->Offset, static_cast<int64_t>(first.size() + second.size()));
}

TEST_F(SyncWithFake, ALongLineIsReadByDoublingTheChunk) {
  const std::string path = Path("s1.jsonl");
  Write(path, ClaudeLine("m1", "s1", "user", std::string(5000, 'x')) + ClaudeLine("m2", "s1", "user", "short"));
  files_ = {Claude(path)};
  Options o = Opts();
  o.ReadChunk = 64;
  auto s = New(std::move(o));
  auto rep = s->SyncOnce(Context());
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->Uploaded, 2);
  EXPECT_EQ(rep->FilesWithNew, 1);
}

TEST_F(SyncWithFake, OwnFoldersAndSessionsAreExcludedForGood) {
  const std::string path = Path("s1.jsonl");
  const std::string own = tmp_.path() + "/data/handoff/.work";
  Write(path, ClaudeLine("m1", "s1", "user", "mine") + ClaudeLine("m2", "own-1", "user", "distil this") +
                  ClaudeLine("m3", "s1", "user", "in the hand-off folder", own + "/sub") +
                  ClaudeLine("m4", "Assist-9", "user", "assistant thread") +
                  ClaudeLine("m5", "s1", "assistant", std::string(kMaxMessageBytes + 1, 'z')));
  files_ = {Claude(path)};
  auto self = std::make_shared<SelfSessions>(tmp_.path() + "/memory/self-sessions.json");
  ASSERT_TRUE(self->Add("OWN-1"));
  bool listed = true;
  Options o = Opts();
  o.Self = self;
  o.OwnCwds = [own] { return std::vector<std::string>{own}; };
  o.AssistSessions = [&]() -> Result<std::map<std::string, bool>> {
    if (!listed) return std::map<std::string, bool>{};
    return std::map<std::string, bool>{{"assist-9", true}};
  };
  auto s = New(std::move(o));
  auto rep = s->SyncOnce(Context());
  ASSERT_TRUE(rep) << rep.error().message();
  EXPECT_EQ(rep->Excluded, 3);
  EXPECT_EQ(rep->Oversized, 1);
  ASSERT_EQ(api_->Calls().size(), 1u);
  ASSERT_EQ(api_->Calls()[0].req.Messages->size(), 1u);
  EXPECT_EQ(api_->Calls()[0].req.Messages->front().Text, "mine");
  EXPECT_EQ(*api_->Calls()[0].req.Project, "/w/app");

  listed = false;  // the listing changes; the consumed lines stay unsent
  ASSERT_TRUE(s->SyncOnce(Context()));
  EXPECT_EQ(api_->Calls().size(), 1u);
}

TEST_F(SyncWithFake, ExcludedProjectsAndAssistThreadsOnRequest) {
  const std::string a = Path("a.jsonl"), b = Path("b.jsonl");
  Write(a, ClaudeLine("m1", "a", "user", "secret project", "/w/secret/sub"));
  Write(b, ClaudeLine("m2", "b", "user", "assistant thread", "/w/other"));
  files_ = {Claude(a), Claude(b)};
  Options o = Opts();
  o.Exclusions = []() -> Result<Exclusions> { return Exclusions{{"/w/secret/"}, true}; };
  o.AssistSessions = []() -> Result<std::map<std::string, bool>> { return std::map<std::string, bool>{{"b", true}}; };
  auto s = New(std::move(o));
  auto rep = s->SyncOnce(Context());
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->Excluded, 1);
  ASSERT_EQ(api_->Calls().size(), 1u);
  EXPECT_EQ(api_->Calls()[0].conversation, "b") << "assistant threads go up when the user includes them";
  EXPECT_EQ(s->Projects(), (std::vector<std::string>{"/w/other", "/w/secret/sub"}));
}

TEST_F(SyncWithFake, APolicyThatCannotBeReadStopsTheRun) {
  const std::string path = Path("s1.jsonl");
  Write(path, ClaudeLine("m1", "s1", "user", "hi"));
  files_ = {Claude(path)};
  {
    Options o = Opts();
    o.Exclusions = []() -> Result<Exclusions> { return Fail("prefs_unreadable: damaged"); };
    auto s = New(std::move(o));
    auto rep = s->SyncOnce(Context());
    ASSERT_FALSE(rep);
    EXPECT_EQ(rep.error().message(), "memsync: the exclusion list is unavailable, not syncing: prefs_unreadable: damaged");
    EXPECT_FALSE(s->LastReport()) << "no run, no report";
  }
  const std::string reg = tmp_.path() + "/memory/self-sessions.json";
  ASSERT_TRUE(atomicfile::WriteFile(reg, "{broken", 0600));
  Options o = Opts();
  o.Self = std::make_shared<SelfSessions>(reg);
  auto s = New(std::move(o));
  for (int run = 0; run < 2; ++run) {
    auto rep = s->SyncOnce(Context());
    ASSERT_FALSE(rep);
    EXPECT_TRUE(HasPrefix(rep.error().message(), "memsync: the own-session registry is unavailable, not syncing: "))
        << rep.error().message();
    EXPECT_TRUE(rep.error().Is(ErrRegistryUnreadable()));
  }
  ASSERT_TRUE(fs::remove(reg));
  Options again = Opts();
  again.Self = std::make_shared<SelfSessions>(reg);
  auto s2 = New(std::move(again));
  auto rep = s2->SyncOnce(Context());
  ASSERT_FALSE(rep);
  EXPECT_TRUE(Contains(rep.error().message(), "is missing but damaged copies of it remain")) << rep.error().message();
  EXPECT_TRUE(api_->Calls().empty());
}

TEST_F(SyncWithFake, ReportsAndTheirErrorLists) {
  const std::string path = Path("s1.jsonl");
  Write(path, ClaudeLine("m1", "s1", "user", "hi"));
  const std::string folder = Path("folder.jsonl");
  ASSERT_TRUE(MkdirAll(folder));
  const std::string empty = Path("empty.jsonl");
  Write(empty, "");
  const std::string link = Path("link.jsonl");
  const std::string target = tmp_.path() + "/elsewhere/t.jsonl";
  Write(target, ClaudeLine("m9", "t", "user", "through a link"));
  fs::create_symlink(target, link);
  files_ = {Claude(path), Claude(folder), Claude(empty), Claude(link)};
  auto s = New(Opts());
  auto rep = s->SyncOnce(Context());
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->Files, 4);
  EXPECT_EQ(rep->Uploaded, 2) << "a link to a regular file is read";
  EXPECT_EQ(ToJSON(*rep)["errors"], J::array());
  EXPECT_EQ(ToJSON(*s->LastReport())["errors"], J(nullptr));
  auto st = s->stateForTest();
  EXPECT_EQ(st.Lookup(empty), nullptr) << "an empty transcript gets no entry";
  EXPECT_EQ(st.Lookup(folder), nullptr);

  api_->answer = [](const std::string&, const AppendRequest&) -> Result<AppendResponse> { return Fail("connection refused"); };
  Append(path, ClaudeLine("m2", "s1", "user", "again"));
  auto failed = s->SyncOnce(Context());
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->Errors->size(), 1u);
  EXPECT_EQ(failed->Errors->front(), "upload to conversation s1: connection refused");
  const int64_t before = s->stateForTest().Lookup(path)->Offset;
  api_->answer = nullptr;
  ASSERT_TRUE(s->SyncOnce(Context()));
  EXPECT_GT(s->stateForTest().Lookup(path)->Offset, before) << "the failed chunk is sent again next run";
  EXPECT_EQ(api_->Calls().back().req.Messages->front().ID, "m2");

  SyncReport many;
  for (int i = 0; i < 25; ++i) many.addError("e" + std::to_string(i));
  EXPECT_EQ(many.Errors->size(), 20u);
}

TEST_F(SyncWithFake, TwoSessionsInAChunkAreTwoConversationsInOrder) {
  const std::string path = Path("s1.jsonl");
  Write(path, ClaudeLine("m1", "s2", "user", "a") + ClaudeLine("m2", "s1", "user", "b") +
                  ClaudeLine("m3", "s2", "assistant", "c"));
  files_ = {Claude(path)};
  api_->answer = [](const std::string& id, const AppendRequest& req) -> Result<AppendResponse> {
    if (id == "s2") return Fail(Reason(410, "conversation_deleted"));
    AppendResponse r;
    r.Accepted = static_cast<int64_t>(req.Messages->size());
    return r;
  };
  auto s = New(Opts());
  auto rep = s->SyncOnce(Context());
  ASSERT_TRUE(rep);
  auto calls = api_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].conversation, "s2");
  EXPECT_EQ(calls[0].req.Messages->size(), 2u);
  EXPECT_EQ(calls[1].conversation, "s1");
  EXPECT_FALSE(s->stateForTest().Lookup(path)->Deleted) << "another conversation's deletion does not end the file";
  EXPECT_EQ(rep->Uploaded, 1);
}

TEST_F(SyncWithFake, DeleteConversationDeniesBothFormsAndRemovesTheFiles) {
  const std::string spaced = Path("my chat.jsonl");
  const std::string safe = Path("my_chat.jsonl");
  const std::string other = Path("other.jsonl");
  Write(spaced, ClaudeLine("m1", "my chat", "user", "one"));
  Write(safe, ClaudeLine("m2", "my_chat", "user", "two"));
  Write(other, ClaudeLine("m3", "other", "user", "three"));
  Write(Path("my chat/subagents/agent-1.jsonl"), "{}\n");
  files_ = {Claude(spaced), Claude(safe), Claude(other)};
  auto denied = std::make_shared<SelfSessions>(tmp_.path() + "/memory/deleted-sessions.json");
  std::vector<std::string> told;
  Options o = Opts();
  o.Denied = denied;
  o.OnDeleted = [&](const std::string& id) { told.push_back(id); };
  auto s = New(std::move(o));
  ASSERT_TRUE(s->SyncOnce(Context()));

  auto out = s->DeleteConversation(Context(), " my chat ", true);
  ASSERT_FALSE(out.Err) << out.Err->message();
  ASSERT_TRUE(out.Result);
  EXPECT_EQ(out.Result->ConversationID, "my chat");
  EXPECT_TRUE(denied->Has("my chat"));
  EXPECT_TRUE(denied->Has("my_chat"));
  EXPECT_FALSE(Exists(spaced));
  EXPECT_FALSE(Exists(safe));
  EXPECT_FALSE(Exists(Path("my chat"))) << "the side folder goes with the transcript";
  EXPECT_TRUE(Exists(other));
  auto st = s->stateForTest();
  EXPECT_TRUE(st.Lookup(spaced)->Deleted);
  EXPECT_TRUE(st.Lookup(safe)->Deleted);
  EXPECT_FALSE(st.Lookup(other)->Deleted);
  EXPECT_EQ(told, std::vector<std::string>{"my chat"});

  // A deleted conversation's lines never go up again, also from a new file.
  const std::string again = Path("again.jsonl");
  Write(again, ClaudeLine("m4", "my_chat", "user", "resurrected"));
  files_.push_back(Claude(again));
  const size_t sent = api_->Calls().size();
  ASSERT_TRUE(s->SyncOnce(Context()));
  EXPECT_EQ(api_->Calls().size(), sent);
}

TEST_F(SyncWithFake, ALocalFailureAfterTheServerDeletedIsReportedWithItsResult) {
  const std::string path = Path("gone.jsonl");
  Write(path, ClaudeLine("m1", "gone", "user", "x"));
  files_ = {Claude(path)};
  bool told = false;
  Options o = Opts();
  o.Remove = [](const std::string&) -> Result<void> { return Fail(ErrnoError("remove", EACCES)); };
  o.OnDeleted = [&](const std::string&) { told = true; };
  auto s = New(std::move(o));
  auto out = s->DeleteConversation(Context(), "gone", true);
  ASSERT_TRUE(out.Result);
  EXPECT_EQ(out.Result->ErasedRows, 4);
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->message(), "the conversation was deleted in recallo, but: remove gone.jsonl: remove: permission denied");
  EXPECT_TRUE(told);
  EXPECT_TRUE(s->stateForTest().Lookup(path)->Deleted);

  api_->deleteFails = true;
  bool toldAgain = false;
  Options o2 = Opts();
  o2.OnDeleted = [&](const std::string&) { toldAgain = true; };
  auto s2 = New(std::move(o2));
  auto refused = s2->DeleteConversation(Context(), "gone", false);
  EXPECT_FALSE(refused.Result);
  ASSERT_TRUE(refused.Err);
  EXPECT_EQ(refused.Err->message(), "recallo: HTTP 500");
  EXPECT_FALSE(toldAgain) << "nothing changes locally when the server refused";
  EXPECT_EQ(s2->DeleteConversation(Context(), "  ", false).Err->message(), "memsync: conversation id is empty");
}

TEST_F(SyncWithFake, EachServerUserHasItsOwnProgress) {
  const std::string path = Path("s1.jsonl");
  Write(path, ClaudeLine("m1", "s1", "user", "hi"));
  files_ = {Claude(path)};
  auto s = New(Opts());
  ASSERT_TRUE(s->SyncOnce(Context()));
  api_->user = "u-1@x y";
  ASSERT_TRUE(s->SyncOnce(Context()));
  EXPECT_EQ(api_->Calls().size(), 2u) << "another account uploads its own copy";
  EXPECT_TRUE(Exists(tmp_.path() + "/memory/sync-state-u-1_x_y.json"));
  ASSERT_TRUE(s->ResetForResync("u-1@x y"));
  ASSERT_TRUE(s->SyncOnce(Context()));
  EXPECT_EQ(api_->Calls().size(), 3u) << "a reset reads everything again";
}

TEST_F(SyncWithFake, CodexKeepsItsSessionAndGeminiSkipsWhatARewriteRepeats) {
  const std::string codex = tmp_.path() + "/home/.codex/sessions/2026/01/02/rollout-x.jsonl";
  Write(codex, R"({"timestamp":"2026-01-02T03:04:05Z","type":"session_meta","payload":{"id":"cx-1","cwd":"/w/cx"}})" "\n"
               R"({"timestamp":"2026-01-02T03:04:06Z","type":"response_item","payload":{"type":"message","role":"user","id":"c1","content":[{"type":"input_text","text":"one"}]}})" "\n");
  const std::string gemini = tmp_.path() + "/home/.gemini/tmp/p/chats/session-g.jsonl";
  const std::string g1 = R"({"id":"g1","timestamp":"2026-01-02T03:04:05Z","type":"user","content":"first"})";
  const std::string g2 = R"({"id":"g2","timestamp":"2026-01-02T03:04:06Z","type":"gemini","content":"second"})";
  const std::string g3 = R"({"id":"g3","timestamp":"2026-01-02T03:04:07Z","type":"user","content":"third"})";
  Write(gemini, R"({"sessionId":"gem-1","kind":"main"})" "\n" + g1 + "\n" + g2 + "\n");
  Options o = Opts();
  o.Sources = [] { return Sources{true, true}; };
  o.ExtraFiles = [&](const Sources&) {
    SessionFile c{.Tool = "codex", .SessionID = "rollout-x", .Path = codex};
    SessionFile g{.Tool = "gemini", .SessionID = "session-g", .Cwd = "/w/gem", .Path = gemini};
    return std::vector<SessionFile>{c, g};
  };
  auto s = New(std::move(o));
  ASSERT_TRUE(s->SyncOnce(Context()));
  ASSERT_EQ(api_->Calls().size(), 2u);
  EXPECT_EQ(api_->Calls()[0].conversation, "cx-1");
  EXPECT_EQ(api_->Calls()[0].req.Source, "codex");
  EXPECT_EQ(api_->Calls()[1].conversation, "gem-1");
  EXPECT_EQ(*api_->Calls()[1].req.Project, "/w/gem") << "the file's folder stands in for the records'";

  Append(codex, R"({"timestamp":"2026-01-02T03:04:07Z","type":"response_item","payload":{"type":"message","role":"assistant","id":"c2","content":[{"type":"output_text","text":"two"}]}})" "\n");
  Append(gemini, R"({"$set":{"messages":[)" + g1 + "," + g2 + "," + g3 + "]}}\n");
  ASSERT_TRUE(s->SyncOnce(Context()));
  auto calls = api_->Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].conversation, "cx-1") << "later chunks keep the session the meta line declared";
  EXPECT_EQ(calls[3].conversation, "gem-1");
  ASSERT_EQ(calls[3].req.Messages->size(), 1u) << "the rewrite repeats what went up already";
  EXPECT_EQ(calls[3].req.Messages->front().ID, "g3");
  EXPECT_EQ(s->stateForTest().Lookup(gemini)->LastMessageID, "g3");
}

// ---- against the loopback test server ----

class SyncWithServer : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.path() + "/home";
    env_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest(EnvFromMap({
        {"HOME", home_},
        {"XDG_DATA_HOME", home_ + "/.local/share"},
    })));
    ASSERT_TRUE(MkdirAll(home_));
    for (const char* tool : {"claude/.claude", "codex/.codex", "gemini/.gemini"}) {
      fs::copy(kFixtures + "/" + tool, home_ + "/" + fs::path(tool).filename().string(),
               fs::copy_options::recursive);
    }
    sidecar::Options o;
    o.Dir = tmp_.path() + "/memory";
    o.Locate = [] { return Result<std::string>(kServer); };
    o.Environ = [this] { return std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home_}; };
    mgr_ = std::make_unique<sidecar::Manager>(std::move(o));
    auto started = mgr_->Start(Context());
    ASSERT_TRUE(started) << started.error().message();
  }
  void TearDown() override {
    if (mgr_) mgr_->Stop();
  }

  Options Opts() {
    Options o;
    o.DataDir = tmp_.path() + "/memory";
    o.API = [this]() -> Result<std::shared_ptr<API>> {
      auto c = mgr_->Client();
      if (!c) return Fail(c.error());
      return ClientAPI(*c);
    };
    o.Sources = [] { return Sources{true, true}; };
    auto resolver = std::make_shared<ProjectResolver>();
    resolver->GitCommonDir = [](const Context&, std::string_view) -> Result<std::string> { return Fail("no git"); };
    o.Projects = resolver;
    return o;
  }

  std::string Base() { return "http://127.0.0.1:" + std::to_string(mgr_->Status().Port); }
  J Control(const std::string& path, const std::string& body = "") {
    platform::http::Client c;
    auto r = body.empty() ? c.Get(Base() + path) : c.Post(Base() + path, "application/json", body);
    if (!r) return J();
    auto text = (*r)->ReadAll();
    auto doc = text ? json::Unmarshal(*text) : Result<J>(Fail(Error("no body")));
    if (!doc) ADD_FAILURE() << path << ": " << doc.error().message();
    return doc ? *doc : J();
  }
  // The uploads the server received: path and body text.
  std::vector<std::pair<std::string, std::string>> Uploads() {
    std::vector<std::pair<std::string, std::string>> out;
    const J all = Control("/__test/requests");
    for (const auto& r : all["requests"]) {
      const std::string path = r["path"].get<std::string>();
      if (r["method"] == "POST" && HasSuffix(path, "/messages")) {
        out.emplace_back(path + "?" + r["query"].get<std::string>(), r["body"].get<std::string>());
      }
    }
    return out;
  }

  TempDir tmp_{"memsync-server"};
  std::string home_;
  std::unique_ptr<EnvLookupRestore> env_;
  std::unique_ptr<sidecar::Manager> mgr_;
};

const std::string kClaudePath = "/api/v1/personal/conversations/11b63f8d-6dcb-41aa-8fb4-1309872c12f4/messages?user_id=local";
const std::string kClaudeBody =
    R"({"source":"claude_code","project":"/tmp/kavra-e2e-gateway-7sYr3F/user/work/my-app","title":null,"messages":[)"
    R"({"id":"6b753360-4ce8-48c5-91e2-19e90c78b15e","role":"user","ts":"2026-12-15T18:44:15.468Z","text":"Fix the build please"},)"
    R"({"id":"2cd024c0-785d-4154-beb9-dce4ffd3850a","role":"assistant","ts":"2026-12-15T18:44:15.631Z","text":"KAVRA-TRANSCRIPT-ANSWER"}]})";
const std::string kGeminiPath = "/api/v1/personal/conversations/101a48a3-6d54-4a36-b657-259781a2da06/messages?user_id=local";
const std::string kGeminiBody =
    R"({"source":"gemini","project":"/tmp/kavra-e2e-gateway-7sYr3F/user/work/my-app","title":null,"messages":[)"
    R"({"id":"5aa9fafa-3d92-4b5a-82f3-673250a1e4bc","role":"user","ts":"2026-12-15T18:44:23.109Z","text":"Explain the layout"},)"
    R"({"id":"200d34d3-4a7b-46b9-8f24-3cc4bacbe651","role":"assistant","ts":"2026-12-15T18:44:23.262Z","text":"KAVRA-TRANSCRIPT-ANSWER"}]})";
const std::string kCodexPath = "/api/v1/personal/conversations/01a27b05-0d5c-7470-957f-7457d2cb86ac/messages?user_id=local";
const std::string kCodexBody =
    R"({"source":"codex","project":"/tmp/kavra-e2e-gateway-7sYr3F/user/work/my-app","title":null,"messages":[)"
    R"({"id":"msg_01a27b05-0ffc-7d02-8d3f-6acf40ec041e","role":"user","ts":"2026-12-15T18:44:19.068Z","text":"List the tests"},)"
    R"({"id":"msg_58d495cdb8d6f0cad93c6937","role":"assistant","ts":"2026-12-15T18:44:19.261Z","text":"KAVRA-TRANSCRIPT-ANSWER"}]})";

TEST_F(SyncWithServer, TheRealCLIsTranscriptsGoUpOnceAndATruncatedFileComesBackAsDuplicates) {
  auto s = NewSyncer(Opts());
  ASSERT_TRUE(s);
  auto rep = (*s)->SyncOnce(Context());
  ASSERT_TRUE(rep) << rep.error().message();
  EXPECT_EQ(rep->Files, 3);
  EXPECT_EQ(rep->FilesWithNew, 3);
  EXPECT_EQ(rep->Uploaded, 6);
  EXPECT_EQ(*rep->Errors, std::vector<std::string>{});
  const std::vector<std::pair<std::string, std::string>> want = {
      {kClaudePath, kClaudeBody}, {kGeminiPath, kGeminiBody}, {kCodexPath, kCodexBody}};
  EXPECT_EQ(Uploads(), want);

  auto second = (*s)->SyncOnce(Context());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->FilesWithNew, 0);
  EXPECT_EQ(Uploads().size(), 3u) << "a second run sends nothing";

  // The Claude Code transcript rewritten shorter than its offset: read again from the start.
  const std::string claude =
      home_ + "/.claude/projects/-tmp-kavra-e2e-gateway-7sYr3F-user-work-my-app/11b63f8d-6dcb-41aa-8fb4-1309872c12f4.jsonl";
  std::string text = *ReadFile(claude);
  const size_t cut = text.find("\"type\":\"assistant\"");
  ASSERT_NE(cut, std::string::npos);
  ASSERT_TRUE(atomicfile::WriteFile(claude, text.substr(0, text.rfind('\n', cut) + 1), 0644));
  auto third = (*s)->SyncOnce(Context());
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Uploaded, 0);
  EXPECT_EQ(third->Duplicates, 1);
  ASSERT_EQ(Uploads().size(), 4u);
  EXPECT_EQ(Uploads()[3].first, kClaudePath);
}

TEST_F(SyncWithServer, SyncDisabledStopsBeforeTheChunkAndTooLargeIsNarrowedDown) {
  Options o = Opts();
  o.Sources = [] { return Sources{}; };
  const std::string path = home_ + "/.claude/projects/-w-app/big.jsonl";
  Write(path, ClaudeLine("b1", "big", "user", "one") + ClaudeLine("b2", "big", "assistant", "two") +
                  ClaudeLine("b3", "big", "user", std::string(200, 'x')) + ClaudeLine("b4", "big", "assistant", "four"));
  o.Files = [path] { return std::vector<SessionFile>{Claude(path)}; };
  auto s = NewSyncer(std::move(o));
  ASSERT_TRUE(s);

  Control("/__test/switches", R"({"sync_disabled": true})");
  auto stopped = (*s)->SyncOnce(Context());
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->Stopped, "sync_disabled");
  EXPECT_EQ((*s)->stateForTest().Lookup(path)->Offset, 0) << "the chunk is not consumed";

  Control("/__test/switches", R"({"sync_disabled": false, "max_message_chars": 100})");
  auto rep = (*s)->SyncOnce(Context());
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->Stopped, "");
  EXPECT_EQ(rep->Uploaded, 3);
  EXPECT_EQ(rep->Rejected, 1);
  const J state = Control("/__test/state");
  const J& stored = state["users"]["local"]["conversations"]["big"]["messages"];
  std::vector<std::string> ids;
  for (const auto& m : stored) ids.push_back(m["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"b1", "b2", "b4"}));
  EXPECT_EQ((*s)->stateForTest().Lookup(path)->Offset, static_cast<int64_t>(ReadFile(path)->size()));
}

TEST_F(SyncWithServer, AConversationDeletedOnTheServerEndsItsFile) {
  Options o = Opts();
  o.Sources = [] { return Sources{}; };
  const std::string path = home_ + "/.claude/projects/-w-app/gone.jsonl";
  Write(path, ClaudeLine("g1", "gone", "user", "first"));
  o.Files = [path] { return std::vector<SessionFile>{Claude(path)}; };
  auto s = NewSyncer(std::move(o));
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->SyncOnce(Context()));
  auto client = mgr_->Client();
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->DeleteConversation(Context(), "gone"));

  Append(path, ClaudeLine("g2", "gone", "user", "second"));
  auto rep = (*s)->SyncOnce(Context());
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->DeletedFiles, 1);
  EXPECT_TRUE((*s)->stateForTest().Lookup(path)->Deleted);
  const size_t sent = Uploads().size();
  Append(path, ClaudeLine("g3", "gone", "user", "third"));
  ASSERT_TRUE((*s)->SyncOnce(Context()));
  EXPECT_EQ(Uploads().size(), sent) << "a deleted file is never read again";
}

}  // namespace
}  // namespace deck::recallo::memsync

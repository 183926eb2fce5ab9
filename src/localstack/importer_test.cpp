#include "localstack/importer.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "base/files.h"
#include "base/testutil.h"
#include "localstack/errors.h"

namespace deck::localstack {
namespace {

namespace ip = installplan;

// SHA-256 of "abc".
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::string textOf(const Result<void>& r) { return r ? "" : r.error().message(); }
template <class T>
std::string textOf(const Result<T>& r) {
  return r ? "" : r.error().message();
}

void writeFile(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

LocalModelSpec row(int64_t size, std::string sha = "") {
  LocalModelSpec m;
  m.ID = "tiny";
  m.Tag = "deck-tiny";
  m.FileName = "tiny.gguf";
  m.SizeBytes = size;
  m.SHA256 = std::move(sha);
  return m;
}

TEST(Tag, Rule) {
  struct Case {
    std::string tag;
    bool ok;
  } cases[] = {
      {"deck-qwen3-1.7b", true},   {std::string(64, 'a'), true}, {std::string(65, 'a'), false},
      {"", false},                 {"Deck", false},              {"deck:latest", false},
      {".deck", false},            {"-deck", false},             {"a_b.c-d9", true},
      {"deck/x", false},           {"deck x", false},            {"d\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidTag(c.tag), c.ok) << c.tag;
}

TEST(Modelfile, Text) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/home/u/Models/ollama/a.gguf", "FROM /home/u/Models/ollama/a.gguf\n"},
      {"  /w/a.gguf \n", "FROM /w/a.gguf\n"},
      {"/w/my models/a.gguf", "FROM \"/w/my models/a.gguf\"\n"},
      {"/w/tab\there.gguf", "ls-file: model file path has control characters"},
      // A backslash is part of a file name here.
      {"/w/a\\b.gguf", "FROM /w/a\\b.gguf\n"},
      {"w/a.gguf", "ls-file: model file path is not absolute"},
      {"C:\\w\\a.gguf", "ls-file: model file path is not absolute"},
      {"", "ls-file: model file path is not absolute"},
      {"/w/a\x7f.gguf", "ls-file: model file path has control characters"},
      {"/w/a\x01.gguf", "ls-file: model file path has control characters"},
      {"/w/\"a\".gguf", "ls-file: model file path has a double quote"},
  };
  for (const auto& c : cases) {
    auto r = BuildModelfile(c.path);
    EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.path;
  }
}

TEST(Weights, SizeCheck) {
  testutil::TempDir tmp;
  const std::string f = tmp.path() + "/w.gguf";
  writeFile(f, "abc");
  ImportDeps none;
  EXPECT_FALSE(CheckWeightsFile(f, none, row(3)).Err);
  EXPECT_FALSE(CheckWeightsFile(f, none, row(0)).Err) << "size 0 skips the comparison";
  SizeCheck shorter = CheckWeightsFile(f, none, row(4));
  EXPECT_EQ(shorter.Size, 3);
  ASSERT_TRUE(shorter.Err);
  EXPECT_EQ(shorter.Err->message(), "ls-file: the model file is 3 bytes, expected 4 (download unfinished?)");
  SizeCheck missing = CheckWeightsFile(tmp.path() + "/none", none, row(3));
  EXPECT_EQ(missing.Size, 0);
  EXPECT_EQ(missing.Err->message(), "ls-file: the model file is missing");
  EXPECT_EQ(CheckWeightsFile(tmp.path(), none, row(0)).Err->message(), "ls-file: the model file is missing");
}

TEST(Weights, DigestStreamsAndCompares) {
  testutil::TempDir tmp;
  const std::string f = tmp.path() + "/w.gguf";
  writeFile(f, "abc");
  std::vector<std::pair<int64_t, int64_t>> seen;
  ShaCheck ok = VerifyWeightsSHA(Context(), f, [&](int64_t d, int64_t t) { seen.push_back({d, t}); }, row(3, kAbcDigest));
  EXPECT_TRUE(ok.Checked);
  EXPECT_TRUE(ok.OK);
  EXPECT_FALSE(ok.Err);
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{3, 3}}));

  std::string upper = kAbcDigest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(VerifyWeightsSHA(Context(), f, nullptr, row(3, "  " + upper + " ")).OK);

  ShaCheck other = VerifyWeightsSHA(Context(), f, nullptr, row(3, std::string(64, '0')));
  EXPECT_TRUE(other.Checked);
  EXPECT_FALSE(other.OK);
  EXPECT_FALSE(other.Err);

  ShaCheck none = VerifyWeightsSHA(Context(), f, nullptr, row(3, ""));
  EXPECT_FALSE(none.Checked);
  EXPECT_FALSE(none.Err);

  ShaCheck gone = VerifyWeightsSHA(Context(), tmp.path() + "/none", nullptr, row(3, kAbcDigest));
  EXPECT_FALSE(gone.Checked);
  EXPECT_EQ(gone.Err->message(), "ls-file: the model file cannot be read");

  std::stop_source stop;
  stop.request_stop();
  ShaCheck cancelled = VerifyWeightsSHA(Context(stop.get_token()), f, nullptr, row(3, kAbcDigest));
  EXPECT_TRUE(cancelled.Checked);
  EXPECT_FALSE(cancelled.OK);
  EXPECT_EQ(cancelled.Err->message(), "ls-cancelled: cancelled");
}

TEST(Weights, DigestOfAFileLargerThanOneChunk) {
  testutil::TempDir tmp;
  const std::string f = tmp.path() + "/big.gguf";
  std::string data(9 << 20, 'x');
  data[5 << 20] = 'y';
  writeFile(f, data);
  int64_t last = 0;
  int calls = 0;
  ShaCheck r = VerifyWeightsSHA(Context(), f, [&](int64_t d, int64_t) { last = d, ++calls; },
                                row(0, Sha256Hex(data)));
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(last, static_cast<int64_t>(data.size()));
  EXPECT_GE(calls, 3) << "read in chunks of at most 4 MiB";
}

TEST(Weights, PickedFileChecks) {
  testutil::TempDir tmp;
  const std::string f = tmp.path() + "/w.gguf";
  writeFile(f, "abc");
  // The digest would not match either, but a wrong size is never hashed.
  PickResult wrong = CheckPickedWeights(Context(), f, nullptr, row(4, std::string(64, '0')), {});
  EXPECT_FALSE(wrong.SizeOK);
  EXPECT_FALSE(wrong.ShaChecked);
  EXPECT_EQ(wrong.SizeBytes, 3);
  EXPECT_EQ(wrong.ExpectedBytes, 4);
  EXPECT_EQ(wrong.Error, "ls-file: the model file is 3 bytes, expected 4 (download unfinished?)");

  PickResult bad = CheckPickedWeights(Context(), f, nullptr, row(3, std::string(64, '0')), {});
  EXPECT_TRUE(bad.SizeOK);
  EXPECT_TRUE(bad.ShaChecked);
  EXPECT_FALSE(bad.ShaOK);
  EXPECT_EQ(bad.Error, "ls-file: the checksum does not match (damaged or a different file)");

  PickResult good = CheckPickedWeights(Context(), f, nullptr, row(3, kAbcDigest), {});
  EXPECT_TRUE(good.SizeOK && good.ShaChecked && good.ShaOK);
  EXPECT_EQ(good.Error, "");
  EXPECT_EQ(good.Path, f);

  PickResult unchecked = CheckPickedWeights(Context(), f, nullptr, row(0, ""), {});
  EXPECT_TRUE(unchecked.SizeOK);
  EXPECT_FALSE(unchecked.ShaChecked);
  EXPECT_EQ(unchecked.Error, "");

  PickResult missing = CheckPickedWeights(Context(), tmp.path() + "/x", nullptr, row(3), {});
  EXPECT_EQ(missing.Error, "ls-file: the model file is missing");
  EXPECT_EQ(missing.SizeBytes, 0);
}

TEST(Weights, InDirAndListing) {
  EXPECT_TRUE(InDir("/h/Models/ollama/a.gguf", "/h/Models/ollama"));
  EXPECT_TRUE(InDir("/h/Models/ollama/a.gguf", "/h/Models/ollama/"));
  EXPECT_TRUE(InDir("/h/Models//ollama/./a.gguf", "/h/Models/ollama"));
  EXPECT_FALSE(InDir("/h/Models/ollama/sub/a.gguf", "/h/Models/ollama"));
  EXPECT_FALSE(InDir("/h/models/ollama/a.gguf", "/h/Models/ollama")) << "names compare exactly here";
  EXPECT_FALSE(InDir("", "/h"));
  EXPECT_FALSE(InDir("/h/a", ""));

  std::vector<localmodel::Model> list{{"deck-qwen3-4b:latest"}, {"other"}};
  EXPECT_TRUE(HasModelTag(list, "deck-qwen3-4b"));
  EXPECT_TRUE(HasModelTag(list, "other"));
  EXPECT_FALSE(HasModelTag(list, "deck-qwen3"));
  EXPECT_FALSE(HasModelTag(list, "Deck-qwen3-4b"));
  EXPECT_FALSE(HasModelTag({}, "other"));
}

TEST(Weights, TailKeepsWholeCharacters) {
  EXPECT_EQ(tail("  short \n", 300), "short");
  // "é" is two bytes: the cut falls inside the first one and moves past it.
  EXPECT_EQ(tail("\xC3\xA9\xC3\xA9z", 4), "\xE2\x80\xA6\xC3\xA9z");
  EXPECT_EQ(tail("abcdef", 3), "\xE2\x80\xA6" "def");
  std::string long_text(400, 'a');
  EXPECT_EQ(tail(long_text, 300).size(), 303u);
}

// A scripted engine: what each run answers, the runs seen, and the listing.
struct fakeEngine {
  std::vector<ip::ExecSpec> runs;
  std::function<ip::ExecResult(const Context&, const ip::ExecSpec&)> answer;
  bool listed = false;
  bool running = true;
  std::vector<std::string> trashed;
  std::optional<deck::Error> trashErr;

  ImportDeps deps(bool with_trash = true) {
    ImportDeps d;
    d.Exec = [this](const Context& ctx, const ip::ExecSpec& s) {
      runs.push_back(s);
      if (answer) return answer(ctx, s);
      if (s.Args.at(0) == "create") listed = true;
      if (s.Args.at(0) == "rm") listed = false;
      return ip::ExecResult{"ok", std::nullopt};
    };
    d.Exe = [] { return Result<std::string>("/opt/engine/ollama"); };
    d.Running = [this](const Context&) { return running; };
    d.HasModel = [this](const Context&, const std::string&) { return listed; };
    d.Now = [] { return Time::FromUnix(1760000000); };
    if (with_trash) {
      d.Trash = [this](const Context&, const std::string& p) -> Result<void> {
        trashed.push_back(p);
        if (trashErr) return Fail(*trashErr);
        return {};
      };
    }
    return d;
  }
};

class Import : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = tmp_.path() + "/home/Models/ollama/tiny.gguf";
    writeFile(src_, "abc");
    store_ = NewStore(tmp_.path() + "/data/localstack");
  }
  bool recorded() { return store_->WasCreated("deck-tiny"); }
  std::string mf() { return modelfilePath(store_->Dir(), "deck-tiny"); }
  Result<ImportPreview> apply(const ImportDeps& d, ImportOpts o = {}, const Context& ctx = Context()) {
    return ApplyImportOpts(ctx, "ollama", src_, store_.get(), row(3), d, o);
  }

  testutil::TempDir tmp_;
  std::string src_;
  std::shared_ptr<Store> store_;
  fakeEngine eng_;
};

TEST_F(Import, PreviewWritesNothing) {
  auto p = PreviewImport(Context(), src_, store_->Dir(), row(3), eng_.deps());
  ASSERT_TRUE(p) << textOf(p);
  EXPECT_EQ(p->SourcePath, src_);
  EXPECT_EQ(p->SourceBytes, 3);
  EXPECT_EQ(p->ExtraDiskBytes, 3);
  EXPECT_EQ(p->ModelfilePath, store_->Dir() + "/modelfiles/deck-tiny.Modelfile");
  EXPECT_EQ(p->ModelfileContent, "FROM " + src_ + "\n");
  EXPECT_EQ(p->Command, "/opt/engine/ollama create deck-tiny -f " + p->ModelfilePath);
  EXPECT_FALSE(p->AlreadyThere);
  EXPECT_FALSE(Exists(store_->Dir())) << "nothing is written";
  EXPECT_TRUE(eng_.runs.empty());

  ImportDeps none;
  auto bare = PreviewImport(Context(), src_, "/data/my stack", row(3), none);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Command, "<engine> create deck-tiny -f \"/data/my stack/modelfiles/deck-tiny.Modelfile\"");

  LocalModelSpec bad = row(3);
  bad.Tag = "Deck";
  EXPECT_EQ(textOf(PreviewImport(Context(), src_, store_->Dir(), bad, none)), "ls-input: bad model tag");
  EXPECT_EQ(textOf(PreviewImport(Context(), src_, store_->Dir(), row(4), none)),
            "ls-file: the model file is 3 bytes, expected 4 (download unfinished?)");
  const std::string quoted = tmp_.path() + "/a\"b.gguf";
  writeFile(quoted, "abc");
  EXPECT_EQ(textOf(PreviewImport(Context(), quoted, store_->Dir(), row(3), none)),
            "ls-file: model file path has a double quote");
}

TEST_F(Import, ApplyRunsTheEngineAndRecords) {
  auto p = apply(eng_.deps());
  ASSERT_TRUE(p) << textOf(p);
  ASSERT_EQ(eng_.runs.size(), 1u);
  EXPECT_EQ(eng_.runs[0].Name, "/opt/engine/ollama");
  EXPECT_EQ(eng_.runs[0].Args, (std::vector<std::string>{"create", "deck-tiny", "-f", mf()}));
  EXPECT_EQ(eng_.runs[0].Timeout, std::chrono::minutes(10));
  EXPECT_TRUE(eng_.runs[0].Env.empty());
  EXPECT_EQ(ReadFile(mf()).value_or(""), "FROM " + src_ + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(mf().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto snap = store_->Snapshot();
  ASSERT_EQ(snap.Created.size(), 1u);
  EXPECT_EQ(snap.Created[0].Runtime, "ollama");
  EXPECT_EQ(snap.Created[0].At, Time::FromUnix(1760000000));
  EXPECT_TRUE(p->Warnings.empty());

  // Listed now: a second apply runs nothing.
  auto again = apply(eng_.deps());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->AlreadyThere);
  EXPECT_EQ(eng_.runs.size(), 1u);
}

TEST_F(Import, AlreadyListedIsLeftAlone) {
  eng_.listed = true;
  auto p = apply(eng_.deps());
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->AlreadyThere);
  EXPECT_TRUE(eng_.runs.empty());
  EXPECT_FALSE(recorded());
  EXPECT_FALSE(Exists(mf()));
}

TEST_F(Import, ApplyFailures) {
  struct Case {
    std::string name;
    std::function<void(fakeEngine&, ImportDeps&)> setup;
    std::string want;
    bool ran;
    bool modelfile;
  } cases[] = {
      {"no runner", [](fakeEngine&, ImportDeps& d) { d.Exec = nullptr; }, "ls-no-runtime: the engine program was not found",
       false, false},
      {"no program", [](fakeEngine&, ImportDeps& d) { d.Exe = [] { return Result<std::string>(Fail(deck::Error("none"))); }; },
       "ls-no-runtime: the engine program was not found", false, false},
      {"empty program", [](fakeEngine&, ImportDeps& d) { d.Exe = [] { return Result<std::string>(""); }; },
       "ls-no-runtime: the engine program was not found", false, false},
      {"not running", [](fakeEngine& e, ImportDeps&) { e.running = false; }, "ls-not-running: the engine is not running",
       false, false},
      {"create fails",
       [](fakeEngine& e, ImportDeps&) {
         e.answer = [](const Context&, const ip::ExecSpec&) {
           return ip::ExecResult{"pulling\nError: invalid file magic\n", deck::Error("exit status 1")};
         };
       },
       "ls-import: the engine could not create the model: pulling\nError: invalid file magic", true, true},
      {"not listed after",
       [](fakeEngine& e, ImportDeps&) {
         e.answer = [](const Context&, const ip::ExecSpec&) { return ip::ExecResult{"success", std::nullopt}; };
       },
       "ls-import: the engine finished but does not list the model", true, true},
  };
  for (auto& c : cases) {
    testutil::TempDir tmp;
    auto store = NewStore(tmp.path() + "/localstack");
    fakeEngine eng;
    ImportDeps d = eng.deps();
    c.setup(eng, d);
    auto r = ApplyImportOpts(Context(), "ollama", src_, store.get(), row(3), d, {});
    EXPECT_EQ(textOf(r), c.want) << c.name;
    EXPECT_EQ(!eng.runs.empty(), c.ran) << c.name;
    EXPECT_EQ(Exists(modelfilePath(store->Dir(), "deck-tiny")), c.modelfile) << c.name;
    EXPECT_FALSE(store->WasCreated("deck-tiny")) << c.name;
  }
}

TEST_F(Import, DescriptionFolderCannotBeMade) {
  writeFile(tmp_.path() + "/blocked", "a file where the folder goes");
  auto store = NewStore(tmp_.path() + "/blocked/localstack");
  auto r = ApplyImportOpts(Context(), "ollama", src_, store.get(), row(3), eng_.deps(), {});
  EXPECT_EQ(textOf(r), "ls-import: cannot create the description folder");
  EXPECT_TRUE(eng_.runs.empty());
}

TEST_F(Import, FailedOrCancelledRunThatLeftTheModelIsRecorded) {
  // The engine made the model, then the run failed or was stopped.
  std::stop_source stop;
  eng_.answer = [&](const Context&, const ip::ExecSpec&) {
    eng_.listed = true;
    stop.request_stop();
    return ip::ExecResult{"killed", deck::Error("signal: killed")};
  };
  auto r = apply(eng_.deps(), {}, Context(stop.get_token()));
  EXPECT_EQ(textOf(r), "ls-cancelled: cancelled");
  EXPECT_TRUE(recorded()) << "a model this run made can be undone";

  testutil::TempDir tmp;
  auto other = NewStore(tmp.path() + "/localstack");
  fakeEngine quiet;
  quiet.answer = [](const Context&, const ip::ExecSpec&) { return ip::ExecResult{"boom", deck::Error("exit status 1")}; };
  auto failed = ApplyImportOpts(Context(), "ollama", src_, other.get(), row(3), quiet.deps(), {});
  EXPECT_EQ(textOf(failed), "ls-import: the engine could not create the model: boom");
  EXPECT_FALSE(other->WasCreated("deck-tiny")) << "nothing listed: nothing recorded";
}

TEST_F(Import, RecycleOnlyFromTheDownloadFolder) {
  const std::string dl = ParentDir(src_);
  auto p = apply(eng_.deps(), {true, dl});
  ASSERT_TRUE(p);
  EXPECT_EQ(eng_.trashed, std::vector<std::string>{src_});
  EXPECT_TRUE(p->Warnings.empty());

  // Elsewhere: imported, left in place, no warning.
  ASSERT_TRUE(UndoImport(Context(), "deck-tiny", store_.get(), eng_.deps()));
  eng_.trashed.clear();
  auto outside = apply(eng_.deps(), {true, tmp_.path() + "/downloads"});
  ASSERT_TRUE(outside);
  EXPECT_TRUE(eng_.trashed.empty());
  EXPECT_TRUE(outside->Warnings.empty());

  ASSERT_TRUE(UndoImport(Context(), "deck-tiny", store_.get(), eng_.deps()));
  eng_.trashErr = deck::Error("too-large: the file is over 2 GiB");
  auto refused = apply(eng_.deps(), {true, dl});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Warnings, std::vector<std::string>{"recycle-failed: too-large: the file is over 2 GiB"});
  EXPECT_TRUE(recorded());

  ASSERT_TRUE(UndoImport(Context(), "deck-tiny", store_.get(), eng_.deps()));
  auto no_bin = apply(eng_.deps(false), {true, dl});
  ASSERT_TRUE(no_bin);
  EXPECT_EQ(no_bin->Warnings,
            std::vector<std::string>{
                "recycle-unavailable: this system has no recycle bin step; the original file was left in place"});
}

TEST_F(Import, UndoRemovesOwnModelsOnly) {
  ASSERT_TRUE(apply(eng_.deps()));
  ASSERT_TRUE(store_->RecordVerified("deck-tiny", Time::FromUnix(1760000100)));
  ASSERT_TRUE(UndoImport(Context(), "deck-tiny", store_.get(), eng_.deps()));
  ASSERT_EQ(eng_.runs.size(), 2u);
  EXPECT_EQ(eng_.runs[1].Args, (std::vector<std::string>{"rm", "deck-tiny"}));
  EXPECT_EQ(eng_.runs[1].Timeout, std::chrono::seconds(60));
  EXPECT_FALSE(Exists(mf()));
  EXPECT_FALSE(recorded());
  EXPECT_FALSE(store_->IsVerified("deck-tiny"));

  // The engine has it, this program did not make it.
  eng_.listed = true;
  EXPECT_EQ(textOf(UndoImport(Context(), "deck-tiny", store_.get(), eng_.deps())),
            "ls-input: this model was not created by Deck, so Deck will not remove it");
  EXPECT_EQ(eng_.runs.size(), 2u);
  EXPECT_EQ(textOf(UndoImport(Context(), "Bad:tag", store_.get(), eng_.deps())), "ls-input: bad model tag");
}

TEST_F(Import, UndoFailures) {
  struct Case {
    std::string name;
    std::function<void(fakeEngine&, ImportDeps&)> setup;
    std::string want;
    bool cleared;
  } cases[] = {
      {"no runner", [](fakeEngine&, ImportDeps& d) { d.Exec = nullptr; }, "ls-no-runtime: the engine program was not found",
       false},
      {"not running", [](fakeEngine& e, ImportDeps&) { e.running = false; }, "ls-not-running: the engine is not running",
       false},
      {"rm fails, still listed",
       [](fakeEngine& e, ImportDeps&) {
         e.answer = [](const Context&, const ip::ExecSpec&) { return ip::ExecResult{"in use", deck::Error("exit status 1")}; };
       },
       "ls-import: the engine could not remove the model: in use", false},
      // Gone from the engine already (an earlier undo whose state write failed): clear the record.
      {"rm fails, no longer listed",
       [](fakeEngine& e, ImportDeps&) {
         e.listed = false;
         e.answer = [](const Context&, const ip::ExecSpec&) {
           return ip::ExecResult{"model not found", deck::Error("exit status 1")};
         };
       },
       "", true},
  };
  for (auto& c : cases) {
    testutil::TempDir tmp;
    auto store = NewStore(tmp.path() + "/localstack");
    ASSERT_TRUE(store->RecordCreated("deck-tiny", "ollama", Time::FromUnix(1)));
    writeFile(modelfilePath(store->Dir(), "deck-tiny"), "FROM /x\n");
    fakeEngine eng;
    eng.listed = true;
    ImportDeps d = eng.deps();
    c.setup(eng, d);
    EXPECT_EQ(textOf(UndoImport(Context(), "deck-tiny", store.get(), d)), c.want) << c.name;
    EXPECT_EQ(!store->WasCreated("deck-tiny"), c.cleared) << c.name;
    EXPECT_EQ(!Exists(modelfilePath(store->Dir(), "deck-tiny")), c.cleared) << c.name;
  }
}

TEST(ImportSlot, OneAtATime) {
  int cancelled = 0;
  importSlot::cancelRunning();  // nothing runs: nothing happens
  ASSERT_FALSE(importSlot::take([&] { ++cancelled; }));
  auto busy = importSlot::take([] {});
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->message(), "ls-busy: an import is already running");
  EXPECT_EQ(cancelled, 0) << "a refused second import does not stop the first";
  importSlot::cancelRunning();
  EXPECT_EQ(cancelled, 1);
  importSlot::release();
  EXPECT_FALSE(importSlot::take([] {}));
  importSlot::release();
}

TEST(StepEnv, PreambleDefaultLocationAndSource) {
  testutil::TempDir tmp;
  localStackEnv env;
  bool locked = false;
  env.Locked = [&] { return locked; };
  env.Models = [] { return std::vector<LocalModelSpec>{row(3)}; };
  std::vector<LocalRuntimeSpec> runtimes(1);
  runtimes[0].ID = "ollama";
  env.Runtimes = [&] { return runtimes; };
  std::string home = tmp.path() + "/home";
  env.Home = [&] { return Result<std::string>(home); };
  auto store = NewStore(tmp.path() + "/data/localstack");
  env.Store = [store] { return store; };

  auto c = localStackStep(env, "tiny");
  ASSERT_TRUE(c) << textOf(c);
  EXPECT_EQ(c->Runtime.ID, "ollama");
  EXPECT_EQ(textOf(localStackStep(env, "nope")), "ls-input: unknown model");
  EXPECT_EQ(textOf(localStackStep(env, " ")), "ls-input: no model is advised for this PC; choose one");
  locked = true;
  EXPECT_EQ(textOf(localStackStep(env, "tiny")), "ls-locked: this feature is not available in this app mode");
  locked = false;
  runtimes.clear();
  EXPECT_EQ(textOf(localStackStep(env, "tiny")), "ls-no-runtime: no engine is available");
  runtimes.resize(1);
  runtimes[0].ID = "ollama";

  const std::string def = home + "/Models/ollama/tiny.gguf";
  EXPECT_EQ(weightsFile(env, *c).value_or(""), def);
  // Nothing usable anywhere: the default location, so the preview says why.
  EXPECT_EQ(importSource(env, *c, "").value_or(""), def);
  EXPECT_EQ(importSource(env, *c, "/given/x.gguf").value_or(""), "/given/x.gguf");
  const std::string picked = tmp.path() + "/elsewhere/tiny.gguf";
  writeFile(picked, "abc");
  ASSERT_TRUE(store->RecordWeightsSource("tiny", picked));
  EXPECT_EQ(importSource(env, *c, "").value_or(""), picked);
  writeFile(def, "abc");
  EXPECT_EQ(importSource(env, *c, "").value_or(""), def) << "the default location comes first";

  home = "";
  EXPECT_EQ(textOf(weightsFile(env, *c)), "ls-file: cannot find the user folder");
}

}  // namespace
}  // namespace deck::localstack

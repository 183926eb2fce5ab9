#include "recallo/sidecar/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "secretbox/secretbox.h"

namespace deck::recallo::sidecar {
namespace {

void WriteText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

class SidecarFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    env_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest(EnvFromMap({
        {"HOME", tmp_.path() + "/home"},
        {"XDG_DATA_HOME", tmp_.path() + "/home/.local/share"},
    })));
    dir_ = tmp_.path() + "/memory";
  }
  std::string State() const { return dir_ + "/sidecar.json"; }

  testutil::TempDir tmp_{"sidecar-files"};
  std::unique_ptr<EnvLookupRestore> env_;
  std::string dir_;
};

TEST(ReadPort, Golden) {
  testutil::TempDir tmp("sidecar-port");
  const std::string path = tmp.path() + "/port";
  struct Case {
    std::string text;
    int want;
  } cases[] = {
      {"  4312\r\n", 4312}, {"43 12", 4312}, {"65535", 65535}, {"65536", 0},      {"-4312", 0},
      {"4312\t", 0},        {"0", 0},        {"", 0},          {" \r\n \n", 0},   {"\n\n80\n", 80},
      {"4312x", 0},         {"+80", 0},      {"\xd9\xa1", 0},  {"999999999999", 0},
  };
  for (const auto& c : cases) {
    WriteText(path, c.text);
    EXPECT_EQ(ReadPort(path), c.want) << Quote(c.text);
  }
  EXPECT_EQ(ReadPort(tmp.path() + "/missing"), 0);
}

TEST(NewPaths, NamesEveryFileOfTheFolder) {
  Paths p = NewPaths("/d/memory/");
  EXPECT_EQ(p.Dir, "/d/memory");
  EXPECT_EQ(p.Config, "/d/memory/recallo.toml");
  EXPECT_EQ(p.PortFile, "/d/memory/port");
  EXPECT_EQ(p.StateFile, "/d/memory/sidecar.json");
  EXPECT_EQ(p.LogsDir, "/d/memory/logs");
  EXPECT_EQ(p.LogFile, "/d/memory/logs/recallo.log");
  EXPECT_EQ(p.DBPath, "/d/memory/memories.db");
  EXPECT_EQ(p.HistoryDB, "/d/memory/history.db");
}

TEST(DefaultDir, FollowsTheLocalDataRule) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string dir, bin;
  } cases[] = {
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "/x"}, {"LOCALAPPDATA", "/l"}}, "/l/kavra-deck/memory",
       "/l/kavra-deck/recallo/bin"},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "/x"}}, "/x/kavra-deck/memory", "/x/kavra-deck/recallo/bin"},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", ""}}, "/h/.local/share/kavra-deck/memory",
       "/h/.local/share/kavra-deck/recallo/bin"},
  };
  for (const auto& c : cases) {
    auto restore = SetEnvLookupForTest(EnvFromMap(c.env));
    EXPECT_EQ(DefaultDir().value_or("?"), c.dir);
    EXPECT_EQ(DefaultBinRoot().value_or("?"), c.bin);
  }
}

TEST_F(SidecarFiles, RotateCreatesAPrivateRecordAndEachRotationANewKey) {
  auto k1 = RotateAPIKey(State());
  ASSERT_TRUE(k1) << k1.error().message();
  EXPECT_EQ(k1->size(), 64u);
  EXPECT_EQ(ToLowerASCII(*k1), *k1);
  auto text = ReadFile(State());
  ASSERT_TRUE(text);
  EXPECT_TRUE(HasPrefix(*text, "{\n  \"version\": 1,\n  \"sealed_api_key\": \"sbx1:")) << *text;
  EXPECT_EQ(text->find("user_id"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(State().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  FileState kept = *LoadState(State());
  kept.user_id = "u-1";
  kept.llm_app_id = "app";
  kept.pid = 42;
  ASSERT_TRUE(SaveState(State(), kept));
  auto k2 = RotateAPIKey(State());
  ASSERT_TRUE(k2);
  EXPECT_NE(*k1, *k2);
  auto after = LoadState(State());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->user_id, "u-1");
  EXPECT_EQ(after->llm_app_id, "app");
  EXPECT_EQ(after->pid, 42);
  EXPECT_EQ(secretbox::Open(after->sealed_api_key).value_or(""), *k2);
}

TEST_F(SidecarFiles, ACorruptStateIsReportedAndReplacedByTheNextRotation) {
  ASSERT_TRUE(MkdirAll(dir_));
  WriteText(State(), "{\"user_id\": 7}");
  auto bad = LoadState(State());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(HasPrefix(bad.error().message(), "sidecar state " + State() + " is corrupt: "));
  WriteText(State(), "{\"user_id\": \"u\", \"pid\": 3");
  ASSERT_TRUE(RotateAPIKey(State()));
  auto fresh = LoadState(State());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->user_id, "");
  EXPECT_EQ(fresh->pid, 0);
}

TEST_F(SidecarFiles, LoadEndpointPartialEndpoints) {
  auto sealed = secretbox::Seal("the-key");
  ASSERT_TRUE(sealed);
  struct Case {
    const char* name;
    std::optional<std::string> state;  // nullopt: no file
    std::optional<std::string> port;
    std::string err;                   // "" for success
    Endpoint want;                     // the endpoint, or the partial one
  } cases[] = {
      {"missing state", std::nullopt, "4312", "no such file", {}},
      {"corrupt state", "{", "4312", "is corrupt", {}},
      {"bad user id", R"({"user_id":"a b"})", "4312", "sidecar state has an invalid user id \"a b\"", {}},
      {"129-character user id", "{\"user_id\":\"" + std::string(129, 'u') + "\"}", "4312", "invalid user id", {}},
      {"no key yet, a port file present", R"({"user_id":"me@x"})", "4312", "sidecar state has no api key yet",
       {"", "", "me@x"}},
      {"a key that does not open", R"({"sealed_api_key":"sbx1:AAAA"})", "4312", "open sealed api key: ",
       {"", "", "local"}},
      {"no port file", "{\"sealed_api_key\":\"" + *sealed + "\"}", std::nullopt,
       "memory sidecar port file is missing or invalid", {"", "the-key", "local"}},
      {"an invalid port", "{\"sealed_api_key\":\"" + *sealed + "\",\"user_id\":\"u:1\"}", "70000",
       "memory sidecar port file is missing or invalid", {"", "the-key", "u:1"}},
      {"complete", "{\"sealed_api_key\":\"" + *sealed + "\"}", " 4312\n", "",
       {"http://127.0.0.1:4312", "the-key", "local"}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(MkdirAll(dir_));
    if (c.state) WriteText(State(), *c.state);
    if (c.port) WriteText(dir_ + "/port", *c.port);
    Endpoint partial{"sentinel", "sentinel", "sentinel"};
    auto ep = LoadEndpoint(dir_, &partial);
    if (c.err.empty()) {
      ASSERT_TRUE(ep) << c.name << ": " << ep.error().message();
      EXPECT_EQ(ep->BaseURL, c.want.BaseURL) << c.name;
      EXPECT_EQ(ep->APIKey, c.want.APIKey) << c.name;
      EXPECT_EQ(ep->UserID, c.want.UserID) << c.name;
      continue;
    }
    ASSERT_FALSE(ep) << c.name;
    EXPECT_TRUE(Contains(ep.error().message(), c.err)) << c.name << ": " << ep.error().message();
    EXPECT_EQ(partial.BaseURL, "") << c.name;
    EXPECT_EQ(partial.APIKey, c.want.APIKey) << c.name;
    EXPECT_EQ(partial.UserID, c.want.UserID) << c.name;
  }
  std::filesystem::remove_all(dir_);
  auto missing = LoadEndpoint(dir_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotExist()));
  ASSERT_TRUE(MkdirAll(dir_));
  WriteText(State(), "{\"sealed_api_key\":\"" + *sealed + "\"}");
  WriteText(dir_ + "/port", "x");
  EXPECT_TRUE(LoadEndpoint(dir_).error().Is(ErrPortFile()));
}

TEST(ValidUserID, Cases) {
  EXPECT_TRUE(ValidUserID("local"));
  EXPECT_TRUE(ValidUserID("a.b_c:d@e-f09"));
  EXPECT_TRUE(ValidUserID(std::string(128, 'x')));
  EXPECT_FALSE(ValidUserID(std::string(129, 'x')));
  EXPECT_FALSE(ValidUserID(""));
  EXPECT_FALSE(ValidUserID("a b"));
  EXPECT_FALSE(ValidUserID("a/b"));
  EXPECT_FALSE(ValidUserID("caf\xc3\xa9"));
}

TEST(Locate, TriedListAndOrder) {
  testutil::TempDir tmp("sidecar-locate");
  const std::string d = tmp.path();
  ASSERT_TRUE(MkdirAll(d + "/self"));
  ASSERT_TRUE(MkdirAll(d + "/a-folder"));
  WriteText(d + "/env-bin", "#!");
  WriteText(d + "/managed-bin", "#!");
  WriteText(d + "/on-path", "#!");
  ASSERT_EQ(::symlink((d + "/managed-bin").c_str(), (d + "/link").c_str()), 0);

  auto opts = [&](std::optional<std::string> env, std::string managed, bool self, bool beside, bool path) {
    if (beside) WriteText(d + "/self/recallo-server", "#!");
    else std::filesystem::remove(d + "/self/recallo-server");
    LocateOptions o;
    o.Env = [env](std::string_view name) -> std::optional<std::string> {
      return name == "KAVRA_RECALLO_BIN" ? env : std::nullopt;
    };
    o.SelfPath = [self, d]() -> Result<std::string> {
      if (!self) return Fail("no self");
      return d + "/self/kavra-deck";
    };
    o.SearchPath = [path, d](std::string_view name) -> Result<std::string> {
      EXPECT_EQ(name, "recallo-server");
      if (!path) return Fail("not found");
      return d + "/on-path";
    };
    o.Managed = std::move(managed);
    return o;
  };

  EXPECT_EQ(Locate(opts(" " + d + "/env-bin\n", d + "/managed-bin", true, true, true)).value_or(""), d + "/env-bin");
  EXPECT_EQ(Locate(opts(std::nullopt, d + "/link", true, true, true)).value_or(""), d + "/link");
  EXPECT_EQ(Locate(opts(std::nullopt, "", true, true, true)).value_or(""), d + "/self/recallo-server");
  EXPECT_EQ(Locate(opts(std::nullopt, "", false, false, true)).value_or(""), d + "/on-path");

  auto none = Locate(opts(d + "/a-folder", d + "/missing", true, false, false));
  ASSERT_FALSE(none);
  const auto* le = none.error().As<LocateError>();
  ASSERT_NE(le, nullptr);
  const std::vector<std::string> want = {"KAVRA_RECALLO_BIN=" + d + "/a-folder", d + "/missing",
                                         d + "/self/recallo-server", "PATH"};
  EXPECT_EQ(le->Tried, want);
  EXPECT_TRUE(none.error().Is(ErrBinaryNotFound()));
  EXPECT_EQ(none.error().message(), "recallo-server binary not found (looked in: KAVRA_RECALLO_BIN=" + d +
                                        "/a-folder; " + d + "/missing; " + d + "/self/recallo-server; PATH)");

  auto bare = Locate(opts(std::string("  "), "", false, false, false));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().As<LocateError>()->Tried, std::vector<std::string>{"PATH"});
}

TEST(IsFile, OnlyRegularFilesFollowingLinks) {
  testutil::TempDir tmp("sidecar-isfile");
  WriteText(tmp.path() + "/f", "x");
  ASSERT_EQ(::symlink((tmp.path() + "/f").c_str(), (tmp.path() + "/l").c_str()), 0);
  ASSERT_EQ(::symlink((tmp.path() + "/gone").c_str(), (tmp.path() + "/dangling").c_str()), 0);
  EXPECT_TRUE(isFile(tmp.path() + "/f"));
  EXPECT_TRUE(isFile(tmp.path() + "/l"));
  EXPECT_FALSE(isFile(tmp.path()));
  EXPECT_FALSE(isFile(tmp.path() + "/dangling"));
  EXPECT_FALSE(isFile("/dev/null"));
}

}  // namespace
}  // namespace deck::recallo::sidecar

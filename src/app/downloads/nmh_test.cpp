#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <fstream>

#include "app/downloads/nmh.h"
#include "app/downloads/register.h"
#include "appconfig/settings.h"

#include <nlohmann/json.hpp>

namespace deck::app {
namespace {

namespace fs = std::filesystem;

class DownloadsNmh : public ::testing::Test {
 protected:
  void SetUp() override { writeSettings(""); }
  void TearDown() override {
    writeSettings("");
    dlNmhProvider() = defaultDlNmhService;
  }
  void writeSettings(const std::string& mode) {
    auto path = appconfig::SettingsPath();
    ASSERT_TRUE(path.has_value());
    fs::create_directories(fs::path(*path).parent_path());
    std::ofstream(*path) << (mode.empty() ? std::string("{}") : "{\"appMode\":\"" + mode + "\"}");
  }
};

TEST_F(DownloadsNmh, StatusThroughTheProviderLockedForEndUsers) {
  int calls = 0;
  dlNmhProvider() = [&calls]() -> Result<std::shared_ptr<dlnmh::Service>> {
    ++calls;
    dlnmh::Deps d;
    d.Goos = "plan9";
    d.Account = "Zoë";
    return std::shared_ptr<dlnmh::Service>(dlnmh::NewService(d));
  };
  auto st = DlNmhStatus();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->BlockCode, "unsupported");
  EXPECT_EQ(st->Pipe, "\\\\.\\pipe\\kavra-deck-dl-zo_c3_ab");

  writeSettings("enduser");
  auto locked = DlNmhStatus();
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().message(), "dl-locked: 下载中心在该模式下不可用");
  EXPECT_EQ(calls, 1);  // refused before the service is asked for

  writeSettings("");
  dlNmhProvider() = []() -> Result<std::shared_ptr<dlnmh::Service>> { return Fail(Error("engine folders unknown")); };
  EXPECT_EQ(DlNmhStatus().error().message(), "engine folders unknown");
}

TEST_F(DownloadsNmh, TheDefaultServiceIsBuiltOnce) {
  auto a = defaultDlNmhService();
  auto b = defaultDlNmhService();
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->get(), b->get());
  auto st = (*a)->Status();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(st->Supported);
  EXPECT_EQ(st->Targets.size(), 4u);
}

std::string readBack(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  return out;
}

TEST_F(DownloadsNmh, TheRestoreModeSaysWhatItDidWithItsExitCode) {
  struct Case {
    const char* name;
    std::function<Result<std::shared_ptr<dlnmh::Service>>()> provider;
    int code;
    std::string out, err;
  };
  auto unsupported = []() -> Result<std::shared_ptr<dlnmh::Service>> {
    dlnmh::Deps d;
    d.Goos = "plan9";
    return std::shared_ptr<dlnmh::Service>(dlnmh::NewService(d));
  };
  auto noRegistry = []() -> Result<std::shared_ptr<dlnmh::Service>> {
    dlnmh::Deps d;
    d.Goos = "linux";
    return std::shared_ptr<dlnmh::Service>(dlnmh::NewService(d));
  };
  const Case cases[] = {
      {"unsupported", unsupported, 0, "[kavra-dl-nmh-restore] 此系统没有需要还原的内容。\n", ""},
      {"init", []() -> Result<std::shared_ptr<dlnmh::Service>> { return Fail(Error("no data folder")); }, 2, "",
       "[kavra-dl-nmh-restore] init: no data folder\n"},
      {"restore error", noRegistry, 2, "", "[kavra-dl-nmh-restore] dlnmh: no registry configured\n"},
      {"panic", []() -> Result<std::shared_ptr<dlnmh::Service>> { throw std::runtime_error("boom"); }, 2, "",
       "[kavra-dl-nmh-restore] panic: boom\n"},
  };
  for (const auto& c : cases) {
    dlNmhProvider() = c.provider;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    EXPECT_EQ(runDlNmhRestoreCLI(out, err), c.code) << c.name;
    EXPECT_EQ(readBack(out), c.out) << c.name;
    EXPECT_EQ(readBack(err), c.err) << c.name;
    std::fclose(out);
    std::fclose(err);
  }
  // The end-user mode locks the page's methods, never the restore mode.
  writeSettings("enduser");
  dlNmhProvider() = unsupported;
  EXPECT_EQ(DlNmhPlan().error().message(), "dl-locked: 下载中心在该模式下不可用");
  EXPECT_EQ(DlNmhApply("x").error().message(), "dl-locked: 下载中心在该模式下不可用");
  EXPECT_EQ(DlNmhRestore().error().message(), "dl-locked: 下载中心在该模式下不可用");
  std::FILE* out = std::tmpfile();
  EXPECT_EQ(runDlNmhRestoreCLI(out, stderr), 0);
  std::fclose(out);
}

TEST(NmhAuditDetail, WhatTheJournalKeeps) {
  EXPECT_EQ(nmhAuditDetail(nullptr), nlohmann::ordered_json::object());
  dlnmh::Outcome o;
  o.Code = "restore-partial";
  o.State = "broken";
  o.Changed = {"Chrome"};
  o.Skipped = {"com.ravozizu.nmh.json"};
  EXPECT_EQ(nmhAuditDetail(&o).dump(),
            R"({"code":"restore-partial","state":"broken","changed":true,"changedTargets":["Chrome"],)"
            R"("skipped":["com.ravozizu.nmh.json"]})");
  o.Changed.clear();
  EXPECT_FALSE(nmhAuditDetail(&o)["changed"].get<bool>());
}

}  // namespace
}  // namespace deck::app

#include "app/memory/memory_cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/strings.h"
#include "datadir/datadir.h"
#include "atomicfile/atomicfile.h"
#include "recallo/ctxhook/cache.h"
#include "recallo/proposals/proposals.h"

namespace deck::app::memory {
namespace {

// A stream holding content, rewound; the test closes it.
std::FILE* Stream(std::string_view content = {}) {
  std::FILE* f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  std::fwrite(content.data(), 1, content.size(), f);
  std::fflush(f);
  std::rewind(f);
  return f;
}

std::string ReadStream(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

void WriteSettings(std::string_view text) {
  const std::string dir = datadir::AppDataBaseDir();
  ASSERT_TRUE(MkdirAll(dir));
  std::ofstream(dir + "/app-settings.json", std::ios::binary) << text;
}

TEST(MemoryCLISettings, ModeAndLanguage) {
  WriteSettings(R"({"appMode":"enduser","language":"en"})");
  MemoryCLISettings s = memoryCLISettings();
  EXPECT_TRUE(s.endUser);
  EXPECT_EQ(s.language, "en");
  WriteSettings(R"({"appMode":"personal","language":"zh"})");
  s = memoryCLISettings();
  EXPECT_FALSE(s.endUser);
  EXPECT_EQ(s.language, "zh");
  // A settings path that cannot be read is the personal mode with no language.
  const std::string path = datadir::AppDataBaseDir() + "/app-settings.json";
  std::filesystem::remove(path);
  std::filesystem::create_directories(path);
  s = memoryCLISettings();
  EXPECT_FALSE(s.endUser);
  EXPECT_EQ(s.language, "");
  std::filesystem::remove_all(path);
}

TEST(RunMemoryMCPCLI, TheEndUserModeReadsAndWritesNothing) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
  std::FILE *in = Stream(ping), *out = Stream(), *err = Stream();
  MemoryMCPOptions o;
  o.settings = [] { return MemoryCLISettings{true, "en"}; };
  EXPECT_EQ(runMemoryMCPCLI(::fileno(in), ::fileno(out), err, o), 0);
  EXPECT_EQ(::lseek(::fileno(in), 0, SEEK_CUR), 0) << "the input was read";
  EXPECT_EQ(ReadStream(out), "");
  EXPECT_EQ(ReadStream(err), "");
  for (std::FILE* f : {in, out, err}) std::fclose(f);
}

TEST(RunMemoryMCPCLI, WithoutADataFolderCallsFailAndProposalsStillQueue) {
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"memory_view"}})" "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"memory_remember","arguments":{"text":" tabs, not spaces "}}})" "\n";
  std::FILE *in = Stream(input), *out = Stream(), *err = Stream();
  MemoryMCPOptions o;
  o.settings = [] { return MemoryCLISettings{}; };
  o.dataDir = []() -> Result<std::string> { return std::string(); };
  EXPECT_EQ(runMemoryMCPCLI(::fileno(in), ::fileno(out), err, o), 0);
  const std::string got = ReadStream(out);
  EXPECT_TRUE(Contains(got, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"记忆服务未运行)")) << got;
  EXPECT_TRUE(Contains(got, R"("isError":true})")) << got;
  EXPECT_TRUE(Contains(got, R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"已提交)")) << got;
  EXPECT_EQ(ReadStream(err),
            "[kavra-memory-mcp] sidecar endpoint unavailable: memory data directory unavailable\n");
  auto queued = recallo::proposals::NewStore(datadir::AppDataBaseDir() + "/memory-pending").List();
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->size(), 1u);
  EXPECT_EQ((*queued)[0].Text, "tabs, not spaces");
  for (std::FILE* f : {in, out, err}) std::fclose(f);
}

const char kSessionStart[] = R"({"session_id":"S1","cwd":"/srv/none","hook_event_name":"SessionStart"})";

// A data folder whose server is stopped but whose cache holds the global text of user "local".
std::string CachedFolder(const std::string& name) {
  const std::string dir = datadir::AppDataBaseDir() + "/" + name;
  EXPECT_TRUE(MkdirAll(dir));
  std::ofstream(dir + "/sidecar.json") << R"({"version":1,"user_id":"local"})";
  recallo::ctxhook::Cache cache(dir + "/context-cache");
  EXPECT_TRUE(cache.Put(recallo::ctxhook::Entry{std::nullopt, "local", "", "remembered", "", ""}));
  EXPECT_TRUE(cache.Put(recallo::ctxhook::Entry{std::string("/srv/none"), "local", "", "remembered", "", ""}));
  return dir;
}

std::string RunContext(const std::string& dir, MemoryCLISettings settings, std::FILE** in_out = nullptr) {
  std::FILE *in = Stream(kSessionStart), *out = Stream();
  MemoryContextOptions o;
  o.settings = [settings] { return settings; };
  o.dataDir = [dir]() -> Result<std::string> { return dir; };
  EXPECT_EQ(runMemoryContextCLI(::fileno(in), ::fileno(out), o), 0);
  std::string got = ReadStream(out);
  std::fclose(out);
  if (in_out) {
    *in_out = in;
  } else {
    std::fclose(in);
  }
  return got;
}

TEST(RunMemoryContextCLI, TheCachedTextWhileTheServerIsStopped) {
  const std::string dir = CachedFolder("ctx-served");
  EXPECT_EQ(RunContext(dir, {}),
            R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"remembered"}})" "\n");
  EXPECT_EQ(RunContext("", {}), "") << "no data folder";
}

TEST(RunMemoryContextCLI, TheEndUserModeDoesNotReadTheInput) {
  const std::string dir = CachedFolder("ctx-enduser");
  std::FILE* in = nullptr;
  EXPECT_EQ(RunContext(dir, MemoryCLISettings{true, ""}, &in), "");
  EXPECT_EQ(::lseek(::fileno(in), 0, SEEK_CUR), 0) << "the input was read";
  std::fclose(in);
}

TEST(RunMemoryContextCLI, OwnAndUnknowableSessionsGetNothing) {
  const std::string own = CachedFolder("ctx-own");
  std::ofstream(own + "/self-sessions.json") << R"({"sessions":{"s1":1700000000}})";
  EXPECT_EQ(RunContext(own, {}), "") << "listed in another letter case";
  const std::string damaged = CachedFolder("ctx-damaged");
  std::ofstream(damaged + "/self-sessions.json") << R"({"sessions":)";
  EXPECT_EQ(RunContext(damaged, {}), "");
  EXPECT_FALSE(atomicfile::CorruptBackups(damaged + "/self-sessions.json")->empty());
}

}  // namespace
}  // namespace deck::app::memory

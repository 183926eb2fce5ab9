// The masking of engine log lines as a golden table, and the log view and the
// export over real files in a temporary engine folder.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "base/files.h"
#include "base/testutil.h"
#include "dlengine/embed/embedded.h"
#include "dlengine/errors.h"
#include "dlengine/logs.h"
#include "dlengine/manager.h"
#include "dlengine/state.h"
#include "secretbox/secretbox.h"

namespace deck::dlengine {
namespace {

const std::string kEll = "\xE2\x80\xA6";

TEST(RedactLogLineTest, GoldenTable) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"plain text stays", "daemon 4121 connected", "daemon 4121 connected"},
      {"an authorization header keeps its name and separator", "> Authorization: Bearer abc.def-ghi and more",
       "> Authorization: ***"},
      {"a cookie header with =", "cookie=sid=12345; other=1", "cookie=***"},
      {"set-cookie and x-api-key in any case", "SET-COOKIE :  a=b\nX-Api-Key=k1\r\nnext",
       "SET-COOKIE :  ***\nX-Api-Key=***\r\nnext"},
      {"a proxy-authorization header", "Proxy-Authorization: Basic dXNlcjpwYXNz", "Proxy-Authorization: ***"},
      {"secret JSON members keep name and quotes", R"({"token": "abc123", "api_key":"k", "name":"x"})",
       R"({"token": "***", "api_key":"***", "name":"x"})"},
      {"JSON members of every secret name", R"({"accessKey":"a","access_key":"b","Secret":"c","passwd":"d","signature":"e"})",
       R"({"accessKey":"***","access_key":"***","Secret":"***","passwd":"***","signature":"***"})"},
      {"a magnet link", "adding magnet:?xt=urn:btih:abcdef&dn=file now", "adding magnet:?" + kEll + " now"},
      {"a web link with user, password, path, query and a trailing ).",
       "see (https://bob:secret@example.com:8443/a/b.iso?token=x&y=2).",
       "see (https://example.com:8443/a/b.iso?" + kEll + ")."},
      {"a link without a query keeps its path", "GET http://127.0.0.1:9/files/x.bin done",
       "GET http://127.0.0.1:9/files/x.bin done"},
      {"a fragment counts as a query", "http://h/p#frag", "http://h/p?" + kEll},
      {"a bare trailing question mark", "http://h/p? end", "http://h/p?" + kEll + " end"},
      {"the scheme is lower-cased, the host kept", "HTTPS://Example.COM/Path", "https://Example.COM/Path"},
      {"websocket and file-transfer links", "ws://127.0.0.1:5/rpc?k=1 sftp://u@host/dir ftps://h/f;",
       "ws://127.0.0.1:5/rpc?" + kEll + " sftp://host/dir ftps://h/f;"},
      {"a path that needs escaping is escaped", "http://h/a{b}/c", "http://h/a%7Bb%7D/c"},
      {"a link that does not parse loses user and query",
       "http://user:pw@h:port/x?q=1", "http://h:port/x?" + kEll},
      {"a link without a host", "http:///x?y=1", "http:///x?" + kEll},
      {"a bearer credential", "using bearer abcdef123456 now", "using bearer *** now"},
      {"a short bearer word stays", "Bearer abc", "Bearer abc"},
      {"a basic credential", "basic dXNlcjpwYXNzd29yZA==", "basic ***"},
      {"name=value pairs keep what follows the &", "args api_key=abc123&mode=fast sid=99",
       "args api_key=***&mode=fast sid=***"},
      {"inside a link the query is already gone", "fetch https://h/p?api_key=abc&x=1", "fetch https://h/p?" + kEll},
      {"password and signature pairs", "password=hunter2 sig=ff00 auth=z session=s",
       "password=*** sig=*** auth=*** session=***"},
      {"a Windows user folder on any drive", R"(saved to D:\Users\Alice\Downloads\f.iso)",
       R"(saved to D:\Users\<user>\Downloads\f.iso)"},
      {"a Windows user folder with forward slashes", "c:/users/bob/x", "c:/users/<user>/x"},
      {"a home folder", "open /home/carol/Downloads/a.iso", "open /home/<user>/Downloads/a.iso"},
      {"a macOS user folder", "/Users/dave/file", "/Users/<user>/file"},
      {"a home folder inside a link", "http://h/home/erin/x", "http://h/home/<user>/x"},
      {"several links on one line", "a http://h/1?x b http://h/2 c magnet:?xt=1",
       "a http://h/1?" + kEll + " b http://h/2 c magnet:?" + kEll},
      {"invalid UTF-8 is carried through", "bad \xff\xfe token=abc \xc3", "bad \xff\xfe token=*** \xc3"},
      {"a link ends at a quote", R"(url="https://h/p?q=1" next)", R"(url="https://h/p?)" + kEll + R"(" next)"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactLogLine(c.in), c.want) << c.name;
}

TEST(RedactLogLineTest, SecretsAndHomeFolder) {
  const std::vector<std::string> secrets = {"AbCdEf123456", "tok"};
  EXPECT_EQ(redactWith("key AbCdEf123456 and tok here", secrets, "/tmp/h0me"), "key *** and tok here");
  EXPECT_EQ(redactWith("saved in /tmp/h0me/Downloads", secrets, "/tmp/h0me"), "saved in ~/Downloads");
  EXPECT_EQ(redactWith("saved in /TMP/H0ME/x", secrets, "/tmp/h0me"), "saved in /TMP/H0ME/x");
  EXPECT_EQ(redactWith("short /ab/c", secrets, "/ab"), "short /ab/c");
  // Errors mask every secret, short ones too, and then the patterns.
  EXPECT_EQ(sanitizeErr(deck::Error("tok refused at http://h/x?k=tok"), {"tok"}).message(),
            "*** refused at http://h/x?" + kEll);
}

void writeFile(const std::string& path, const std::string& data) {
  ASSERT_TRUE(MkdirAll(ParentDir(path), 0755).has_value());
  std::ofstream(path, std::ios::binary) << data;
}

void setMtime(const std::string& path, int64_t sec) {
  struct timeval tv[2] = {{static_cast<time_t>(sec), 0}, {static_cast<time_t>(sec), 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

TEST(LogTailTest, TailBytesAndSplitLines) {
  testutil::TempDir dir("dl-logview");
  const std::string p = JoinPath(dir.path(), "a.log");
  writeFile(p, "first line\nsecond\r\r\nthird");
  EXPECT_EQ(tailBytes(p, 100).value(), "first line\nsecond\r\r\nthird");
  // Starting inside the first line drops it.
  EXPECT_EQ(tailBytes(p, 20).value(), "second\r\r\nthird");
  writeFile(p, "no line feed at all");
  EXPECT_EQ(tailBytes(p, 5).value(), "t all");
  EXPECT_FALSE(tailBytes(JoinPath(dir.path(), "missing.log"), 10).has_value());

  EXPECT_TRUE(splitLines("").empty());
  EXPECT_EQ(splitLines("a\nb\r\n\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(splitLines("a\n"), (std::vector<std::string>{"a"}));
  auto cut = splitLines(std::string(kLogLineMax + 10, 'x') + "\nend");
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].size(), kLogLineMax);
}

TEST(LogTailTest, ListLogFilesMatchesNamesAndSortsNewestFirst) {
  testutil::TempDir dir("dl-logview");
  const std::string a = JoinPath(dir.path(), "a"), b = JoinPath(dir.path(), "b");
  writeFile(JoinPath(a, "2024-05-01.log"), "x");
  writeFile(JoinPath(a, "agent.log.2"), "xx");
  writeFile(JoinPath(a, "daemon.3.log"), "x");
  writeFile(JoinPath(a, "notes.txt"), "x");
  writeFile(JoinPath(a, "agent.LOG"), "x");
  writeFile(JoinPath(b, "old.log"), "x");
  ASSERT_TRUE(MkdirAll(JoinPath(a, "folder.log"), 0755).has_value());
  ASSERT_EQ(::symlink(JoinPath(b, "old.log").c_str(), JoinPath(a, "link.log").c_str()), 0);
  setMtime(JoinPath(a, "2024-05-01.log"), 1000);
  setMtime(JoinPath(a, "agent.log.2"), 3000);
  setMtime(JoinPath(a, "daemon.3.log"), 2000);
  setMtime(JoinPath(a, "agent.LOG"), 2000);
  setMtime(JoinPath(b, "old.log"), 500);

  auto files = listLogFiles({{"deck", a}, {"agent", b}, {"daemon", JoinPath(dir.path(), "missing")}});
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.group + "/" + f.name);
  // Equal times keep the listing order (names sorted within a folder).
  EXPECT_EQ(names, (std::vector<std::string>{"deck/agent.log.2", "deck/agent.LOG", "deck/daemon.3.log",
                                             "deck/2024-05-01.log", "agent/old.log"}));
  EXPECT_EQ(files[0].size, 2);
  EXPECT_EQ(files[0].mod, int64_t{3000} * 1'000'000'000);
  EXPECT_EQ(files[0].path, JoinPath(a, "agent.log.2"));
}

class LogExportTest : public ::testing::Test {
 protected:
  LogExportTest()
      : dir_("dl-logview"),
        home_("HOME", dir_.path()),
        paths_(NewPaths(JoinPath(dir_.path(), "roaming"), JoinPath(dir_.path(), "local"))) {}

  // A manager whose stored access key is key.
  std::unique_ptr<Manager> make(const std::string& key) {
    if (!key.empty()) {
      diskState st;
      st.SealedAccessKey = secretbox::Seal(key).value();
      EXPECT_TRUE(saveDiskState(paths_.StateFile, st).has_value());
    }
    return Manager::NewManager(embeddedBundle(), {}, paths_);
  }
  std::string logs(const std::string& name) { return JoinPath(paths_.LogsDir, name); }

  // Entry name -> content of a zip file.
  static std::map<std::string, std::string> readZip(const std::string& path) {
    std::map<std::string, std::string> out;
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 4096), ARCHIVE_OK) << archive_error_string(a);
    archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      std::string data;
      char buf[4096];
      for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(n));
      EXPECT_FALSE(archive_entry_mtime_is_set(e) && archive_entry_mtime(e) > 315532800 + 86400)
          << archive_entry_pathname(e) << " carries a time stamp";
      out[archive_entry_pathname(e)] = data;
    }
    archive_read_free(a);
    return out;
  }

  testutil::TempDir dir_;
  testutil::ScopedEnv home_;
  Paths paths_;
};

const std::string kKey = "Zx9Qw8Er7Ty6Ui5Op4As3Df2Gh1Jk0LzXcVbNm12";

TEST_F(LogExportTest, TailReadsTheAgentLogAndItsCopiesOldestFirst) {
  auto m = make(kKey);
  writeFile(logs("agent.log.2"), "c1\nc2\n");
  writeFile(logs("agent.log.1"), "b1\nb2 key " + kKey + "\n");
  writeFile(logs("agent.log"), "a1\na2 " + dir_.path() + "/x\n");
  writeFile(logs("manager.log"), "m1\n");
  EXPECT_EQ(m->EngineLogTail(3), (std::vector<std::string>{"b2 key ***", "a1", "a2 ~/x"}));
  EXPECT_EQ(m->EngineLogTail(10), (std::vector<std::string>{"c1", "c2", "b1", "b2 key ***", "a1", "a2 ~/x"}));
  // n = 0 gives at most one line.
  EXPECT_EQ(m->EngineLogTail(0), (std::vector<std::string>{"a2 ~/x"}));
}

TEST_F(LogExportTest, TailIsBoundedAndFallsBackToTheManagerLog) {
  auto m = make("");
  EXPECT_TRUE(m->EngineLogTail(10).empty());
  writeFile(logs("manager.log"), "state idle -> extracting\nstate extracting -> starting\n");
  EXPECT_EQ(m->EngineLogTail(10), (std::vector<std::string>{"state idle -> extracting", "state extracting -> starting"}));
  std::string many;
  for (int i = 0; i < 800; ++i) many += "line " + std::to_string(i) + "\n";
  writeFile(logs("agent.log"), many);
  auto tail = m->EngineLogTail(10000);
  ASSERT_EQ(tail.size(), 500u);
  EXPECT_EQ(tail.front(), "line 300");
  EXPECT_EQ(tail.back(), "line 799");
}

TEST_F(LogExportTest, ExportWritesMaskedEntriesAndStatus) {
  auto m = make(kKey);
  writeFile(logs("agent.log"), "agent GET https://h/f.iso?token=abc key=" + kKey + "\n");
  writeFile(logs("manager.log"), "state idle -> stopped\n");
  writeFile(JoinPath(paths_.AgentDataDir, "logs/2024-05-01.log"), "agent own " + kKey + "\n");
  writeFile(JoinPath(paths_.EngineDataDir, "logs/daemon.log.1"), "daemon own\n");
  writeFile(JoinPath(paths_.EngineDataDir, "logs/notes.txt"), "not a log\n");

  const std::string target = JoinPath(dir_.path(), "out/sub/logs");
  ASSERT_TRUE(m->ExportLogs("  " + target + "  ").has_value());
  EXPECT_FALSE(Exists(target));
  struct stat st{};
  ASSERT_EQ(::stat((target + ".zip").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto entries = readZip(target + ".zip");
  std::vector<std::string> names;
  for (const auto& [name, data] : entries) {
    names.push_back(name);
    EXPECT_EQ(data.find(kKey), std::string::npos) << name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"agent/2024-05-01.log", "daemon/daemon.log.1", "deck/agent.log",
                                             "deck/manager.log", "status.json"}));
  EXPECT_EQ(entries["deck/agent.log"], "agent GET https://h/f.iso?" + kEll + " key=***\n");
  EXPECT_EQ(entries["agent/2024-05-01.log"], "agent own ***\n");
  EXPECT_NE(entries["status.json"].find("\"state\": \"idle\""), std::string::npos) << entries["status.json"];
  EXPECT_EQ(entries["status.json"].back(), '\n');
}

TEST_F(LogExportTest, ExportPathsAndFailures) {
  auto m = make("");
  EXPECT_EQ(exportPathFor(" /a/b "), "/a/b.zip");
  EXPECT_EQ(exportPathFor("/a/b.ZIP"), "/a/b.ZIP");
  EXPECT_EQ(exportPathFor("/a.zip/b"), "/a.zip/b.zip");
  EXPECT_EQ(exportPathFor("/a/b.tar"), "/a/b.tar.zip");
  EXPECT_EQ(exportPathFor("   "), "");

  auto blank = m->ExportLogs("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "dl-export: 没有选择保存位置");

  // No logs at all: only the status.
  const std::string upper = JoinPath(dir_.path(), "Logs.ZIP");
  ASSERT_TRUE(m->ExportLogs(upper).has_value());
  auto entries = readZip(upper);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.begin()->first, "status.json");

  // A file where the folder should be: the earlier file of that name stays.
  writeFile(JoinPath(dir_.path(), "blocker"), "x");
  auto bad = m->ExportLogs(JoinPath(dir_.path(), "blocker/out.zip"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(ErrorKind(bad.error()), "dl-export");
  EXPECT_NE(bad.error().message().find("无法写入所选位置,请换一个文件夹"), std::string::npos);
}

TEST_F(LogExportTest, ExportStopsAddingFilesPastTheTotal) {
  auto m = make("");
  // Each file gives a tail of 2 MiB less its dropped first line: ten stay under
  // 20 MiB, the eleventh takes the total past it and the twelfth is left out.
  for (int i = 0; i < 12; ++i) {
    const std::string p = JoinPath(paths_.AgentDataDir, "logs/part." + std::to_string(i) + ".log");
    std::string data;
    const std::string line(1023, 'a' + (i % 26));
    while (data.size() < 3u * 1024 * 1024) data += line + "\n";
    writeFile(p, data);
    setMtime(p, 10000 - i);
  }
  const std::string target = JoinPath(dir_.path(), "big.zip");
  ASSERT_TRUE(m->ExportLogs(target).has_value());
  auto entries = readZip(target);
  EXPECT_EQ(entries.size(), 12u);  // eleven files and the status
  EXPECT_TRUE(entries.count("agent/part.0.log"));
  EXPECT_TRUE(entries.count("agent/part.10.log"));
  EXPECT_FALSE(entries.count("agent/part.11.log"));
  EXPECT_LE(entries["agent/part.0.log"].size(), 2u * 1024 * 1024);
}

}  // namespace
}  // namespace deck::dlengine

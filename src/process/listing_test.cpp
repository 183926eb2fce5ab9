#include "process/listing.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/fmt.h"
#include "base/testutil.h"
#include "platform/process/process.h"
#include "process/kill.h"
#include "process/test_hooks_test_util.h"

namespace deck::process {
namespace {

namespace fs = std::filesystem;
using testing::ScopedHooks;

rawProc Row(int pid, int ppid, std::string name, std::string cmd = "") {
  rawProc p;
  p.PID = pid;
  p.PPID = ppid;
  p.Name = std::move(name);
  p.CommandLine = std::move(cmd);
  return p;
}

TEST(Listing, WatchedImages) {
  auto names = watchedImages();
  ASSERT_EQ(names.size(), 20u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"bun", "bun.exe", "claude", "claude.exe"}));
  EXPECT_EQ(names.back(), "zeroclaw.exe");
}

TEST(Listing, ImageBase) {
  EXPECT_EQ(imageBase(" C:\\Program Files\\Tools\\Claude.EXE "), "claude");
  EXPECT_EQ(imageBase("/usr/bin/node"), "node");
  EXPECT_EQ(imageBase("pclaw.exe.exe"), "pclaw.exe");
  EXPECT_EQ(imageBase(""), "");
}

// What classify makes of the process table, one case a fault it guards against.
TEST(Listing, ClassifyAndMatchTool) {
  const std::string store = "\"C:\\Program Files\\WindowsApps\\Anthropic.Claude_1.0\\claude.exe\"";
  const std::string long_cmd(2001, 'x');
  struct Case {
    std::string name;
    std::string os;
    std::vector<rawProc> rows;
    std::vector<std::pair<int, std::string>> want;  // pid and tool, in order
    std::vector<std::string> hosts = {};            // when given: the host of each wanted row
  };
  rawProc script_host = Row(40, 1, "node", "node /home/u/.npm-global/bin/codex");
  script_host.Script = "/home/u/.npm-global/lib/node_modules/@openai/codex/bin/codex.js";
  const Case cases[] = {
      {"the Store's copy is not listed", "windows", {Row(10, 1, "claude.exe", store)}, {}},
      {"the same image elsewhere is", "windows", {Row(10, 1, "claude.exe", "C:\\tools\\claude.exe -p")}, {{10, "claude"}}},
      {"no Store on Linux", "linux", {Row(10, 1, "claude", "/opt/program files/windowsapps/claude")}, {{10, "claude"}}},
      {"codex inside node",
       "windows",
       {Row(20, 1, "node.exe", "node C:\\Users\\u\\AppData\\Roaming\\npm\\node_modules\\@openai\\codex\\bin\\codex.js")},
       {{20, "codex"}},
       {"node"}},
      {"node running anything else", "windows", {Row(21, 1, "node.exe", "node server.js")}, {}},
      {"markers of two tools: the first id wins",
       "linux",
       {Row(22, 1, "bun", "bun node_modules/@openai/codex/x node_modules/@anthropic-ai/claude-code/cli.js")},
       {{22, "claude"}},
       {"bun"}},
      {"an npm link: the marker in the resolved script", "linux", {script_host}, {{40, "codex"}}, {"node"}},
      {"a same-tool child is folded into its parent",
       "linux",
       {Row(30, 1, "node", "node /x/node_modules/@google/gemini-cli/dist/index.js"),
        Row(31, 30, "node", "node /x/node_modules/@google/gemini-cli/dist/index.js --child")},
       {{30, "gemini"}}},
      {"a wrapper and its native program show once",
       "linux",
       {Row(50, 1, "node", "node /n/node_modules/@openai/codex/bin/codex.js"), Row(51, 50, "codex", "/n/vendor/codex")},
       {{50, "codex"}}},
      {"another tool's child stays", "linux", {Row(60, 1, "claude"), Row(61, 60, "codex")}, {{60, "claude"}, {61, "codex"}}},
      {"its own parent is kept", "linux", {Row(70, 70, "claude")}, {{70, "claude"}}},
      {"pid 0 and unknown images", "linux", {Row(0, 0, "claude"), Row(80, 1, "bash")}, {}},
      {"sorted by tool, then pid",
       "linux",
       {Row(9, 1, "gemini"), Row(7, 1, "claude"), Row(3, 1, "gemini"), Row(8, 1, "claude")},
       {{7, "claude"}, {8, "claude"}, {3, "gemini"}, {9, "gemini"}}},
      {"pclaw is picoclaw", "linux", {Row(90, 1, "pclaw")}, {{90, "picoclaw"}}},
  };
  for (const auto& c : cases) {
    ScopedHooks h;
    hooks().os = [os = c.os] { return os; };
    auto got = classify(c.rows);
    std::vector<std::pair<int, std::string>> ids;
    for (const auto& p : got) ids.emplace_back(p.PID, p.Tool);
    EXPECT_EQ(ids, c.want) << c.name;
    for (std::size_t i = 0; i < c.hosts.size() && i < got.size(); ++i) EXPECT_EQ(got[i].Host, c.hosts[i]) << c.name;
  }

  // The record itself: command cut at 2,000 characters, the time in its own zone.
  rawProc p = Row(5, 4, "claude.exe", long_cmd);
  p.Memory = 1234;
  p.Created = Time::FromUnix(1700000000).WithOffset(8 * 3600);
  auto got = classify({p});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Command, std::string(2000, 'x') + "…");
  EXPECT_EQ(got[0].Since, "2023-11-15T06:13:20+08:00");
  EXPECT_EQ(got[0].Status, "running");
  EXPECT_EQ(got[0].Image, "claude.exe");
  EXPECT_EQ(got[0].PPID, 4);
  EXPECT_EQ(got[0].Memory, 1234u);
  EXPECT_EQ(classify({Row(5, 0, "codex", std::string(2000, 'y'))})[0].Command, std::string(2000, 'y'));
  // Characters, not bytes.
  std::string wide;
  for (int i = 0; i < 2001; ++i) wide += "é";
  EXPECT_EQ(classify({Row(5, 0, "codex", wide)})[0].Command, wide.substr(0, 4000) + "…");
}

TEST(Listing, ProcessInfoJSON) {
  ProcessInfo p;
  p.PID = 12;
  p.Tool = "codex";
  p.Command = "codex";
  nlohmann::ordered_json j = p;
  EXPECT_EQ(j.dump(), R"({"pid":12,"tool":"codex","command":"codex","status":"running","memory":0,"since":"","cwd":""})");
  p.PPID = 3;
  p.Image = "node";
  p.Host = "node";
  j = p;
  EXPECT_EQ(j.dump(),
            R"({"pid":12,"tool":"codex","command":"codex","status":"running","memory":0,"since":"","ppid":3,)"
            R"("image":"node","host":"node","cwd":""})");
}

TEST(Listing, ParseCIMJSON) {
  for (std::string_view empty : {"", "null", "[]", "\xEF\xBB\xBF [] ", "  null\r\n"}) {
    auto rows = parseCIMJSON(empty);
    ASSERT_TRUE(rows.has_value()) << empty;
    EXPECT_TRUE(rows->empty()) << empty;
  }
  const std::string one =
      R"({"ProcessId":42,"ParentProcessId":7,"Name":"node.exe","CommandLine":null,)"
      R"("WorkingSetSize":4096,"CreationDate":"2023-11-14T22:13:20.1234567Z"})";
  for (const std::string& text : {one, "\xEF\xBB\xBF" + one, "[" + one + "," + one + "]"}) {
    auto rows = parseCIMJSON(text);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    ASSERT_FALSE(rows->empty());
    const rawProc& p = rows->front();
    EXPECT_EQ(p.PID, 42);
    EXPECT_EQ(p.PPID, 7);
    EXPECT_EQ(p.Name, "node.exe");
    EXPECT_EQ(p.CommandLine, "");
    EXPECT_EQ(p.Memory, 4096u);
    EXPECT_EQ(p.Created.Unix(), 1700000000);
  }
  EXPECT_EQ(parseCIMJSON(one)->size(), 1u);
  auto odd = parseCIMJSON("Get-CimInstance : Access denied");
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().message(), "unexpected process query output");
  EXPECT_FALSE(parseCIMJSON("[{\"ProcessId\":").has_value());
  auto wrong = parseCIMJSON(R"([{"ProcessId":"x"}])");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "json: cannot unmarshal string into Go struct field cimRow.ProcessId of type int");
}

TEST(Listing, ParseCreationDate) {
  testutil::ScopedTZ tz("Asia/Shanghai");
  EXPECT_TRUE(parseCreationDate("").IsZero());
  EXPECT_TRUE(parseCreationDate("  ").IsZero());
  EXPECT_TRUE(parseCreationDate("yesterday").IsZero());
  EXPECT_TRUE(parseCreationDate("/Date()/").IsZero());
  EXPECT_EQ(parseCreationDate("2023-11-14T22:13:20.1234567Z").UnixNano(), 1700000000123456700);
  EXPECT_EQ(parseCreationDate("2023-11-14T22:13:20+01:00").Unix(), 1700000000 - 3600);
  Time t = parseCreationDate("/Date(1700000000000)/");
  EXPECT_EQ(t.Unix(), 1700000000);
  EXPECT_EQ(FormatRFC3339(t), "2023-11-15T06:13:20+08:00");  // local
  EXPECT_EQ(parseCreationDate("\\/Date(1700000000000+0000)\\/").Unix(), 1700000000);
}

TEST(Listing, Tasklist) {
  struct Mem {
    std::string text;
    uint64_t want;
  } mems[] = {{"12,345 K", 12641280}, {"N/A", 0}, {" 8 K ", 8192}, {"", 0}, {"1.234 K", 0}};
  for (const auto& m : mems) EXPECT_EQ(parseTasklistMem(m.text), m.want) << m.text;

  const std::string csv =
      "\"System Idle Process\",\"0\",\"Services\",\"0\",\"8 K\"\r\n"
      "\"node.exe\",\"4242\",\"Console\",\"1\",\"52,300 K\"\r\n"
      "\r\n"
      "\"claude.exe\",\"x\",\"Console\",\"1\",\"1 K\"\r\n"
      "\"codex.exe\",\"77\",\"Console\"\r\n"
      "\"Claude.EXE\",\" 88 \",\"Con\"sole\",\"1\",\"2 K\"\n"
      "bun.exe,99,Console,1,3 K";
  std::set<std::string> wanted{"node.exe", "claude.exe", "bun.exe", "codex.exe"};
  auto rows = parseTasklistCSV(csv, wanted);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Name, "node.exe");
  EXPECT_EQ(rows[0].PID, 4242);
  EXPECT_EQ(rows[0].Memory, 52300u * 1024);
  EXPECT_EQ(rows[0].PPID, 0);
  EXPECT_EQ(rows[0].CommandLine, "");
  EXPECT_EQ(rows[1].Name, "Claude.EXE");
  EXPECT_EQ(rows[1].PID, 88);
  EXPECT_EQ(rows[2].PID, 99);
  EXPECT_EQ(rows[2].Memory, 3072u);
  EXPECT_EQ(parseTasklistCSV(csv, std::nullopt).size(), 4u);
}

TEST(Listing, QueryFailedErr) {
  Error run("exit status 1");
  EXPECT_EQ(queryFailedErr(run, " \n").message(), "process query failed: exit status 1");
  EXPECT_TRUE(queryFailedErr(run, "").Is(run));
  EXPECT_EQ(queryFailedErr(run, " Access denied\r\n").message(), "process query failed: Access denied: exit status 1");
  std::string many(301, 'e');
  EXPECT_EQ(queryFailedErr(run, many).message(), "process query failed: " + std::string(300, 'e') + "…: exit status 1");
}

TEST(Listing, PowerShellAndSystem32Paths) {
  ScopedHooks h;
  std::set<std::string> files;
  std::optional<std::string> root;
  hooks().getenv = [&](std::string_view name) -> std::optional<std::string> {
    return name == "SystemRoot" ? root : std::nullopt;
  };
  hooks().fileExists = [&](const std::string& p) { return files.contains(p); };
  EXPECT_EQ(powershellPath(), "powershell.exe");
  EXPECT_EQ(system32("tasklist.exe"), "tasklist.exe");
  root = "C:\\Windows";
  EXPECT_EQ(powershellPath(), "powershell.exe");  // not there
  files = {"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", "C:\\Windows\\System32\\tasklist.exe"};
  EXPECT_EQ(powershellPath(), "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(system32("tasklist.exe"), "C:\\Windows\\System32\\tasklist.exe");
}

// The Windows query through an injected runner.
class WindowsQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    hooks().os = [] { return std::string("windows"); };
    hooks().getenv = [](std::string_view) { return std::nullopt; };
    hooks().run = [this](const Context& ctx, const QueryCommand& cmd, bool combine) {
      calls.push_back(cmd);
      combined.push_back(combine);
      if (cmd.program == "powershell.exe") return powershell(ctx);
      return tasklist(ctx);
    };
  }
  void TearDown() override { queryTimeout = std::chrono::seconds(5); }

  ScopedHooks h;
  std::vector<QueryCommand> calls;
  std::vector<bool> combined;
  std::function<QueryOutput(const Context&)> powershell = [](const Context&) { return QueryOutput{"[]", "", {}}; };
  std::function<QueryOutput(const Context&)> tasklist = [](const Context&) { return QueryOutput{"", "", Error("no tasklist")}; };
};

TEST_F(WindowsQuery, FullQueryCommandAndAnswer) {
  powershell = [](const Context& ctx) {
    EXPECT_TRUE(ctx.deadline().has_value());  // the 5 s limit
    return QueryOutput{R"([{"ProcessId":9,"ParentProcessId":1,"Name":"codex.exe","CommandLine":"codex","WorkingSetSize":10,"CreationDate":""}])",
                       "", {}};
  };
  auto got = platformList(Context(), {"claude", "codex.exe"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_FALSE(got->degraded);
  ASSERT_EQ(got->procs.size(), 1u);
  EXPECT_EQ(got->procs[0].CommandLine, "codex");
  ASSERT_EQ(calls.size(), 1u);
  const QueryCommand& c = calls[0];
  ASSERT_EQ(c.args.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(c.args.begin(), c.args.begin() + 5),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command"}));
  EXPECT_EQ(c.args[5], listScript);
  EXPECT_TRUE(c.hidden);
  EXPECT_EQ(c.waitDelay, std::chrono::milliseconds(500));
  EXPECT_EQ(c.env.back(), "DECK_PROC_NAMES=claude,codex.exe");
  EXPECT_GT(c.env.size(), 1u);  // our own environment comes first
  EXPECT_FALSE(combined[0]);
  EXPECT_NE(listScript.find("ConvertTo-Json -InputObject $rows -Compress -Depth 2\n"), std::string_view::npos);
  EXPECT_NE(listScript.find("CommandLine, WorkingSetSize"), std::string_view::npos);
  EXPECT_EQ(listScriptLite.find("CommandLine"), std::string_view::npos);
}

TEST_F(WindowsQuery, LightListing) {
  powershell = [](const Context&) {
    return QueryOutput{R"({"ProcessId":5,"ParentProcessId":2,"Name":"bun.exe","CreationDate":"/Date(1700000000000)/"})", "", {}};
  };
  auto got = List(Context(), {"bun.exe"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->procs.size(), 1u);
  EXPECT_EQ(got->procs[0].PID, 5);
  EXPECT_EQ(got->procs[0].PPID, 2);
  EXPECT_EQ(got->procs[0].Name, "bun.exe");
  EXPECT_EQ(got->procs[0].Created.Unix(), 1700000000);
  EXPECT_EQ(calls[0].args[5], listScriptLite);
}

TEST_F(WindowsQuery, FallbackToTasklist) {
  powershell = [](const Context&) { return QueryOutput{"", "Get-CimInstance : Access denied", Error("exit status 1")}; };
  tasklist = [](const Context& ctx) {
    EXPECT_TRUE(ctx.deadline().has_value());
    return QueryOutput{"\"node.exe\",\"4\",\"Console\",\"1\",\"1 K\"\r\n\"other.exe\",\"5\",\"Console\",\"1\",\"1 K\"\r\n", "", {}};
  };
  auto got = platformList(Context(), {" Node.exe "});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->degraded);
  ASSERT_EQ(got->procs.size(), 1u);
  EXPECT_EQ(got->procs[0].Name, "node.exe");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].program, "tasklist.exe");
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"/FO", "CSV", "/NH"}));
  // A degraded listing cannot tell a host's tool: the node row is no tool.
  EXPECT_TRUE(classify(got->procs).empty());
}

TEST_F(WindowsQuery, BothFail) {
  powershell = [](const Context&) { return QueryOutput{"", "", Error("exit status 1")}; };
  tasklist = [](const Context&) { return QueryOutput{"", "", Error("exec: \"tasklist.exe\": not found")}; };
  auto got = platformList(Context(), {"node.exe"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "process query failed: exit status 1\ntasklist fallback failed: tasklist: exec: \"tasklist.exe\": not found");
}

TEST_F(WindowsQuery, TimeoutTriesNoFallback) {
  queryTimeout = std::chrono::milliseconds(20);
  powershell = [](const Context& ctx) {
    // Runs until its limit, as a hung PowerShell would.
    for (int i = 0; i < 10000 && !ctx.Done(); ++i) usleep(1000);
    return QueryOutput{"", "", Error("signal: killed")};
  };
  auto got = platformList(Context(), {"node.exe"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "process query timed out after 20ms");
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(WindowsQuery, TaskkillTree) {
  std::vector<std::string> args;
  QueryOutput answer;
  hooks().run = [&](const Context& ctx, const QueryCommand& cmd, bool combine) {
    EXPECT_TRUE(combine);
    EXPECT_TRUE(ctx.deadline().has_value());
    EXPECT_EQ(cmd.program, "taskkill");
    args = cmd.args;
    return answer;
  };
  EXPECT_TRUE(taskkillTree(Context(), 42).has_value());
  EXPECT_EQ(args, (std::vector<std::string>{"/PID", "42", "/T", "/F"}));
  answer = {"ERROR: The process \"42\" not found.\r\n", "", Error("exit status 128")};
  EXPECT_EQ(taskkillTree(Context(), 42).error().message(),
            "taskkill 42 failed: ERROR: The process \"42\" not found.: exit status 128");
  answer = {" ", "", Error("exit status 1")};
  EXPECT_EQ(defaultKillTree(Context(), 42).error().message(), "taskkill 42 failed: exit status 1");
}

// A /proc of our own making: the fields the listing reads.
class FakeProc : public ::testing::Test {
 protected:
  void Add(int pid, int ppid, const std::string& comm, const std::vector<std::string>& argv, long start_ticks,
           long rss_kb, const std::string& cwd = "/") {
    const std::string d = root.path() + "/" + std::to_string(pid);
    fs::create_directories(d);
    std::ofstream(d + "/comm") << comm << "\n";
    std::string cmdline;
    for (const auto& a : argv) cmdline += a + std::string(1, '\0');
    std::ofstream(d + "/cmdline", std::ios::binary) << cmdline;
    std::ofstream(d + "/stat") << pid << " (" << comm << " (odd) x) S " << ppid
                               << " 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " << start_ticks << " 1000 10\n";
    std::ofstream(d + "/status") << "Name:\t" << comm << "\nVmRSS:\t  " << rss_kb << " kB\nThreads:\t1\n";
    fs::create_directory_symlink(cwd, d + "/cwd");
  }
  void SetUp() override { std::ofstream(root.path() + "/stat") << "cpu  1 2 3\nbtime 1700000000\nprocesses 9\n"; }

  testutil::TempDir root{"deck-fakeproc"};
};

TEST_F(FakeProc, ReadsTheWatchedRows) {
  const std::string work = root.path() + "/work";
  fs::create_directories(work + "/lib/node_modules/@openai/codex/bin");
  std::ofstream(work + "/lib/node_modules/@openai/codex/bin/codex.js") << "";
  fs::create_directories(work + "/bin");
  fs::create_symlink("../lib/node_modules/@openai/codex/bin/codex.js", work + "/bin/codex");
  const long hz = sysconf(_SC_CLK_TCK);
  Add(100, 1, "node", {"node", "--no-warnings", "bin/codex", "exec"}, 5 * hz, 2048, work);
  Add(101, 100, "codex", {"/x/codex", "exec"}, 6 * hz, 10);
  Add(102, 1, "bash", {"bash"}, hz, 1);
  // comm keeps 15 characters: the program's own name comes from argv[0].
  Add(103, 1, "very-long-progr", {"/opt/very-long-program-name"}, hz, 1);
  Add(104, 1, "CLAUDE", {}, hz, 1);

  auto rows = procTable({"node", "codex", "very-long-program-name", "claude"}, root.path());
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  std::map<int, rawProc> by;
  for (auto& r : *rows) by[r.PID] = r;
  ASSERT_EQ(by.size(), 4u);
  EXPECT_FALSE(by.contains(102));
  const rawProc& node = by[100];
  EXPECT_EQ(node.Name, "node");
  EXPECT_EQ(node.PPID, 1);
  EXPECT_EQ(node.CommandLine, "node --no-warnings bin/codex exec");
  EXPECT_EQ(node.Memory, 2048u * 1024);
  EXPECT_EQ(node.Created.Unix(), 1700000005);
  EXPECT_EQ(node.Script, fs::canonical(work + "/lib/node_modules/@openai/codex/bin/codex.js").string());
  EXPECT_EQ(by[101].PPID, 100);
  EXPECT_EQ(by[101].Script, "");  // not a host
  EXPECT_EQ(by[103].Name, "very-long-program-name");
  EXPECT_EQ(by[104].CommandLine, "");

  // The node wrapper and its native child are one codex, run by node.
  auto listed = classify(*rows);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].Tool, "claude");
  EXPECT_EQ(listed[1].Tool, "codex");
  EXPECT_EQ(listed[1].PID, 100);
  EXPECT_EQ(listed[1].Host, "node");
}

// The real /proc: a tool running as a child of this test is listed with its
// parent, start and memory.
TEST(LinuxListing, SeesARunningTool) {
  testutil::TempDir dir("deck-listing");
  const std::string tool = dir.path() + "/claude";
  std::ofstream(tool) << "#!/bin/sh\nsleep 1000\n";
  fs::permissions(tool, fs::perms::owner_all);
  platform::process::Command cmd;
  cmd.path = tool;
  auto child = platform::process::Child::Start(cmd);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const int pid = (*child)->pid();
  auto rows = platformList(Context(), watchedImages());
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_FALSE(rows->degraded);
  std::optional<ProcessInfo> mine;
  for (const auto& p : classify(rows->procs)) {
    if (p.PID == pid) mine = p;
  }
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(mine->Tool, "claude");
  EXPECT_EQ(mine->Host, "");
  EXPECT_EQ(mine->PPID, getpid());
  EXPECT_EQ(mine->Command, "/bin/sh " + tool);
  EXPECT_GT(mine->Memory, 0u);
  auto since = ParseRFC3339(mine->Since);
  ASSERT_TRUE(since.has_value()) << mine->Since;
  EXPECT_LT(std::abs((Now() - *since).count()), std::chrono::nanoseconds(std::chrono::minutes(5)).count());
  (*child)->KillTree();
}

// The tree kill: what the process started ends with it, also in a session of its own.
TEST(LinuxKill, KillTreeEndsEveryDescendant) {
  platform::process::Command cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"-c", "setsid sh -c 'sleep 1000 & echo $!; wait' & sleep 1000 & echo $!; wait"};
  platform::process::StartOptions opts;
  opts.stdout_to = platform::process::Stdio::Pipe();
  auto child = platform::process::Child::Start(cmd, opts);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  std::vector<int> pids;
  std::string text;
  char buf[256];
  while (pids.size() < 2) {
    auto n = (*child)->ReadStdout(buf);
    ASSERT_TRUE(n && *n > 0);
    text.append(buf, *n);
    pids.clear();
    std::istringstream in(text);
    for (int p; in >> p;) pids.push_back(p);
    if (!text.empty() && text.back() != '\n') pids.pop_back();
  }
  const int root = (*child)->pid();
  ASSERT_TRUE(killTree(root).has_value());
  auto st = (*child)->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGKILL);
  for (int p : pids) {
    bool gone = false;
    for (int i = 0; i < 4000 && !gone; ++i) {
      gone = testutil::GoneOrZombie(p);
      if (!gone) usleep(2500);
    }
    EXPECT_TRUE(gone) << p;
    if (!gone) ::kill(p, SIGKILL);
  }
  EXPECT_EQ(killTree(INT_MAX).error().message(), Sprintf("kill %d failed: no such process", INT_MAX));
}

}  // namespace
}  // namespace deck::process

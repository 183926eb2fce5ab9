// A stand-in for the coding agent's headless command line, for tests: it
// takes the stream-json command line, answers each user line on stdin with
// scripted assistant and result lines, answers interrupt requests, ends at
// the end of its input and writes a session transcript under
// $HOME/.claude/projects (or $CLAUDE_CONFIG_DIR/projects).
//
// FAKE_AGENT_LOG: a file to which it appends its argv, environment, the stdin
// lines it read and the pid of any grandchild, one JSON object per line.
// FAKE_AGENT_SCENARIO: comma-separated, any of
//   plan        an ExitPlanMode call that the result lists as denied
//   deny        a Bash call refused (permission_denied line, error tool result)
//   error       an API error line and an error result
//   crash       lots of stderr, then exit 3 on the first user line
//   hang        no answers; ignores its input ending and interrupts
//   long        a 17 MiB line before each answer
//   grandchild  a `sleep 600` child that inherits stdout and stderr
//   slow        a turn stays open until an interrupt arrives
//   memory      answers with a JSON array of two memory items inside prose
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::set<std::string> scenarios;
std::string session_id, model = "fake-model", mode = "default", transcript;

bool Has(const std::string& s) { return scenarios.count(s) > 0; }

void Log(const json& j) {
  const char* path = std::getenv("FAKE_AGENT_LOG");
  if (path == nullptr || *path == '\0') return;
  std::ofstream out(path, std::ios::app);
  out << j.dump() << "\n";
}

void Emit(const json& j) {
  std::string line = j.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string NowStamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", std::gmtime(&t));
  char out[80];
  std::snprintf(out, sizeof out, "%s.%03lldZ", buf, static_cast<long long>(ms));
  return out;
}

void Record(json j) {
  if (transcript.empty()) return;
  j["timestamp"] = NowStamp();
  j["sessionId"] = session_id;
  std::ofstream out(transcript, std::ios::app);
  out << j.dump() << "\n";
}

std::string NewUUID() {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) s += '-';
    else s += hex[gen() % 16];
  }
  return s;
}

std::string TranscriptPath() {
  fs::path base;
  const char* dir = std::getenv("CLAUDE_CONFIG_DIR");
  const char* home = std::getenv("HOME");
  if (dir != nullptr && dir[0] == '/') base = dir;
  else if (home != nullptr && *home != '\0') base = fs::path(home) / ".claude";
  else return "";
  std::string slug = fs::current_path().string();
  for (char& c : slug)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  fs::path folder = base / "projects" / slug;
  std::error_code ec;
  fs::create_directories(folder, ec);
  return (folder / (session_id + ".jsonl")).string();
}

void SpawnGrandchild() {
  pid_t pid = fork();
  if (pid == 0) {
    execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
    _exit(127);
  }
  Log({{"grandchild", pid}});
}

json Assistant(json content) {
  return {{"type", "assistant"},
          {"session_id", session_id},
          {"parent_tool_use_id", nullptr},
          {"message", {{"role", "assistant"}, {"model", model}, {"content", std::move(content)}}}};
}

void Say(const json& line) {
  Emit(line);
  Record(line);
}

json Result(int turn, const std::string& text, json denials = json::array()) {
  return {{"type", "result"},     {"subtype", "success"},        {"is_error", false},
          {"session_id", session_id}, {"num_turns", turn},       {"result", text},
          {"total_cost_usd", 0.0125 * turn}, {"permission_denials", std::move(denials)}};
}

std::string TextOf(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array())
    for (const auto& b : content)
      if (b.value("type", "") == "text") out += b.value("text", "");
  return out;
}

void Crash() {
  std::string noise;
  for (int i = 0; noise.size() < 6000; ++i) noise += "fake agent: trace line " + std::to_string(i) + "\n";
  noise += "fake agent: fatal: the model went away\n";
  std::fwrite(noise.data(), 1, noise.size(), stderr);
  std::fflush(stderr);
  _exit(3);
}

void Answer(int turn, const std::string& prompt, bool& pending) {
  if (Has("crash")) Crash();
  if (Has("long")) {
    std::string pad(std::size_t{17} << 20, 'a');
    Emit({{"type", "assistant"}, {"pad", pad}});
  }
  if (Has("plan")) {
    std::string id = "toolu_plan_" + std::to_string(turn);
    json input = {{"plan", "1. Edit a.txt\n2. Run the tests"}};
    Say(Assistant(json::array({{{"type", "text"}, {"text", "Here is my plan."}},
                               {{"type", "tool_use"}, {"id", id}, {"name", "ExitPlanMode"}, {"input", input}}})));
    Say({{"type", "user"},
         {"parent_tool_use_id", nullptr},
         {"message", {{"role", "user"}, {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"is_error", true}, {"content", "Exit plan mode?"}}})}}}});
    Emit(Result(turn, "Here is my plan.", json::array({{{"tool_name", "ExitPlanMode"}, {"tool_use_id", id}, {"tool_input", input}}})));
    return;
  }
  if (Has("deny")) {
    std::string id = "toolu_bash_" + std::to_string(turn);
    json input = {{"command", "rm -rf build"}, {"description", "clean"}};
    Say(Assistant(json::array({{{"type", "tool_use"}, {"id", id}, {"name", "Bash"}, {"input", input}}})));
    Emit({{"type", "system"}, {"subtype", "permission_denied"}, {"tool_name", "Bash"}, {"tool_use_id", id}, {"message", "Permission to use Bash has been denied."}});
    Say({{"type", "user"},
         {"message", {{"role", "user"}, {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"is_error", true}, {"content", json::array({{{"type", "text"}, {"text", "Permission to use Bash has been denied."}}})}}})}}}});
    Emit(Result(turn, "I was not allowed to run Bash.", json::array({{{"tool_name", "Bash"}, {"tool_use_id", id}, {"tool_input", input}}})));
    return;
  }
  if (Has("error")) {
    json line = Assistant(json::array({{{"type", "text"}, {"text", "API Error: 429 rate limited"}}}));
    line["error"] = "rate_limit";
    line["is_api_error_message"] = true;
    Say(line);
    json r = Result(turn, "API Error: 429 rate limited");
    r["subtype"] = "error_during_execution";
    r["is_error"] = true;
    r.erase("total_cost_usd");
    Emit(r);
    return;
  }
  if (Has("slow")) {
    Say(Assistant(json::array({{{"type", "text"}, {"text", "Working on it."}}})));
    pending = true;
    return;
  }
  if (Has("memory")) {
    std::string text = "Here are the items:\n"
                       R"([{"kind":"decision","text":"用 SQLite 存例程,因为要按时间查询","evidence":"按时间查"},)"
                       R"({"kind":"Pitfall","text":"测试前先关闭数据库"}])";
    Say(Assistant(json::array({{{"type", "text"}, {"text", text}}})));
    Emit(Result(turn, text));
    return;
  }
  std::string text = "echo: " + prompt;
  Say(Assistant(json::array({{{"type", "text"}, {"text", text}}})));
  Emit(Result(turn, text));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--version") {
    Log({{"version", true}});
    std::cout << "  9.9.9 (Fake Agent)\n";
    return 0;
  }
  if (const char* s = std::getenv("FAKE_AGENT_SCENARIO")) {
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ',')) scenarios.insert(item);
  }
  json env = json::array();
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  std::error_code ec;
  Log({{"pid", getpid()}, {"argv", args}, {"env", env}, {"cwd", fs::current_path(ec).string()}});

  bool fork_session = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto next = [&] { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (a == "--session-id" || a == "--resume") session_id = next();
    else if (a == "--fork-session") fork_session = true;
    else if (a == "--permission-mode") mode = next();
    else if (a == "--model") model = next();
  }
  if (session_id.empty()) {
    std::cerr << "fake agent: no session id\n";
    return 2;
  }
  if (fork_session) session_id = NewUUID();
  transcript = TranscriptPath();

  Emit({{"type", "system"}, {"subtype", "init"}, {"session_id", session_id}, {"model", model}, {"permissionMode", mode}, {"cwd", fs::current_path(ec).string()}});
  if (Has("grandchild") || Has("hang")) SpawnGrandchild();

  int turn = 0;
  bool pending = false;
  std::string line;
  while (std::getline(std::cin, line)) {
    Log({{"stdin", line}});
    if (Has("hang")) continue;
    json msg = json::parse(line, nullptr, false);
    if (msg.is_discarded()) continue;
    std::string type = msg.value("type", "");
    if (type == "control_request") {
      const json& req = msg.contains("request") ? msg["request"] : json::object();
      if (req.value("subtype", "") == "interrupt") {
        Emit({{"type", "control_response"}, {"response", {{"subtype", "success"}, {"request_id", msg.value("request_id", "")}}}});
        if (pending) {
          pending = false;
          json r = Result(turn, "");
          r["subtype"] = "error_during_execution";
          r["is_error"] = true;
          r["terminal_reason"] = "interrupted";
          Emit(r);
        }
      }
      continue;
    }
    if (type != "user") continue;
    const json& m = msg.contains("message") && msg["message"].is_object() ? msg["message"] : json::object();
    std::string prompt = TextOf(m.contains("content") ? m["content"] : json());
    Record({{"type", "user"}, {"message", {{"role", "user"}, {"content", prompt}}}});
    Answer(++turn, prompt, pending);
  }
  if (Has("hang"))
    for (;;) pause();
  return 0;
}

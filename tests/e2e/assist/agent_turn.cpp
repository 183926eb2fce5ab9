// Runs one turn of a real coding agent through the assistant runner, for the
// end-to-end test: plan mode, a given session id, a budget and an appended
// system-prompt file. Prints every Event as a JSON line, then one summary line
// with the exit error, the stderr tail and how many Events the session's
// transcript gave back.
//
//   agent_turn <binary> <cwd> <session-id> <system-prompt-file> <budget-usd> <prompt>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "assist/resolve.h"
#include "assist/runner.h"
#include "base/rawjson.h"

using namespace deck;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: agent_turn <binary> <cwd> <session-id> <system-prompt-file> <budget-usd> <prompt>\n");
    return 2;
  }
  assist::RunSpec spec;
  spec.Binary = argv[1];
  spec.Cwd = argv[2];
  spec.SessionID = argv[3];
  spec.SystemPromptFile = argv[4];
  spec.MaxBudgetUSD = std::strtod(argv[5], nullptr);
  spec.PermissionMode = "plan";

  std::mutex mu;
  bool got_result = false, result_ok = false;
  assist::DoneSignal result;
  auto p = assist::Start(Context(), spec, [&](const assist::Event& e) {
    std::lock_guard lk(mu);
    std::printf("%s\n", assist::EventJSON(e).c_str());
    std::fflush(stdout);
    if (e.Kind == assist::kKindResult && !got_result) {
      got_result = true;
      result_ok = !e.IsError;
      result.Close();
    }
  });
  if (!p) {
    std::fprintf(stderr, "start: %s\n", p.error().message().c_str());
    return 1;
  }
  if (auto sent = (*p)->Send(argv[6]); !sent) std::fprintf(stderr, "send: %s\n", sent.error().message().c_str());
  // The agent stays up between turns while its input is open; one turn is enough.
  while (!result.WaitFor(100ms) && !(*p)->Exited()) {
  }
  (*p)->CloseInput();
  if (!(*p)->Done().WaitFor(30s)) (*p)->Kill();
  (*p)->Done().Wait();

  auto [tail, err] = (*p)->Err();
  const char* home = std::getenv("HOME");
  auto transcript = assist::LoadTranscript(home ? home : "", spec.SessionID, 0);
  json::Value summary = json::Value::Object();
  summary.Append("exitError", json::Value::String(err ? err->message() : ""));
  summary.Append("stderr", json::Value::String(tail));
  summary.Append("transcriptEvents", json::Value::Int(static_cast<int64_t>(transcript.size())));
  std::string kinds;
  for (const auto& e : transcript) kinds += (kinds.empty() ? "" : ",") + e.Kind;
  summary.Append("transcriptKinds", json::Value::String(kinds));
  std::printf("%s\n", json::Encode(summary).c_str());
  return got_result && result_ok ? 0 : 1;
}

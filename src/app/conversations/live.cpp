#include "app/conversations/live.h"

#include <filesystem>

#include "app/app.h"
#include "app/environment/wsl.h"
#include "base/files.h"
#include "conversation/discovery.h"
#include "livesession/watcher.h"

namespace deck::livesession {

void to_json(nlohmann::ordered_json& j, const LiveSession& s) { j = ToJSON(s); }
void from_json(const nlohmann::ordered_json&, LiveSession&) {}

}  // namespace deck::livesession

namespace deck::conversation {

void to_json(nlohmann::ordered_json& j, const Event& e) { j = EventToJSON(e); }
void from_json(const nlohmann::ordered_json&, Event&) {}

}  // namespace deck::conversation

namespace deck::bind {

template <>
struct TsRecord<livesession::LiveSession> {
  static constexpr std::string_view kName = "LiveSession";
  static std::string Declaration() {
    return "export interface LiveEventSummary {\n"
           "  time: string\n"
           "  kind: string\n"
           "  label: string\n"
           "  details?: string\n"
           "}\n"
           "export interface LivePendingTool {\n"
           "  name: string\n"
           "  preview: string\n"
           "  startedAt: string\n"
           "}\n"
           "export interface LiveFileTouch {\n"
           "  path: string\n"
           "  count: number\n"
           "  kind: string\n"
           "}\n"
           "export interface LiveSession {\n"
           "  sessionId: string\n"
           "  tool: string\n"
           "  cwd: string\n"
           "  projectName: string\n"
           "  startedAt: string\n"
           "  lastActivity: string\n"
           "  model?: string\n"
           "  transcriptPath: string\n"
           "  status: string\n"
           "  pendingTool?: LivePendingTool\n"
           "  recent: LiveEventSummary[] | null\n"
           "  messageCount: number\n"
           "  toolCallCount: number\n"
           "  inputTokens: number\n"
           "  outputTokens: number\n"
           "  cacheCreateTokens: number\n"
           "  cacheReadTokens: number\n"
           "  estimatedUsd: number\n"
           "  modelsSeen?: string[]\n"
           "  bashCommands?: string[]\n"
           "  filesTouched?: LiveFileTouch[]\n"
           "}\n";
  }
};

// The same record as the events of the conversation viewer, declared there.
template <>
struct TsRecord<conversation::Event> {
  static constexpr std::string_view kName = "TranscriptEvent";
  static std::string Declaration() { return "export type TranscriptEvent = ConversationEvent\n"; }
};

}  // namespace deck::bind

namespace deck::app {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<livesession::Watcher> watcher() {
  App* app = ActiveApp();
  return app == nullptr ? nullptr : app->LiveWatcher();
}

// The path with its links resolved, else its cleaned form.
std::string resolved(const fs::path& p) {
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  return ec ? p.lexically_normal().string() : real.string();
}

}  // namespace

std::vector<livesession::LiveSession> GetLiveSessions() {
  auto w = watcher();
  return w == nullptr ? std::vector<livesession::LiveSession>{} : w->SnapshotActive();
}

std::vector<livesession::LiveSession> GetAllLiveSessions() {
  auto w = watcher();
  return w == nullptr ? std::vector<livesession::LiveSession>{} : w->Snapshot();
}

std::vector<std::string> allowedTranscriptRoots() {
  std::vector<std::string> candidates;
  for (std::string dir :
       {conversation::quarnProjectsDir(), conversation::claudeProjectsDir(), conversation::codexSessionsDir()}) {
    if (!dir.empty()) candidates.push_back(std::move(dir));
  }
  if (auto home = HomeDir(); home && !home->empty()) {
    candidates.push_back((fs::path(*home) / ".gemini" / "sessions").string());
  }
  std::vector<std::string> roots;
  for (const auto& c : candidates) roots.push_back(resolved(fs::path(c)));
  // The transcript folders inside WSL distributions, as the overview found them.
  for (auto& r : wslCachedTranscriptRoots()) roots.push_back(std::move(r));
  return roots;
}

bool isUnderRoot(const std::string& path, const std::string& root) {
  fs::path rel = fs::path(path).lexically_relative(fs::path(root));
  if (rel.empty()) return false;
  if (rel == ".") return true;
  for (const auto& part : rel) {
    if (part == "..") return false;
  }
  return true;
}

Result<std::vector<conversation::Event>> GetSessionTranscript(const std::string& path) {
  if (path.empty()) return Fail(Error("transcript path is empty"));
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  if (ec) return Fail(Error(ec.message()));
  // Links are resolved first, so a link inside a transcript folder that points elsewhere is refused.
  std::string real = resolved(abs);
  std::vector<std::string> roots = allowedTranscriptRoots();
  if (roots.empty()) return Fail(Error("no allowed transcript roots resolvable on this host"));
  for (const auto& root : roots) {
    if (!isUnderRoot(real, root)) continue;
    auto parsed = conversation::ParseFile(real);
    if (parsed.error) return Fail(*parsed.error);
    auto& events = parsed.events;
    if (events.size() > kTranscriptTail) events.erase(events.begin(), events.end() - kTranscriptTail);
    return std::move(events);
  }
  return Fail(Error("transcript path is outside the allowed CLI session directories"));
}

Result<void> RegisterLiveSessionBindings(bind::BindingTable& table) {
  if (auto r = table.Register("GetLiveSessions", [] { return GetLiveSessions(); }); !r) return r;
  if (auto r = table.Register("GetAllLiveSessions", [] { return GetAllLiveSessions(); }); !r) return r;
  return table.Register(
      "GetSessionTranscript", [](std::string path) { return GetSessionTranscript(path); }, {"path"});
}

}  // namespace deck::app

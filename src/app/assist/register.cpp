#include "app/assist/register.h"

#include <nlohmann/json.hpp>

namespace deck::bind {

namespace {
constexpr std::string_view kThreadDecl =
    "export interface AssistCheck {\n  id: string\n  status: string\n  title: string\n  detail?: string\n"
    "  fix?: string\n}\n\n"
    "export interface AssistRange {\n  n: number\n  p50: number\n  p90: number\n  insufficient: boolean\n}\n\n"
    "export interface AssistEstimate {\n  cost: AssistRange\n  turns: AssistRange\n  tokens: AssistRange\n"
    "  scope: string\n  suggestedBudgetUsd: number\n  budgetBasis: string\n}\n\n"
    "export interface AssistReport {\n  checks: AssistCheck[]\n  cannotDo: string[] | null\n"
    "  estimate: AssistEstimate\n  blocked: boolean\n  plan: string\n  willTouch: string[] | null\n"
    "  planCostUsd: number\n  planError?: string\n}\n\n"
    "export interface AssistFileChange {\n  path: string\n  kind: string\n  added: number\n  removed: number\n"
    "  restorable: boolean\n}\n\n"
    "export interface AssistThread {\n  id: string\n  sessionId: string\n  cwd: string\n  assistantId: string\n"
    "  title: string\n  status: string\n  firstPrompt: string\n  lastPrompt: string\n  costUsd: number\n"
    "  turns: number\n  budgetUsd: number\n  preflight?: AssistReport\n  checkpoint?: unknown\n"
    "  changes?: AssistFileChange[]\n  forkedFrom?: string\n  startedAt: string\n  updatedAt: string\n"
    "  live: boolean\n}\n";
}  // namespace

template <>
struct TsRecord<app::AssistThread> {
  static constexpr std::string_view kName = "AssistThread";
  static std::string Declaration() { return std::string(kThreadDecl); }
};

template <>
struct TsRecord<app::AssistThreadView> {
  static constexpr std::string_view kName = "AssistThreadView";
  static std::string Declaration() {
    // AssistThread and its parts come with the methods that return a thread.
    return "export interface AssistDenial {\n  toolName: string\n  toolUseId: string\n  input?: string\n}\n\n"
           "export interface AssistEvent {\n  threadId: string\n  seq: number\n  kind: string\n  at: string\n"
           "  text?: string\n  toolName?: string\n  toolUseId?: string\n  toolInput?: string\n  isError?: boolean\n"
           "  sessionId?: string\n  model?: string\n  mode?: string\n  costUsd?: number\n  turns?: number\n"
           "  denials?: AssistDenial[]\n  reason?: string\n  status?: string\n  note?: string\n}\n\n"
           "export interface AssistThreadView {\n  thread: AssistThread\n  events: AssistEvent[]\n}\n";
  }
};

template <>
struct TsRecord<app::AssistHistoryItem> {
  static constexpr std::string_view kName = "AssistHistoryItem";
  static std::string Declaration() {
    return "export interface AssistHistoryItem {\n  kind: string\n  threadId?: string\n  sessionId: string\n"
           "  cwd: string\n  project: string\n  title: string\n  firstPrompt: string\n  lastPrompt: string\n"
           "  updatedAt: string\n  costUsd?: number\n  turns?: number\n  status?: string\n"
           "  runningInTerminal: boolean\n}\n";
  }
};

template <>
struct TsRecord<app::AssistRestorePreview> {
  static constexpr std::string_view kName = "AssistRestorePreview";
  static std::string Declaration() {
    return "export interface AssistRestorePreview {\n  changes: AssistFileChange[]\n"
           "  notRestorable: string[] | null\n}\n";
  }
};

template <>
struct TsRecord<app::AssistRestoreResult> {
  static constexpr std::string_view kName = "AssistRestoreResult";
  static std::string Declaration() { return "export interface AssistRestoreResult {\n  restored: string[]\n}\n"; }
};

}  // namespace deck::bind

namespace deck::app {

Result<void> RegisterAssistBindings(bind::BindingTable& table) {
  if (auto r = table.Register("AssistStart", [](const AssistTaskRequest& req) { return AssistStart(req); }, {"req"});
      !r)
    return r;
  if (auto r = table.Register("AssistRecheck", [](const std::string& id) { return AssistRecheck(id); }, {"threadId"});
      !r)
    return r;
  if (auto r = table.Register(
          "AssistRun", [](const std::string& id, double budget) { return AssistRun(id, budget); },
          {"threadId", "budgetUsd"});
      !r)
    return r;
  if (auto r = table.Register(
          "AssistSend", [](const std::string& id, const std::string& text) { return AssistSend(id, text); },
          {"threadId", "text"});
      !r)
    return r;
  if (auto r = table.Register(
          "AssistAllowTool", [](const std::string& id, const std::string& rule) { return AssistAllowTool(id, rule); },
          {"threadId", "rule"});
      !r)
    return r;
  if (auto r = table.Register("AssistStop", [](const std::string& id) { return AssistStop(id); }, {"threadId"}); !r)
    return r;
  if (auto r = table.Register("AssistLiveCount", [] { return AssistLiveCount(); }); !r) return r;
  if (auto r = table.Register("AssistGetThread", [](const std::string& id) { return AssistGetThread(id); },
                              {"threadId"});
      !r)
    return r;
  if (auto r = table.Register("AssistListThreads", [](const std::string& q) { return AssistListThreads(q); },
                              {"search"});
      !r)
    return r;
  if (auto r = table.Register(
          "AssistResume",
          [](const std::string& sid, const std::string& dir, const std::string& prompt) {
            return AssistResume(sid, dir, prompt);
          },
          {"sessionId", "cwd", "prompt"});
      !r)
    return r;
  if (auto r = table.Register("AssistPickDirectory", [] { return AssistPickDirectory(); }); !r) return r;
  if (auto r = table.Register("AssistPreviewRestore", [](const std::string& id) { return AssistPreviewRestore(id); },
                              {"threadId"});
      !r)
    return r;
  if (auto r = table.Register(
          "AssistRestoreCheckpoint",
          [](const std::string& id, const std::vector<std::string>& paths, bool confirmed) {
            return AssistRestoreCheckpoint(id, paths, confirmed);
          },
          {"threadId", "paths", "confirmed"});
      !r)
    return r;
  return table.Register(
      "AssistFileDiff", [](const std::string& id, const std::string& path) { return AssistFileDiff(id, path); },
      {"threadId", "path"});
}

}  // namespace deck::app

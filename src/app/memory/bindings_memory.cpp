// The personal-memory front-end methods: thin, each behind the gate, with a
// time limit derived from the application's context and failures turned
// into the coded errors the page words by code.
#include <set>
#include <stdexcept>
#include <thread>

#include "app/app.h"
#include "app/memory/register.h"
#include "applog/applog.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "app/memory/memory_mcp.h"
#include "atomicfile/atomicfile.h"
#include "recallo/feedback/feedback.h"
#include "recallo/proposals/proposals.h"
#include "uiruntime/uiruntime.h"
#include "datadir/datadir.h"
#include <sstream>

namespace deck::app {
template <class Tag>
void to_json(nlohmann::ordered_json& j, const MemoryRecord<Tag>& v) {
  j = v.json;
}
template <class Tag>
void from_json(const nlohmann::ordered_json& j, MemoryRecord<Tag>& v) {
  v.json = j;
}

namespace rec {
inline constexpr std::string_view kItem =
    "export interface MemoryItem {\n  id: string\n  scope: string\n  project: string | null\n  section: string\n"
    "  name: string\n  description: string\n  body: string\n  origin: string\n  locked: boolean\n"
    "  sensitive: string[] | null\n  evidence: string[] | null\n  version: number\n  created_at: string\n"
    "  updated_at: string\n}\n";
struct Settings {
  static constexpr std::string_view kName = "MemorySettings";
  static std::string Decl() {
    return "export interface MemorySettings {\n  search_chats: boolean\n  generate: boolean\n"
           "  include_sensitive: boolean\n  model: string | null\n  updated_at: string | null\n"
           "  purged_items?: number\n}\n";
  }
};
struct Item {
  static constexpr std::string_view kName = "MemoryItem";
  static std::string Decl() { return std::string(kItem); }
};
struct Items {
  static constexpr std::string_view kName = "MemoryItemList";
  static std::string Decl() { return std::string(kItem) + "export type MemoryItemList = MemoryItem[]\n"; }
};
struct Instruction {
  static constexpr std::string_view kName = "MemoryInstructionResult";
  static std::string Decl() {
    return std::string(kItem) +
           "export interface MemoryInstruction {\n  id: string\n  kind: string\n  text: string\n"
           "  project: string | null\n  created_at: string\n}\n"
           "export interface MemoryInstructionResult {\n  instruction: MemoryInstruction\n"
           "  items_created: MemoryItem[] | null\n  matches: MemoryItem[] | null\n}\n";
  }
};
struct Synthesize {
  static constexpr std::string_view kName = "MemorySynthesizeResult";
  static std::string Decl() {
    return "export interface MemorySynthesizeResult {\n  run_id: string\n  state: string\n  outcome?: string\n"
           "  items_upserted?: number\n  items_rejected?: number\n  conversations_processed?: number\n"
           "  tokens_estimated?: number\n  rejects?: Record<string, number>\n  items_dropped?: number\n}\n";
  }
};
struct Import {
  static constexpr std::string_view kName = "MemoryImportResult";
  static std::string Decl() {
    return std::string(kItem) +
           "export interface MemoryImportResult {\n  parsed: { section: string; name: string; body: string }[] | null\n"
           "  unparsed_chars: number\n  items_created: MemoryItem[] | null\n  queued_for_synthesis: boolean\n"
           "  skipped_sensitive: number\n}\n";
  }
};
struct Reset {
  static constexpr std::string_view kName = "MemoryResetResult";
  static std::string Decl() {
    return "export interface MemoryResetResult {\n  items_removed: number\n  instructions_removed: number\n"
           "  tombstones_removed: number\n  log_rows_erased: number\n}\n";
  }
};
struct Clear {
  static constexpr std::string_view kName = "MemoryClearResult";
  static std::string Decl() {
    return "export interface MemoryClearResult {\n  conversations_removed: number\n  erased_rows: number\n"
           "  items_removed: string[] | null\n}\n";
  }
};
struct Conversations {
  static constexpr std::string_view kName = "MemoryConversationList";
  static std::string Decl() {
    return "export interface MemoryConversation {\n  conversation_id: string\n  source: string\n"
           "  project: string | null\n  title: string\n  first_at: string\n  last_at: string\n"
           "  message_count: number\n}\nexport type MemoryConversationList = MemoryConversation[]\n";
  }
};
struct DeleteConversation {
  static constexpr std::string_view kName = "MemoryDeleteConversationResult";
  static std::string Decl() {
    return "export interface MemoryDeleteConversationResult {\n  conversation_id: string\n  erased_rows: number\n"
           "  items_removed: string[] | null\n  receipt_id: string | null\n}\n";
  }
};
struct Proposals {
  static constexpr std::string_view kName = "MemoryProposalList";
  static std::string Decl() {
    return "export interface MemoryProposal {\n  id: string\n  kind: 'remember' | 'forget'\n  text: string\n"
           "  project: string\n  createdAt: string\n}\nexport type MemoryProposalList = MemoryProposal[]\n";
  }
};
struct Marks {
  static constexpr std::string_view kName = "MemoryFeedbackList";
  static std::string Decl() {
    return std::string(kItem) +
           "export interface MemoryFeedbackMark {\n  item_id: string\n  verdict: 'useful' | 'wrong'\n  note: string\n"
           "  marked_at: string\n  snapshot: MemoryItem\n}\nexport type MemoryFeedbackList = MemoryFeedbackMark[]\n";
  }
};
struct McpTools {
  static constexpr std::string_view kName = "MemoryMcpToolList";
  static std::string Decl() {
    return "export interface MemoryMcpTool {\n  id: string\n  config_path: string\n  tool_found: boolean\n"
           "  attached: boolean\n  stale: boolean\n  foreign: boolean\n  unreadable: boolean\n}\n"
           "export type MemoryMcpToolList = MemoryMcpTool[]\n";
  }
};
struct McpResult {
  static constexpr std::string_view kName = "MemoryMcpResult";
  static std::string Decl() {
    return "export interface MemoryMcpResult {\n  tool: string\n  config_path: string\n  backup_path: string\n"
           "  changed: boolean\n}\n";
  }
};
}  // namespace rec
}  // namespace deck::app

namespace deck::bind {

template <class Tag>
struct TsRecord<app::MemoryRecord<Tag>> {
  static constexpr std::string_view kName = Tag::kName;
  static std::string Declaration() { return Tag::Decl(); }
};

template <>
struct TsRecord<app::MemoryPrefs> {
  static constexpr std::string_view kName = "MemoryPrefs";
  static std::string Declaration() {
    return "export interface MemoryPrefs {\n  excluded_projects: string[]\n  include_assist_threads: boolean\n"
           "  consented_at: string\n  auto_start: boolean\n  sync_gemini: boolean\n  sync_codex: boolean\n"
           "  managed_sidecar: boolean\n}\n";
  }
};

template <>
struct TsRecord<app::MemorySyncReportView> {
  static constexpr std::string_view kName = "MemorySyncReport";
  static std::string Declaration() {
    return "export interface MemorySyncReport {\n  started_at: string\n  duration_ms: number\n  files: number\n"
           "  files_with_new: number\n  uploaded: number\n  duplicates: number\n  excluded: number\n"
           "  oversized: number\n  rejected: number\n  deleted_files: number\n"
           "  stopped: '' | 'canceled' | 'sync_disabled'\n  errors: string[] | null\n}\n";
  }
};

template <>
struct TsRecord<app::MemoryStatusView> {
  static constexpr std::string_view kName = "MemoryStatusView";
  static std::string Declaration() {
    return "export interface MemorySidecarStatus {\n  state: string\n  port: number\n  pid: number\n"
           "  engine_version: string\n  user_id: string\n  restarts: number\n  binary_path: string\n"
           "  data_dir: string\n  error: string\n  download_done: number\n  download_total: number\n"
           "  bin_dir: string\n  logs_dir: string\n  managed: boolean\n  pinned_version: string\n}\n"
           "export interface MemoryEngineStatus {\n"
           "  settings: { search_chats: boolean; generate: boolean; include_sensitive: boolean; model: string | null }\n"
           "  conversations: number\n  messages: number\n  items: number\n  pending_messages: number\n"
           "  synthesis: MemorySynthesisStatus\n}\n"
           "export interface MemoryRun {\n  run_id: string\n  started_at: string\n  finished_at: string | null\n"
           "  outcome: string\n  items_upserted: number\n  items_rejected: number\n  error: string | null\n"
           "  rejects: Record<string, number> | null\n  items_dropped: number\n  tokens_estimated: number\n}\n"
           "export interface MemorySynthesisStatus {\n  state: string\n  model_configured: boolean\n"
           "  tokens_today: number\n  daily_token_cap: number\n  consecutive_failures: number\n"
           "  last_run: MemoryRun | null\n  recent_runs: MemoryRun[] | null\n"
           "  reject_totals: Record<string, number> | null\n  dropped_total: number\n}\n"
           "export interface MemoryTool {\n  id: string\n  name: string\n}\n"
           "export interface MemoryStatusView {\n  sidecar: MemorySidecarStatus\n  engine: MemoryEngineStatus | null\n"
           "  engine_error: string\n  prefs: MemoryPrefs\n  prefs_error: string\n  registry_error: string\n"
           "  consented: boolean\n  sync: MemorySyncReport | null\n  tools: MemoryTool[]\n}\n";
  }
};

template <>
struct TsRecord<app::MemoryProject> {
  static constexpr std::string_view kName = "MemoryProject";
  static std::string Declaration() { return "export interface MemoryProject {\n  key: string\n  name: string\n}\n"; }
};

}  // namespace deck::bind

namespace deck::app {

namespace {

using J = nlohmann::ordered_json;
using namespace std::chrono_literals;

J toolsJSON() {
  J out = J::array();
  for (const auto& t : memoryTools()) out.push_back(ToJSON(t));
  return out;
}

}  // namespace

void to_json(J& j, const MemoryStatusView& v) { j = v.json; }
void to_json(J& j, const MemorySyncReportView& v) { j = v.json; }
void to_json(J& j, const MemoryPrefs& p) { j = ToJSON(p); }
void from_json(const J& j, MemoryPrefs& p) {
  MemoryPrefs out;
  if (auto r = FromJSON(j, out); !r) throw std::runtime_error(r.error().message());
  p = std::move(out);
}
void to_json(J& j, const MemoryProject& p) { j = ToJSON(p); }

Result<std::shared_ptr<memoryService>> memorySvc() {
  if (memoryLocked()) return Fail(newMemoryError("locked", std::string(kLockedMsg)));
  auto svc = Core().memory;
  if (!svc) return Fail(newMemoryError("unavailable", std::string(kUnavailableMsg)));
  return svc;
}

Result<MemoryStatusView> MemoryStatus() {
  auto svc = memorySvc();
  if (!svc) return Fail(svc.error());
  memoryService& s = **svc;
  J view = J::object();
  view["sidecar"] = s.manager() ? recallo::sidecar::ToJSON(s.manager()->Status()) : J(nullptr);
  view["engine"] = nullptr;
  view["engine_error"] = "";
  auto prefs = s.prefs().Load();
  view["prefs"] = ToJSON(prefs ? *prefs : MemoryPrefs{});
  view["prefs_error"] = prefs ? "" : prefs.error().message();
  const auto reg = s.registryError();
  view["registry_error"] = reg ? reg->message() : "";
  view["consented"] = prefs && !prefs->ConsentedAt.empty();
  if (auto c = s.client(); !c) {
    view["engine_error"] = c.error().message();
  } else if (auto st = (*c)->Status(ActiveAppContext().WithTimeout(3s)); !st) {
    view["engine_error"] = s.wrapErr(st.error()).message();
  } else {
    view["engine"] = recallo::ToJSON(*st);
  }
  view["sync"] = nullptr;
  if (auto core = s.core()) {
    if (auto last = core->syncer->LastReport()) view["sync"] = recallo::memsync::ToJSON(*last);
  }
  view["tools"] = toolsJSON();
  return MemoryStatusView{std::move(view)};
}

Result<void> MemoryStart() {
  auto svc = memorySvc();
  if (!svc) return Fail(svc.error());
  return (*svc)->start(ActiveAppContext());
}

Result<void> MemoryStop() {
  auto svc = memorySvc();
  if (!svc) return Fail(svc.error());
  return (*svc)->stop();
}

Result<void> MemoryInstallSidecar() {
  auto svc = memorySvc();
  if (!svc) return Fail(svc.error());
  auto s = *svc;
  // Returns at once; the page follows the install through memory:status.
  auto task = [s](std::stop_token) {
    if (auto r = s->installAndStart(ActiveAppContext().WithTimeout(20min)); !r) {
      applog::Printf("memory: install sidecar: %v", r.error());
    }
  };
  if (App* app = ActiveApp()) {
    app->Go("memory-install", task);
  } else {
    std::thread([task] { App::SafeGo("memory-install", [&] { task(std::stop_token()); }); }).detach();
  }
  return {};
}

Result<MemorySyncReportView> MemorySyncNow() {
  auto svc = memorySvc();
  if (!svc) return Fail(svc.error());
  auto core = (*svc)->core();
  if (!core) return Fail(core.error());
  auto rep = core->syncer->SyncOnce(ActiveAppContext().WithTimeout(600s));
  if (!rep) return Fail((*svc)->wrapErr(rep.error()));
  return MemorySyncReportView{recallo::memsync::ToJSON(*rep)};
}

Result<MemoryPrefs> MemoryGetPrefs() {
  auto svc = memorySvc();
  if (!svc) return Fail(svc.error());
  return (*svc)->prefs().Load();
}

Result<void> MemorySetPrefs(const MemoryPrefs& in) {
  auto svc = memorySvc();
  if (!svc) return Fail(svc.error());
  auto norm = normalizeMemoryPrefs(in);
  if (!norm) return Fail(norm.error());
  auto r = (*svc)->prefs().Update([&](MemoryPrefs& p) {
    // Consent once given is not withdrawn by an empty time.
    const std::string consented = norm->ConsentedAt.empty() ? p.ConsentedAt : norm->ConsentedAt;
    p = *norm;
    p.ConsentedAt = consented;
  });
  if (!r) return Fail(r.error());
  return {};
}

Result<std::vector<std::string>> MemoryResetDamagedFiles() {
  auto svc = memorySvc();
  if (!svc) return Fail(svc.error());
  return (*svc)->resetDamaged(ActiveAppContext());
}

Result<std::vector<MemoryProject>> MemoryProjects() {
  auto svc = memorySvc();
  if (!svc) return Fail(svc.error());
  std::set<std::string> keys;
  if (auto core = (*svc)->core()) {
    for (auto& k : core->syncer->Projects()) keys.insert(std::move(k));
  }
  if (auto c = (*svc)->client()) {
    if (auto items = (*c)->ListItems(ActiveAppContext().WithTimeout(3s), recallo::ItemFilter{})) {
      for (const auto& item : *items) {
        if (item.Project && !item.Project->empty()) keys.insert(*item.Project);
      }
    }
  }
  std::vector<MemoryProject> out;
  for (const auto& k : keys) out.push_back(MemoryProject{k, projectDisplayName(k)});
  sortProjects(out);
  return out;
}

namespace {

template <class F>
using CallResult = std::invoke_result_t<F, const Context&, const recallo::Client&>;

// The generic server call: the gate, the client, the time limit from the
// application's context, and the failure in the page's words.
template <class F>
CallResult<F> memoryCall(std::chrono::milliseconds limit, F&& op) {
  auto svc = memorySvc();
  if (!svc) return Fail(svc.error());
  auto c = (*svc)->client();
  if (!c) return Fail(c.error());
  auto r = op(ActiveAppContext().WithTimeout(limit), **c);
  if (!r) return Fail((*svc)->wrapErr(r.error()));
  return r;
}

void refresh() {
  if (auto s = currentMemoryService(); s && s->afterMutation) s->afterMutation();
}

template <class Tag, class T>
MemoryRecord<Tag> record(const T& v) {
  return MemoryRecord<Tag>{recallo::ToJSON(v)};
}

template <class Tag, class T>
MemoryRecord<Tag> listRecord(const std::vector<T>& v) {
  J out = J::array();
  for (const auto& e : v) out.push_back(recallo::ToJSON(e));
  return MemoryRecord<Tag>{std::move(out)};
}

Result<std::string> dataDir() {
  if (App* app = ActiveApp()) return app->DataDir();
  return datadir::AppDataBaseDir();
}

Result<recallo::proposals::Store> memoryProposals() {
  auto svc = memorySvc();
  if (!svc) return Fail(svc.error());
  auto dir = dataDir();
  if (!dir) return Fail(dir.error());
  return recallo::proposals::NewStore(JoinPath(*dir, "memory-pending"));
}

Result<recallo::feedback::Store> memoryFeedback() {
  auto svc = memorySvc();
  if (!svc) return Fail(svc.error());
  auto dir = dataDir();
  if (!dir) return Fail(dir.error());
  return recallo::feedback::NewStore(JoinPath(*dir, "memory-feedback"));
}

Error feedbackError(const Error& err) {
  if (err.Is(recallo::feedback::ErrInvalid())) return newMemoryError("feedback_invalid", err.message(), err);
  return err;
}

J markJSON(const recallo::feedback::Mark& m) { return recallo::feedback::ToJSON(m); }

J proposalJSON(const recallo::proposals::Proposal& p) {
  return J{{"id", p.ID}, {"kind", p.kind}, {"text", p.Text}, {"project", p.Project},
           {"createdAt", FormatRFC3339Nano(p.CreatedAt)}};
}

}  // namespace

Result<MemorySettingsView> MemoryGetSettings() {
  return memoryCall(20s, [](const Context& ctx, const recallo::Client& c) -> Result<MemorySettingsView> {
    auto r = c.GetSettings(ctx);
    if (!r) return Fail(r.error());
    return record<rec::Settings>(*r);
  });
}

Result<MemorySettingsView> MemoryUpdateSettings(const J& change) {
  auto patch = recallo::ReadSettingsPatch(change.dump());
  if (!patch) return Fail(patch.error());
  if (patch->Generate && *patch->Generate) {
    auto svc = memorySvc();
    if (!svc) return Fail(svc.error());
    auto prefs = (*svc)->prefs().Load();
    if (!prefs) return Fail(prefs.error());
    if (prefs->ConsentedAt.empty()) {
      return Fail(newMemoryError("consent_required",
                                 "打开「从对话生成记忆」之前需要先确认：整理时的对话摘录会经你自己的网关发给你选的模型并计费"));
    }
  }
  std::optional<recallo::Settings> got;
  auto r = memoryCall(20s, [&](const Context& ctx, const recallo::Client& c) -> Result<MemorySettingsView> {
    auto s = c.UpdateSettings(ctx, *patch);
    if (!s) return Fail(s.error());
    got = *s;
    return record<rec::Settings>(*s);
  });
  if (!r) return r;
  if (auto s = currentMemoryService()) {
    if (got) s->syncContextHook(got->Generate);
    refresh();
    s->kick();
  }
  return r;
}

Result<MemoryItemsView> MemoryListItems(const std::string& project) {
  return memoryCall(20s, [&](const Context& ctx, const recallo::Client& c) -> Result<MemoryItemsView> {
    recallo::ItemFilter f;
    f.Project = std::string(TrimSpace(project));
    auto r = c.ListItems(ctx, f);
    if (!r) return Fail(r.error());
    return listRecord<rec::Items>(*r);
  });
}

Result<MemoryItemView> MemoryCreateItem(const J& item) {
  recallo::NewItem in;
  if (auto d = recallo::FromJSON(item, in); !d) return Fail(d.error());
  auto r = memoryCall(20s, [&](const Context& ctx, const recallo::Client& c) -> Result<MemoryItemView> {
    auto got = c.CreateItem(ctx, in);
    if (!got) return Fail(got.error());
    return record<rec::Item>(*got);
  });
  if (r) refresh();
  return r;
}

Result<MemoryItemView> MemoryUpdateItem(const std::string& id, const J& change) {
  recallo::ItemPatch in;
  if (auto d = recallo::FromJSON(change, in); !d) return Fail(d.error());
  auto r = memoryCall(20s, [&](const Context& ctx, const recallo::Client& c) -> Result<MemoryItemView> {
    auto got = c.UpdateItem(ctx, id, in);
    if (!got) return Fail(got.error());
    return record<rec::Item>(*got);
  });
  if (r) refresh();
  return r;
}

Result<void> MemoryDeleteItem(const std::string& id) {
  auto r = memoryCall(20s, [&](const Context& ctx, const recallo::Client& c) { return c.DeleteItem(ctx, id); });
  if (!r) return Fail(r.error());
  refresh();
  return {};
}

Result<MemoryInstructionView> MemoryInstruct(const std::string& text, const std::string& project) {
  std::optional<std::string> p;
  if (auto t = TrimSpace(project); !t.empty()) p = std::string(t);
  bool created = false;
  auto r = memoryCall(20s, [&](const Context& ctx, const recallo::Client& c) -> Result<MemoryInstructionView> {
    auto got = c.Instruct(ctx, text, p);
    if (!got) return Fail(got.error());
    created = got->ItemsCreated && !got->ItemsCreated->empty();
    return record<rec::Instruction>(*got);
  });
  if (r && created) refresh();
  return r;
}

Result<MemorySynthesizeView> MemorySynthesizeNow() {
  constexpr auto kLimit = std::chrono::seconds(300);
  auto r = memoryCall(kLimit, [&](const Context& ctx, const recallo::Client& c) -> Result<MemorySynthesizeView> {
    // A waiting synthesis outlasts the supervisor's short request limit:
    // this one call gets the method's own limit.
    auto hc = std::make_shared<recallo::HTTPClient>(c.HTTP() ? *c.HTTP() : recallo::HTTPClient{});
    hc->timeout = kLimit;
    auto longer = recallo::NewClient(c.BaseURL(), c.APIKey(), c.UserID(), hc);
    auto got = longer->Synthesize(ctx, true);
    if (!got) return Fail(got.error());
    return record<rec::Synthesize>(*got);
  });
  if (r) refresh();
  return r;
}

Result<std::string> MemoryImportPrompt(const std::string& lang) {
  return memoryCall(20s, [&](const Context& ctx, const recallo::Client& c) -> Result<std::string> {
    auto got = c.ImportPrompt(ctx, lang);
    if (!got) return Fail(got.error());
    return got->Prompt;
  });
}

Result<MemoryImportView> MemoryImport(const std::string& text, bool dry_run) {
  auto r = memoryCall(20s, [&](const Context& ctx, const recallo::Client& c) -> Result<MemoryImportView> {
    auto got = c.Import(ctx, recallo::ImportRequest{text, dry_run, "other-assistant"});
    if (!got) return Fail(got.error());
    return record<rec::Import>(*got);
  });
  if (r && !dry_run) refresh();
  return r;
}

Result<std::string> MemoryExport(const std::string& format) {
  return memoryCall(20s, [&](const Context& ctx, const recallo::Client& c) { return c.Export(ctx, format); });
}

Result<MemoryResetView> MemoryReset() {
  auto r = memoryCall(20s, [&](const Context& ctx, const recallo::Client& c) -> Result<MemoryResetView> {
    auto got = c.Reset(ctx);
    if (!got) return Fail(got.error());
    return record<rec::Reset>(*got);
  });
  if (r) refresh();
  return r;
}

Result<MemoryClearView> MemoryClearSynced() {
  auto svc = memorySvc();
  if (!svc) return Fail(svc.error());
  auto c = (*svc)->client();
  if (!c) return Fail(c.error());
  const Context ctx = ActiveAppContext().WithTimeout(20s);
  auto settings = (*c)->GetSettings(ctx);
  if (!settings) return Fail((*svc)->wrapErr(settings.error()));
  if (settings->SearchChats || settings->Generate) {
    return Fail(newMemoryError("sync_switch_on",
                               "「搜索对话」或「生成记忆」开关还开着,清除后会马上重新同步;请先关闭两个开关再清除"));
  }
  auto cleared = (*c)->ClearConversations(ctx);
  if (!cleared) return Fail((*svc)->wrapErr(cleared.error()));
  if (auto core = (*svc)->core()) {
    if (auto r = core->syncer->ResetForResync((*c)->UserID()); !r) return Fail(r.error());
  }
  refresh();
  return record<rec::Clear>(*cleared);
}

Result<MemoryConversationsView> MemoryListConversations(int64_t limit) {
  return memoryCall(20s, [&](const Context& ctx, const recallo::Client& c) -> Result<MemoryConversationsView> {
    recallo::ListConversationsParams p;
    p.Limit = limit;
    auto got = c.ListConversations(ctx, p);
    if (!got) return Fail(got.error());
    return listRecord<rec::Conversations>(*got);
  });
}

Result<MemoryDeleteConversationView> MemoryDeleteConversation(const std::string& id, bool delete_files) {
  auto svc = memorySvc();
  if (!svc) return Fail(svc.error());
  auto core = (*svc)->core();
  if (!core) return Fail(core.error());
  auto out = core->syncer->DeleteConversation(ActiveAppContext().WithTimeout(20s), id, delete_files);
  if (out.Err) return Fail((*svc)->wrapErr(*out.Err));
  if (!out.Result) return Fail(Error("memory: the conversation delete gave no answer"));
  return record<rec::DeleteConversation>(*out.Result);
}

Result<MemoryProposalsView> MemoryPendingList() {
  auto store = memoryProposals();
  if (!store) return Fail(store.error());
  auto list = store->List();
  if (!list) return Fail(list.error());
  J out = J::array();
  for (const auto& p : *list) out.push_back(proposalJSON(p));
  return MemoryProposalsView{std::move(out)};
}

Result<MemoryInstructionView> MemoryPendingConfirm(const std::string& id, const std::string& project) {
  auto store = memoryProposals();
  if (!store) return Fail(store.error());
  const std::string pid(TrimSpace(id));
  auto p = store->Get(pid);
  if (!p) {
    if (p.error().Is(recallo::proposals::ErrGone())) {
      return Fail(newMemoryError("pending_gone", recallo::proposals::ErrGone().message(), p.error()));
    }
    return Fail(p.error());
  }
  const std::string key = p->kind == recallo::proposals::kRemember ? std::string(TrimSpace(project)) : "";
  auto r = MemoryInstruct(recallo::proposals::InstructionText(p->kind, p->Text), key);
  if (!r) return r;
  if (auto d = store->Dismiss(pid); !d) {
    applog::Printf("memory: remove the confirmed proposal %s from the queue: %v", pid, d.error());
  }
  return r;
}

Result<void> MemoryPendingDismiss(const std::string& id) {
  auto store = memoryProposals();
  if (!store) return Fail(store.error());
  return store->Dismiss(TrimSpace(id));
}

Result<void> MemoryMarkItem(const std::string& id, const std::string& verdict, const std::string& note) {
  auto store = memoryFeedback();
  if (!store) return Fail(store.error());
  recallo::feedback::Mark m;
  m.ItemID = std::string(TrimSpace(id));
  m.Verdict = verdict;
  m.Note = note;
  if (auto v = recallo::feedback::Validate(m); !v) return Fail(feedbackError(v.error()));
  auto items = MemoryListItems("");
  if (!items) return Fail(items.error());
  for (const auto& it : items->json) {
    if (!it.is_object() || it.value("id", std::string()) != m.ItemID) continue;
    if (auto d = recallo::FromJSON(it, m.Snapshot); !d) return Fail(d.error());
    if (auto w = store->Mark(m); !w) return Fail(feedbackError(w.error()));
    return {};
  }
  return Fail(newMemoryError("not_found", "这条记忆已不存在,没有打标"));
}

Result<MemoryMarksView> MemoryFeedbackList() {
  auto store = memoryFeedback();
  if (!store) return Fail(store.error());
  auto list = store->List();
  if (!list) return Fail(list.error());
  J out = J::array();
  for (const auto& m : *list) out.push_back(markJSON(m));
  return MemoryMarksView{std::move(out)};
}

Result<std::string> MemoryExportFeedbackCSV() {
  auto store = memoryFeedback();
  if (!store) return Fail(store.error());
  std::ostringstream out;
  if (auto r = store->ExportCSV(out); !r) return Fail(r.error());
  return out.str();
}

Result<MemoryMcpToolsView> MemoryMcpStatus() {
  auto svc = memorySvc();
  if (!svc) return Fail(svc.error());
  auto env = mcpEnv(**svc);
  if (!env) return Fail(env.error());
  J out = J::array();
  for (const auto& t : memoryMcpStatus(*env)) out.push_back(ToJSON(t));
  return MemoryMcpToolsView{std::move(out)};
}

namespace {
Result<MemoryMcpResultView> mcpEdit(const std::string& tool, bool attach) {
  auto svc = memorySvc();
  if (!svc) return Fail(svc.error());
  auto env = mcpEnv(**svc);
  if (!env) return Fail(env.error());
  auto r = memoryMcpEdit(*env, tool, attach);
  if (!r) return Fail(r.error());
  return MemoryMcpResultView{ToJSON(*r)};
}
}  // namespace

Result<MemoryMcpResultView> MemoryMcpAttach(const std::string& tool) { return mcpEdit(tool, true); }
Result<MemoryMcpResultView> MemoryMcpDetach(const std::string& tool) { return mcpEdit(tool, false); }

Result<std::string> MemorySaveFile(const std::string& file_name, const std::string& content) {
  auto svc = memorySvc();
  if (!svc) return Fail(svc.error());
  uiruntime::SaveDialogOptions opts;
  opts.title = "保存文件 / Save the file";
  opts.default_filename = std::string(TrimSpace(file_name));
  App* app = ActiveApp();
  auto path = uiruntime::SaveFileDialog(app ? app->Context() : uiruntime::Context{}, opts);
  if (!path) return Fail(path.error());
  if (path->empty()) return std::string();
  // What is remembered about the user: readable by the user alone.
  if (auto w = atomicfile::WriteFile(*path, content, 0600); !w) return Fail(w.error());
  return *path;
}

Result<void> RegisterMemoryBindings(bind::BindingTable& table) {
  if (auto r = table.Register("MemoryStatus", [] { return MemoryStatus(); }); !r) return r;
  if (auto r = table.Register("MemoryStart", [] { return MemoryStart(); }); !r) return r;
  if (auto r = table.Register("MemoryStop", [] { return MemoryStop(); }); !r) return r;
  if (auto r = table.Register("MemoryInstallSidecar", [] { return MemoryInstallSidecar(); }); !r) return r;
  if (auto r = table.Register("MemorySyncNow", [] { return MemorySyncNow(); }); !r) return r;
  if (auto r = table.Register("MemoryGetPrefs", [] { return MemoryGetPrefs(); }); !r) return r;
  if (auto r = table.Register("MemorySetPrefs", [](const MemoryPrefs& p) { return MemorySetPrefs(p); }, {"prefs"}); !r) {
    return r;
  }
  if (auto r = table.Register("MemoryResetDamagedFiles", [] { return MemoryResetDamagedFiles(); }); !r) return r;
  if (auto r = table.Register("MemoryProjects", [] { return MemoryProjects(); }); !r) return r;
  if (auto r = table.Register("MemoryGetSettings", [] { return MemoryGetSettings(); }); !r) return r;
  if (auto r = table.Register("MemoryUpdateSettings", [](J change) { return MemoryUpdateSettings(change); }, {"change"});
      !r) {
    return r;
  }
  if (auto r = table.Register("MemoryListItems", [](std::string p) { return MemoryListItems(p); }, {"project"}); !r) {
    return r;
  }
  if (auto r = table.Register("MemoryCreateItem", [](J item) { return MemoryCreateItem(item); }, {"item"}); !r) return r;
  if (auto r = table.Register(
          "MemoryUpdateItem", [](std::string id, J change) { return MemoryUpdateItem(id, change); }, {"id", "change"});
      !r) {
    return r;
  }
  if (auto r = table.Register("MemoryDeleteItem", [](std::string id) { return MemoryDeleteItem(id); }, {"id"}); !r) {
    return r;
  }
  if (auto r = table.Register(
          "MemoryInstruct", [](std::string text, std::string p) { return MemoryInstruct(text, p); }, {"text", "project"});
      !r) {
    return r;
  }
  if (auto r = table.Register("MemorySynthesizeNow", [] { return MemorySynthesizeNow(); }); !r) return r;
  if (auto r = table.Register("MemoryImportPrompt", [](std::string lang) { return MemoryImportPrompt(lang); }, {"lang"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "MemoryImport", [](std::string text, bool dry) { return MemoryImport(text, dry); }, {"text", "dryRun"});
      !r) {
    return r;
  }
  if (auto r = table.Register("MemoryExport", [](std::string f) { return MemoryExport(f); }, {"format"}); !r) return r;
  if (auto r = table.Register("MemoryReset", [] { return MemoryReset(); }); !r) return r;
  if (auto r = table.Register("MemoryClearSynced", [] { return MemoryClearSynced(); }); !r) return r;
  if (auto r = table.Register(
          "MemoryListConversations", [](int64_t limit) { return MemoryListConversations(limit); }, {"limit"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "MemoryDeleteConversation",
          [](std::string id, bool files) { return MemoryDeleteConversation(id, files); }, {"id", "deleteFiles"});
      !r) {
    return r;
  }
  if (auto r = table.Register("MemoryPendingList", [] { return MemoryPendingList(); }); !r) return r;
  if (auto r = table.Register(
          "MemoryPendingConfirm", [](std::string id, std::string p) { return MemoryPendingConfirm(id, p); },
          {"id", "project"});
      !r) {
    return r;
  }
  if (auto r = table.Register("MemoryPendingDismiss", [](std::string id) { return MemoryPendingDismiss(id); }, {"id"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "MemoryMarkItem",
          [](std::string id, std::string verdict, std::string note) { return MemoryMarkItem(id, verdict, note); },
          {"id", "verdict", "note"});
      !r) {
    return r;
  }
  if (auto r = table.Register("MemoryFeedbackList", [] { return MemoryFeedbackList(); }); !r) return r;
  if (auto r = table.Register("MemoryExportFeedbackCSV", [] { return MemoryExportFeedbackCSV(); }); !r) return r;
  if (auto r = table.Register("MemoryMcpStatus", [] { return MemoryMcpStatus(); }); !r) return r;
  if (auto r = table.Register("MemoryMcpAttach", [](std::string tool) { return MemoryMcpAttach(tool); }, {"tool"}); !r) {
    return r;
  }
  if (auto r = table.Register("MemoryMcpDetach", [](std::string tool) { return MemoryMcpDetach(tool); }, {"tool"}); !r) {
    return r;
  }
  return table.Register(
      "MemorySaveFile", [](std::string name, std::string content) { return MemorySaveFile(name, content); },
      {"fileName", "content"});
}

}  // namespace deck::app

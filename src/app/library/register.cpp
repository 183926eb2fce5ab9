#include "app/library/register.h"

#include <nlohmann/json.hpp>

#include "agenttemplate/agenttemplate.h"
#include "app/app.h"
#include "app/services.h"
#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "promptlib/promptlib.h"
#include "uiruntime/uiruntime.h"

namespace deck::app {

void to_json(bind::Json& j, const RulesMarketResult& r) { j = {{"success", r.success}, {"message", r.message}}; }

void to_json(bind::Json& j, const RulesMarketWriteResult& r) {
  j = {{"success", r.success}, {"message", r.message}};
  if (!r.path.empty()) j["path"] = r.path;
  if (r.appended) j["appended"] = true;
  if (r.skipped) j["skipped"] = true;
}

}  // namespace deck::app

namespace deck::bind {

template <>
struct TsRecord<rulesmarket::RuleTemplate> {
  static constexpr std::string_view kName = "RuleTemplate";
  static std::string Declaration() {
    return "export interface RuleTemplate {\n  id: string\n  name: string\n  category: string\n  framework: string\n"
           "  description: string\n  format: string\n  source_url: string\n  content: string\n  etag?: string\n"
           "  fetched_at: string\n}\n";
  }
};

template <>
struct TsRecord<app::RulesMarketResult> {
  static constexpr std::string_view kName = "RulesMarketResult";
  static std::string Declaration() {
    return "export interface RulesMarketResult {\n  success: boolean\n  message: string\n}\n";
  }
};

template <>
struct TsRecord<app::RulesMarketWriteResult> {
  static constexpr std::string_view kName = "RulesMarketWriteResult";
  static std::string Declaration() {
    return "export interface RulesMarketWriteResult {\n  success: boolean\n  message: string\n  path?: string\n"
           "  appended?: boolean\n  skipped?: boolean\n}\n";
  }
};

template <>
struct TsRecord<promptlib::Prompt> {
  static constexpr std::string_view kName = "Prompt";
  static std::string Declaration() {
    return "export interface Prompt {\n  id: string\n  name: string\n  category: string\n  tags: string[] | null\n"
           "  content: string\n  targetTools: string[] | null\n  createdAt: string\n  updatedAt: string\n}\n";
  }
};

template <>
struct TsRecord<agenttemplate::Template> {
  static constexpr std::string_view kName = "AgentTemplate";
  static std::string Declaration() {
    return "export interface AgentTemplate {\n  id: string\n  displayName: string\n  icon: string\n  toolType: string\n"
           "  modelId: string\n  systemPrompt: string\n  tags: string[]\n  mcpServers: string[]\n"
           "  capabilities: string[]\n  budgetTokens: number\n  budgetUsd: number\n  budgetPeriod: string\n"
           "  budgetPolicy: string\n  guardrails: string[]\n  useCases: string[]\n  notes: string\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

namespace {

uiruntime::Context windowContext() {
  App* app = ActiveApp();
  return app ? app->Context() : uiruntime::Context{};
}

Result<promptlib::Store*> promptStore() {
  if (promptlib::Store* store = Core().promptStr.get()) return store;
  return Fail("prompt store not initialized");
}

const std::vector<uiruntime::FileFilter> kJSONFilter = {{"JSON", "*.json"}};

}  // namespace

RulesMarketResult RulesMarketRefresh(const std::string& url) {
  if (url.empty()) return {false, "url required"};
  auto refreshed = rulesmarket::Market().RefreshFromRemote(ActiveAppContext(), url);
  if (!refreshed) return {false, refreshed.error().message()};
  return {true, "ok"};
}

RulesMarketWriteResult RulesMarketWrite(const std::string& project_dir, const rulesmarket::RuleTemplate& tpl,
                                        const std::string& format, bool overwrite) {
  auto written = rulesmarket::Market().WriteRuleToProject(ActiveAppContext(), project_dir, tpl, format, overwrite);
  if (!written) return {false, written.error().message(), "", false, false};
  const char* message = written->Appended ? "appended" : written->Skipped ? "already present" : "written";
  return {true, message, written->Path, written->Appended, written->Skipped};
}

Result<std::string> ExportPrompts() {
  auto store = promptStore();
  if (!store) return Fail(store.error());
  auto text = (*store)->ExportAll();
  if (!text) return Fail(text.error());
  uiruntime::SaveDialogOptions opts;
  opts.title = "Export Prompts";
  opts.default_filename = "prompts-export.json";
  opts.filters = kJSONFilter;
  auto path = uiruntime::SaveFileDialog(windowContext(), opts);
  if (!path) return Fail(path.error());
  if (path->empty()) return std::string();
  // The user's own file in a folder they chose.
  if (auto w = atomicfile::WriteFile(*path, *text, 0644); !w) {
    return Fail(Errorf("failed to write export file: %w", w.error()));
  }
  return *path;
}

Result<int> ImportPrompts() {
  auto store = promptStore();
  if (!store) return Fail(store.error());
  uiruntime::OpenDialogOptions opts;
  opts.title = "Import Prompts";
  opts.filters = kJSONFilter;
  auto path = uiruntime::OpenFileDialog(windowContext(), opts);
  if (!path) return Fail(path.error());
  if (path->empty()) return -1;
  auto text = ReadFile(*path);
  if (!text) return Fail(Errorf("failed to read import file: %w", text.error()));
  return (*store)->ImportFromJSON(*text);
}

Result<void> RegisterLibraryBindings(bind::BindingTable& table) {
  if (auto r = table.Register("RulesMarketList", [] { return rulesmarket::Market().ListTemplates(); }); !r) return r;
  if (auto r = table.Register("RulesMarketRefresh", RulesMarketRefresh, {"url"}); !r) return r;
  if (auto r = table.Register("RulesMarketWrite", RulesMarketWrite, {"projectDir", "template", "format", "overwrite"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "ListPrompts",
          [](std::string category) -> Result<std::vector<promptlib::Prompt>> {
            if (promptlib::Store* store = Core().promptStr.get()) return store->ListPrompts(category);
            return promptlib::GetBuiltinPrompts();
          },
          {"category"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "SavePrompt",
          [](promptlib::Prompt prompt) -> Result<void> {
            auto store = promptStore();
            if (!store) return Fail(store.error());
            return (*store)->SavePrompt(std::move(prompt));
          },
          {"prompt"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "DeletePrompt",
          [](std::string id) -> Result<void> {
            auto store = promptStore();
            if (!store) return Fail(store.error());
            return (*store)->DeletePrompt(id);
          },
          {"id"});
      !r) {
    return r;
  }
  if (auto r = table.Register("GetBuiltinPrompts", [] { return promptlib::GetBuiltinPrompts(); }); !r) return r;
  if (auto r = table.Register("ExportPrompts", ExportPrompts); !r) return r;
  if (auto r = table.Register("ImportPrompts", ImportPrompts); !r) return r;
  if (auto r = table.Register("ListBuiltinTemplates", [] { return agenttemplate::AllTemplates(); }); !r) return r;
  return table.Register(
      "GetBuiltinTemplate", [](std::string id) { return agenttemplate::GetTemplate(id); }, {"id"});
}

}  // namespace deck::app

// The typed configuration editor: for each of the seven tools the same eight
// methods (default document, save, load, list, delete, validate, preview
// text, export), registered from one table. They keep no state of their own
// beyond the container's store and validator.
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "app/app.h"
#include "app/configs/document_ts.h"
#include "app/configs/register.h"
#include "app/services.h"
#include "config/documents.h"
#include "config/store.h"
#include "generator/generator.h"
#include "uiruntime/uiruntime.h"
#include "validator/validator.h"

namespace deck::bind {

template <>
struct TsRecord<validator::ValidationResult> {
  static constexpr std::string_view kName = "ValidationResult";
  static std::string Declaration() {
    return "export interface ValidationError {\n"
           "  field: string\n"
           "  message: string\n"
           "}\n"
           "export interface ValidationResult {\n"
           "  valid: boolean\n"
           "  errors: ValidationError[] | null\n"
           "}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

namespace {

Result<const config::Store*> ConfigStore() {
  const config::Store* store = Core().store.get();
  if (store == nullptr) return Fail(Error("config store not initialized"));
  return store;
}

// The folder the user picks for an export; cancelling is an error so that
// nothing is written.
Result<std::string> ExportFolder() {
  App* app = ActiveApp();
  uiruntime::OpenDialogOptions opts;
  opts.title = "Select Export Directory";
  auto dir = uiruntime::OpenDirectoryDialog(app ? app->Context() : platform::shell::WindowContext(), opts);
  if (!dir) return Fail(dir.error());
  if (dir->empty()) return Fail(Error("no directory selected"));
  return *dir;
}

// One tool's row of the table.
template <class D, class G>
struct DocumentTool {
  std::string_view part;   // the tool's part of the method names
  std::string_view store;  // its folder in the store
  D (*defaults)();
  validator::ValidationResult (validator::Validator::*validate)(const D*) const;
};

template <class D>
const D* Ptr(const std::optional<D>& doc) {
  return doc ? &*doc : nullptr;
}

template <class D, class G>
Result<void> RegisterDocumentMethods(bind::BindingTable& table, const DocumentTool<D, G>& tool) {
  const std::string part(tool.part);
  const std::string store_name(tool.store);
  auto name = [&](std::string_view verb, std::string_view tail = "Config") {
    return std::string(verb) + part + std::string(tail);
  };
  if (auto r = table.Register(name("GetDefault"), [f = tool.defaults] { return f(); }); !r) return r;
  if (auto r = table.Register(
          name("Save"),
          [store_name](std::string doc_name, std::optional<D> doc) -> Result<void> {
            auto store = ConfigStore();
            if (!store) return Fail(store.error());
            return (*store)->saveConfig(store_name, doc_name, Ptr(doc));
          },
          {"name", "config"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          name("Load"),
          [store_name](std::string doc_name) -> Result<D> {
            auto store = ConfigStore();
            if (!store) return Fail(store.error());
            D doc;
            if (auto loaded = (*store)->loadConfig(store_name, doc_name, doc); !loaded) return Fail(loaded.error());
            return doc;
          },
          {"name"});
      !r) {
    return r;
  }
  if (auto r = table.Register(name("List", "Configs"),
                              [store_name]() -> Result<std::optional<std::vector<std::string>>> {
                                auto store = ConfigStore();
                                if (!store) return Fail(store.error());
                                return (*store)->ListConfigs(store_name);
                              });
      !r) {
    return r;
  }
  if (auto r = table.Register(
          name("Delete"),
          [store_name](std::string doc_name) -> Result<void> {
            auto store = ConfigStore();
            if (!store) return Fail(store.error());
            return (*store)->DeleteConfig(store_name, doc_name);
          },
          {"name"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          name("Validate"),
          [check = tool.validate](std::optional<D> doc) { return (Core().validator.*check)(Ptr(doc)); }, {"config"});
      !r) {
    return r;
  }
  if constexpr (std::is_same_v<G, generator::GeminiGenerator>) {
    // Gemini's preview is its GEMINI.md; its export writes two files.
    if (auto r = table.Register(
            name("Generate"), [](std::optional<D> doc) { return G{}.GenerateMarkdown(Ptr(doc)); }, {"config"});
        !r) {
      return r;
    }
    return table.Register(
        name("Export"),
        [](std::optional<D> doc) -> Result<std::vector<std::string>> {
          auto dir = ExportFolder();
          if (!dir) return Fail(dir.error());
          auto written = G{}.GenerateAll(Ptr(doc), *dir);
          if (written.error) return Fail(*written.error);
          return written.paths;
        },
        {"config"});
  } else {
    if (auto r = table.Register(
            name("Generate"), [](std::optional<D> doc) { return G{}.GenerateString(Ptr(doc)); }, {"config"});
        !r) {
      return r;
    }
    return table.Register(
        name("Export"),
        [](std::optional<D> doc) -> Result<std::string> {
          auto dir = ExportFolder();
          if (!dir) return Fail(dir.error());
          return G{}.Generate(Ptr(doc), *dir);
        },
        {"config"});
  }
}

}  // namespace

Result<void> RegisterTypedConfigBindings(bind::BindingTable& table) {
  using validator::Validator;
  using namespace config;
  using namespace generator;
  if (auto r = RegisterDocumentMethods(table, DocumentTool<ClaudeConfig, ClaudeGenerator>{
                                                  "Claude", "claude", DefaultClaudeConfig, &Validator::ValidateClaudeConfig});
      !r) {
    return r;
  }
  if (auto r = RegisterDocumentMethods(table, DocumentTool<CodexConfig, CodexGenerator>{
                                                  "Codex", "codex", DefaultCodexConfig, &Validator::ValidateCodexConfig});
      !r) {
    return r;
  }
  if (auto r = RegisterDocumentMethods(table, DocumentTool<GeminiConfig, GeminiGenerator>{
                                                  "Gemini", "gemini", DefaultGeminiConfig, &Validator::ValidateGeminiConfig});
      !r) {
    return r;
  }
  if (auto r = RegisterDocumentMethods(
          table, DocumentTool<PicoClawConfig, PicoClawGenerator>{"PicoClaw", "picoclaw", DefaultPicoClawConfig,
                                                                 &Validator::ValidatePicoClawConfig});
      !r) {
    return r;
  }
  if (auto r = RegisterDocumentMethods(
          table, DocumentTool<NullClawConfig, NullClawGenerator>{"NullClaw", "nullclaw", DefaultNullClawConfig,
                                                                 &Validator::ValidateNullClawConfig});
      !r) {
    return r;
  }
  if (auto r = RegisterDocumentMethods(
          table, DocumentTool<ZeroClawConfig, ZeroClawGenerator>{"ZeroClaw", "zeroclaw", DefaultZeroClawConfig,
                                                                 &Validator::ValidateZeroClawConfig});
      !r) {
    return r;
  }
  return RegisterDocumentMethods(table, DocumentTool<OpenClawConfig, OpenClawGenerator>{
                                            "OpenClaw", "openclaw", DefaultOpenClawConfig,
                                            &Validator::ValidateOpenClawConfig});
}

}  // namespace deck::app

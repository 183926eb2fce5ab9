// The per-model steps of the local model page: picking and checking the
// weights file, the import with its preview, cancel and undo, and the
// model's self-test.
#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/localstack/register.h"
#include "base/strings.h"
#include "localstack/errors.h"
#include "localstack/importer.h"
#include "localstack/verify.h"

namespace deck::app {

namespace ls = localstack;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

Context appContext(App* app) { return app ? Context(app->StopToken()) : Context(); }

constexpr auto kPickCheckLimit = std::chrono::minutes(15);
constexpr auto kPreviewLimit = 15s;
constexpr auto kUndoLimit = 120s;

// "*.gguf" from the file name's extension, "*" without one.
std::string filterPattern(std::string_view file_name) {
  const size_t slash = file_name.find_last_of("/\\");
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "*";
  return "*" + ToLowerASCII(file_name.substr(dot));
}

std::string storeDir(const ls::localStackEnv& env) {
  auto store = env.Store ? env.Store() : nullptr;
  return store ? store->Dir() : std::string();
}

}  // namespace

Result<ls::PickResult> LocalStackPickWeights(const std::string& model_id) {
  App* app = ActiveApp();
  const auto env = localStack(app);
  auto step = ls::localStackStep(env, model_id);
  if (!step) return Fail(step.error());
  const std::string pattern = filterPattern(step->Model.FileName);
  ls::PickOptions opts;
  opts.Title = "Choose the model file";
  opts.Filters = {{"Model file (" + pattern + ")", pattern}};
  const Context base = appContext(app);
  Result<std::string> picked =
      env.PickFile ? env.PickFile(base, opts) : Result<std::string>(Fail(deck::Error("no file dialog")));
  if (!picked) return Fail(ls::WrapErr(ls::CodeInput, "the file dialog could not open", picked.error()));
  if (picked->empty()) {
    ls::PickResult r;
    r.Cancelled = true;
    return r;
  }
  ls::PickResult r = ls::CheckPickedWeights(base.WithTimeout(kPickCheckLimit), *picked, nullptr, step->Model, {});
  if (r.Error.empty()) {
    auto def = ls::weightsFile(env, *step);
    const bool inside = def && ls::InDir(*picked, ParentDir(*def));
    if (!inside && env.Store) {
      if (auto store = env.Store()) (void)store->RecordWeightsSource(step->Model.ID, *picked);
    }
  }
  return r;
}

Result<ls::ImportPreview> LocalStackImportPreview(const std::string& model_id, const std::string& path) {
  App* app = ActiveApp();
  const auto env = localStack(app);
  auto step = ls::localStackStep(env, model_id);
  if (!step) return Fail(step.error());
  auto source = ls::importSource(env, *step, path);
  if (!source) return Fail(source.error());
  return ls::PreviewImport(appContext(app).WithTimeout(kPreviewLimit), *source, storeDir(env), step->Model,
                           ls::importDeps(env, step->Runtime));
}

Result<ls::ImportPreview> LocalStackImportApply(const std::string& model_id, const std::string& path, bool recycle) {
  App* app = ActiveApp();
  const auto env = localStack(app);
  auto step = ls::localStackStep(env, model_id);
  if (!step) return Fail(step.error());
  const std::string& tag = step->Model.Tag;
  if (auto r = env.Audit("option.write", "localstack.import", tag, Json()); !r) return Fail(r.error());
  Result<ls::ImportPreview> out = [&]() -> Result<ls::ImportPreview> {
    // Shared with the slot: a cancel that took the function just before the
    // import ended must still find the scope alive.
    auto scope = std::make_shared<ls::CancelScope>(appContext(app));
    if (auto busy = ls::importSlot::take([scope] { scope->cancel(); })) {
      scope->cancel();
      return Fail(*busy);
    }
    struct releaser {
      ls::CancelScope& scope;
      ~releaser() {
        ls::importSlot::release();
        scope.cancel();
      }
    } release_on_exit{*scope};
    auto source = ls::importSource(env, *step, path);
    if (!source) return Fail(source.error());
    auto def = ls::weightsFile(env, *step);
    if (!def) return Fail(def.error());
    auto store = env.Store ? env.Store() : nullptr;
    ls::ImportOpts opts{recycle, ParentDir(*def)};
    return ls::ApplyImportOpts(scope->ctx(), step->Runtime.ID, *source, store.get(), step->Model,
                               ls::importDeps(env, step->Runtime), opts);
  }();
  env.Outcome("localstack.import", tag, Json{{"model", tag}}, out ? std::nullopt : std::optional<Error>(out.error()));
  return out;
}

Result<void> LocalStackImportCancel() {
  ls::importSlot::cancelRunning();
  return {};
}

Result<void> LocalStackImportUndo(const std::string& model_id) {
  App* app = ActiveApp();
  const auto env = localStack(app);
  auto step = ls::localStackStep(env, model_id);
  if (!step) return Fail(step.error());
  const std::string& tag = step->Model.Tag;
  if (auto r = env.Audit("option.write", "localstack.import.undo", tag, Json()); !r) return Fail(r.error());
  auto store = env.Store ? env.Store() : nullptr;
  Result<void> out =
      ls::UndoImport(appContext(app).WithTimeout(kUndoLimit), tag, store.get(), ls::importDeps(env, step->Runtime));
  env.Outcome("localstack.import.undo", tag, Json(), out ? std::nullopt : std::optional<Error>(out.error()));
  return out;
}

Result<ls::VerifyResult> LocalStackVerify(const std::string& model_id) {
  App* app = ActiveApp();
  const auto env = localStack(app);
  auto step = ls::localStackStep(env, model_id);
  if (!step) return Fail(step.error());
  ls::VerifyRun run = ls::beginVerify(appContext(app));
  ls::VerifyResult r = env.Verify ? env.Verify(run.ctx, step->Runtime.APIBase, step->Model.Tag)
                                  : ls::Verify(run.ctx, step->Runtime.APIBase, step->Model.Tag);
  if (run.ctx.token().stop_requested()) {
    run.done();
    return Fail(ls::Errf(ls::CodeCancelled, "the self-test was stopped"));
  }
  if (r.OK && env.Store) {
    if (auto store = env.Store()) (void)store->RecordVerified(step->Model.Tag, Now());
  }
  run.done();
  return r;
}

Result<void> LocalStackVerifyCancel() {
  ls::cancelVerify();
  return {};
}

Result<void> RegisterLocalStackImportBindings(bind::BindingTable& table) {
  if (auto r = table.Register("LocalStackPickWeights", [](const std::string& id) { return LocalStackPickWeights(id); },
                              {"modelId"});
      !r)
    return r;
  if (auto r = table.Register(
          "LocalStackImportPreview",
          [](const std::string& id, const std::string& path) { return LocalStackImportPreview(id, path); },
          {"modelId", "path"});
      !r)
    return r;
  if (auto r = table.Register(
          "LocalStackImportApply",
          [](const std::string& id, const std::string& path, bool recycle) {
            return LocalStackImportApply(id, path, recycle);
          },
          {"modelId", "path", "recycleSource"});
      !r)
    return r;
  if (auto r = table.Register("LocalStackImportCancel", [] { return LocalStackImportCancel(); }, {}); !r) return r;
  if (auto r = table.Register("LocalStackImportUndo", [](const std::string& id) { return LocalStackImportUndo(id); },
                              {"modelId"});
      !r)
    return r;
  if (auto r = table.Register("LocalStackVerify", [](const std::string& id) { return LocalStackVerify(id); },
                              {"modelId"});
      !r)
    return r;
  return table.Register("LocalStackVerifyCancel", [] { return LocalStackVerifyCancel(); }, {});
}

}  // namespace deck::app

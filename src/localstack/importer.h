// The weights file and its import into the engine: the tag rule, the
// one-line model description ("Modelfile"), the size and SHA-256 checks of a
// file against its catalogue row, a preview of the import that writes
// nothing, the import itself (the engine's "create" run, proved by its model
// list and recorded as made by this program) and its undo, allowed only for
// models this program made. Also the preamble every per-model step shares.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/time.h"
#include "installplan/deps.h"
#include "localmodel/localmodel.h"
#include "localstack/service.h"
#include "localstack/store.h"
#include "modelcatalog/localstack.h"

namespace deck::localstack {

using modelcatalog::LocalModelSpec;
using modelcatalog::LocalRuntimeSpec;

// The operations the import steps call, replaceable as a whole.
struct ImportDeps {
  std::function<installplan::ExecResult(const Context&, const installplan::ExecSpec&)> Exec;
  std::function<Result<std::string>()> Exe;
  std::function<bool(const Context&)> Running;
  std::function<bool(const Context&, const std::string& tag)> HasModel;
  std::function<Result<FileInfo>(const std::string&)> Stat;
  std::function<Time()> Now;
  std::function<Result<void>(const Context&, const std::string& path)> Trash;

  // Stat and Now filled with the system's when unset.
  ImportDeps withDefaults() const;
};

struct ImportOpts {
  bool RecycleSource = false;
  // Only a file directly in this folder is ever recycled.
  std::string DownloadDir;
};

struct ImportPreview {
  std::string ModelTag;
  std::string SourcePath;
  int64_t SourceBytes = 0;
  std::string ModelfilePath;
  std::string ModelfileContent;
  std::string Command;
  int64_t ExtraDiskBytes = 0;
  bool AlreadyThere = false;
  std::vector<std::string> Warnings;
};
void to_json(nlohmann::ordered_json& j, const ImportPreview& p);

struct PickResult {
  bool Cancelled = false;
  std::string Path;
  int64_t SizeBytes = 0;
  int64_t ExpectedBytes = 0;
  bool SizeOK = false;
  bool ShaChecked = false;
  bool ShaOK = false;
  std::string Error;
};
void to_json(nlohmann::ordered_json& j, const PickResult& r);

inline constexpr size_t kTailBytes = 300;

// 1-64 bytes of [a-z0-9._-], not starting with "-" or ".".
bool ValidTag(std::string_view tag);
// "FROM <path>\n" for an absolute, printable path without double quotes.
Result<std::string> BuildModelfile(std::string_view path);
// The file's size; a wrong size is an error that still carries the size.
struct SizeCheck {
  int64_t Size = 0;
  std::optional<deck::Error> Err;
};
SizeCheck CheckWeightsFile(const std::string& path, const ImportDeps& deps, const LocalModelSpec& model);

using Progress = std::function<void(int64_t done, int64_t total)>;
struct ShaCheck {
  bool Checked = false;
  bool OK = false;
  std::optional<deck::Error> Err;
};
// Streams the file through SHA-256 against the row's digest (either case);
// an empty digest checks nothing.
ShaCheck VerifyWeightsSHA(const Context& ctx, const std::string& path, const Progress& progress,
                          const LocalModelSpec& model);
// Size first (a wrong size is never hashed), then the digest.
PickResult CheckPickedWeights(const Context& ctx, const std::string& path, const Progress& progress,
                              const LocalModelSpec& model, const ImportDeps& deps);
// The file lies directly in dir (exact comparison after cleaning).
bool InDir(std::string_view file, std::string_view dir);
// Some name is the tag, or the tag, ":" and a variant.
bool HasModelTag(const std::vector<localmodel::Model>& models, std::string_view tag);
// The trimmed text's last max bytes from a character start, "…" in front when cut.
std::string tail(std::string_view text, size_t max);

// What the import would do; nothing is written.
Result<ImportPreview> PreviewImport(const Context& ctx, const std::string& source, const std::string& store_dir,
                                    const LocalModelSpec& model, const ImportDeps& deps);
Result<ImportPreview> ApplyImportOpts(const Context& ctx, const std::string& runtime_id, const std::string& source,
                                      Store* store, const LocalModelSpec& model, const ImportDeps& deps,
                                      const ImportOpts& opts);
// Removes a model this program created, its description file and its record.
Result<void> UndoImport(const Context& ctx, const std::string& tag, Store* store, const ImportDeps& deps);

// The description file of a tag under the store folder.
std::string modelfilePath(const std::string& store_dir, const std::string& tag);

// The engine and model a per-model step works on.
struct StepChoice {
  LocalRuntimeSpec Runtime;
  LocalModelSpec Model;
};
// App-mode gate, model lookup, the first engine of the table.
Result<StepChoice> localStackStep(const localStackEnv& env, std::string_view model_id);
// ~/Models/<engine id>/<file name>.
Result<std::string> weightsFile(const localStackEnv& env, const StepChoice& c);
// The given path, else the default location when its size fits, else a
// remembered pick when its size fits, else the default location.
Result<std::string> importSource(const localStackEnv& env, const StepChoice& c, std::string_view path);
ImportDeps importDeps(const localStackEnv& env, const LocalRuntimeSpec& runtime);

// A cancellable child of a context: cancel() or the parent's stop ends it.
class CancelScope {
 public:
  explicit CancelScope(const Context& parent);
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  const Context& ctx() const { return ctx_; }
  void cancel() { src_.request_stop(); }

 private:
  std::stop_source src_;
  std::optional<std::stop_callback<std::function<void()>>> link_;
  Context ctx_;
};

// The one import that may run: take() fails with "ls-busy" while another
// holds the slot; release() empties it; cancelRunning() stops the holder.
namespace importSlot {
std::optional<deck::Error> take(std::function<void()> cancel);
void release();
void cancelRunning();
}  // namespace importSlot

}  // namespace deck::localstack

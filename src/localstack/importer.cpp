#include "localstack/importer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "localstack/errors.h"
#include "localstack/runtime.h"
#include "platform/process/process.h"

namespace deck::localstack {

namespace ip = installplan;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr size_t kReadBuffer = size_t{1} << 20;
constexpr size_t kReadChunk = size_t{4} << 20;
constexpr auto kCreateLimit = std::chrono::minutes(10);
constexpr auto kRemoveLimit = std::chrono::seconds(60);
constexpr auto kRecheckLimit = std::chrono::seconds(15);

std::string quoteForDisplay(const std::string& s) {
  if (s.find(' ') == std::string::npos && s.find('\t') == std::string::npos) return s;
  return "\"" + s + "\"";
}

// The stack's own errors read "code: message".
std::string errText(const deck::Error& e) { return e.message(); }

deck::Error errnoError(const char* what) { return deck::Error(std::string(what) + ": " + std::strerror(errno)); }

// A buffered reader over a file descriptor: refills a 1 MiB buffer and hands
// out up to the asked length from it.
class bufferedReader {
 public:
  explicit bufferedReader(int fd) : fd_(fd), buf_(kReadBuffer) {}
  // Bytes copied into out (0 at the end), or an error.
  Result<size_t> read(char* out, size_t n) {
    if (pos_ == len_) {
      // A read at least as large as the buffer skips it, as bufio does.
      if (n >= buf_.size()) return raw(out, n);
      auto got = raw(buf_.data(), buf_.size());
      if (!got) return got;
      pos_ = 0;
      len_ = *got;
      if (len_ == 0) return size_t{0};
    }
    const size_t k = std::min(n, len_ - pos_);
    std::memcpy(out, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  Result<size_t> raw(char* out, size_t n) {
    for (;;) {
      const ssize_t r = ::read(fd_, out, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      return Fail(errnoError("read"));
    }
  }
  int fd_;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;
};

}  // namespace

ImportDeps ImportDeps::withDefaults() const {
  ImportDeps d = *this;
  if (!d.Stat) d.Stat = [](const std::string& p) { return deck::Stat(p); };
  if (!d.Now) d.Now = [] { return deck::Now(); };
  return d;
}

void to_json(Json& j, const ImportPreview& p) {
  j = Json{{"modelTag", p.ModelTag},
           {"sourcePath", p.SourcePath},
           {"sourceBytes", p.SourceBytes},
           {"modelfilePath", p.ModelfilePath},
           {"modelfileContent", p.ModelfileContent},
           {"command", p.Command},
           {"extraDiskBytes", p.ExtraDiskBytes},
           {"alreadyThere", p.AlreadyThere}};
  if (!p.Warnings.empty()) j["warnings"] = p.Warnings;
}

void to_json(Json& j, const PickResult& r) {
  j = Json{{"cancelled", r.Cancelled},       {"path", r.Path},   {"sizeBytes", r.SizeBytes},
           {"expectedBytes", r.ExpectedBytes}, {"sizeOk", r.SizeOK}, {"shaChecked", r.ShaChecked},
           {"shaOk", r.ShaOK}};
  if (!r.Error.empty()) j["error"] = r.Error;
}

bool ValidTag(std::string_view tag) {
  if (tag.empty() || tag.size() > 64) return false;
  if (tag.front() == '-' || tag.front() == '.') return false;
  for (unsigned char c : tag) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> BuildModelfile(std::string_view raw) {
  const std::string path(TrimSpace(raw));
  // On this system a path is absolute when it starts at the root; a
  // backslash is part of a file name and stays as it is.
  if (path.empty() || path.front() != '/') return Fail(Errf(CodeFile, "model file path is not absolute"));
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return Fail(Errf(CodeFile, "model file path has control characters"));
  }
  if (path.find('"') != std::string::npos) return Fail(Errf(CodeFile, "model file path has a double quote"));
  return "FROM " + quoteForDisplay(path) + "\n";
}

SizeCheck CheckWeightsFile(const std::string& path, const ImportDeps& deps, const LocalModelSpec& model) {
  const ImportDeps d = deps.withDefaults();
  auto info = d.Stat(path);
  if (!info) return {0, WrapErr(CodeFile, "the model file is missing", info.error())};
  if (info->IsDir()) return {0, WrapErr(CodeFile, "the model file is missing", deck::Error("is a folder"))};
  if (model.SizeBytes > 0 && info->size != model.SizeBytes) {
    return {info->size, Errf(CodeFile, "the model file is %d bytes, expected %d (download unfinished?)", info->size,
                             model.SizeBytes)};
  }
  return {info->size, std::nullopt};
}

ShaCheck VerifyWeightsSHA(const Context& ctx, const std::string& path, const Progress& progress,
                          const LocalModelSpec& model) {
  const std::string want = ToLowerASCII(TrimSpace(model.SHA256));
  if (want.empty()) return {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {false, false, WrapErr(CodeFile, "the model file cannot be read", errnoError("open"))};
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close_on_exit{fd};
  int64_t total = 0;
  if (struct stat st{}; ::fstat(fd, &st) == 0) total = st.st_size;

  bufferedReader in(fd);
  std::vector<char> chunk(kReadChunk);
  Sha256Hasher sum;
  int64_t done = 0;
  for (;;) {
    if (ctx.Done()) return {true, false, Errf(CodeCancelled, "cancelled")};
    auto got = in.read(chunk.data(), chunk.size());
    if (!got) return {true, false, WrapErr(CodeFile, "the model file cannot be read", got.error())};
    if (*got == 0) break;
    sum.Update(std::string_view(chunk.data(), *got));
    done += static_cast<int64_t>(*got);
    if (progress) progress(done, total);
  }
  const auto digest = sum.Finish();
  const std::string have = HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  return {true, have == want, std::nullopt};
}

PickResult CheckPickedWeights(const Context& ctx, const std::string& path, const Progress& progress,
                              const LocalModelSpec& model, const ImportDeps& deps) {
  PickResult r;
  r.Path = path;
  r.ExpectedBytes = model.SizeBytes;
  SizeCheck size = CheckWeightsFile(path, deps, model);
  if (size.Err) {
    r.SizeBytes = size.Size;
    r.Error = errText(*size.Err);
    return r;
  }
  r.SizeBytes = size.Size;
  r.SizeOK = true;
  ShaCheck sha = VerifyWeightsSHA(ctx, path, progress, model);
  r.ShaChecked = sha.Checked;
  r.ShaOK = sha.OK;
  if (sha.Err) {
    r.Error = errText(*sha.Err);
  } else if (sha.Checked && !sha.OK) {
    r.Error = std::string(CodeFile) + ": the checksum does not match (damaged or a different file)";
  }
  return r;
}

bool InDir(std::string_view file, std::string_view dir) {
  if (file.empty() || dir.empty()) return false;
  auto norm = [](std::string_view p) {
    std::string s = CleanPath(p);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  // File names here are case-sensitive: the comparison is exact.
  return norm(ParentDir(CleanPath(file))) == norm(dir);
}

bool HasModelTag(const std::vector<localmodel::Model>& models, std::string_view tag) {
  for (const auto& m : models) {
    if (m.name == tag) return true;
    if (m.name.size() > tag.size() && m.name.compare(0, tag.size(), tag) == 0 && m.name[tag.size()] == ':') return true;
  }
  return false;
}

std::string tail(std::string_view text, size_t max) {
  std::string_view t = TrimSpace(text);
  if (t.size() <= max) return std::string(t);
  t = t.substr(t.size() - max);
  // Skip continuation bytes so the text starts on a whole character.
  while (!t.empty() && (static_cast<unsigned char>(t.front()) & 0xC0) == 0x80) t.remove_prefix(1);
  return "\xE2\x80\xA6" + std::string(t);
}

std::string modelfilePath(const std::string& store_dir, const std::string& tag) {
  return JoinPath(JoinPath(store_dir, "modelfiles"), tag + ".Modelfile");
}

Result<ImportPreview> PreviewImport(const Context& ctx, const std::string& source, const std::string& store_dir,
                                    const LocalModelSpec& model, const ImportDeps& deps) {
  const ImportDeps d = deps.withDefaults();
  if (!ValidTag(model.Tag)) return Fail(Errf(CodeInput, "bad model tag"));
  SizeCheck size = CheckWeightsFile(source, d, model);
  if (size.Err) return Fail(*size.Err);
  auto text = BuildModelfile(source);
  if (!text) return Fail(text.error());
  ImportPreview p;
  p.ModelTag = model.Tag;
  p.SourcePath = source;
  p.SourceBytes = size.Size;
  p.ExtraDiskBytes = size.Size;
  p.ModelfilePath = modelfilePath(store_dir, model.Tag);
  p.ModelfileContent = *text;
  std::string exe = "<engine>";
  if (d.Exe) {
    if (auto e = d.Exe(); e && !e->empty()) exe = *e;
  }
  p.Command = quoteForDisplay(exe) + " create " + model.Tag + " -f " + quoteForDisplay(p.ModelfilePath);
  if (d.HasModel && d.HasModel(ctx, model.Tag)) p.AlreadyThere = true;
  return p;
}

namespace {

Result<std::string> engineProgram(const ImportDeps& d) {
  if (!d.Exec || !d.Exe) return Fail(Errf(CodeNoRuntime, "the engine program was not found"));
  auto exe = d.Exe();
  if (!exe) return Fail(WrapErr(CodeNoRuntime, "the engine program was not found", exe.error()));
  if (exe->empty()) {
    return Fail(WrapErr(CodeNoRuntime, "the engine program was not found", deck::Error("empty program path")));
  }
  return *exe;
}

// Whether the engine lists the tag, asked on a context of its own: the
// run's context may be the one that was just cancelled.
bool listedAfterFailure(const ImportDeps& d, const std::string& tag) {
  return d.HasModel && d.HasModel(Context().WithTimeout(kRecheckLimit), tag);
}

}  // namespace

Result<ImportPreview> ApplyImportOpts(const Context& ctx, const std::string& runtime_id, const std::string& source,
                                      Store* store, const LocalModelSpec& model, const ImportDeps& deps,
                                      const ImportOpts& opts) {
  const ImportDeps d = deps.withDefaults();
  const std::string dir = store ? store->Dir() : std::string();
  auto preview = PreviewImport(ctx, source, dir, model, d);
  if (!preview) return preview;
  ImportPreview p = std::move(*preview);
  if (p.AlreadyThere) return p;
  auto exe = engineProgram(d);
  if (!exe) return Fail(exe.error());
  if (d.Running && !d.Running(ctx)) return Fail(Errf(CodeNotRunning, "the engine is not running"));
  if (auto r = MkdirAll(ParentDir(p.ModelfilePath), 0755); !r) {
    return Fail(WrapErr(CodeImport, "cannot create the description folder", r.error()));
  }
  if (auto r = atomicfile::WriteFile(p.ModelfilePath, p.ModelfileContent, 0644); !r) {
    return Fail(WrapErr(CodeImport, "cannot write the description file", r.error()));
  }
  const auto record = [&] {
    if (store) (void)store->RecordCreated(model.Tag, runtime_id, d.Now());
  };
  ip::ExecSpec spec;
  spec.Name = *exe;
  spec.Args = {"create", model.Tag, "-f", p.ModelfilePath};
  spec.Timeout = kCreateLimit;
  ip::ExecResult run = d.Exec(ctx, spec);
  if (run.Err) {
    // The engine did not list the tag before the run (or the apply would have
    // stopped above), so a tag it lists now was made by this run: record it,
    // or it could never be undone.
    if (listedAfterFailure(d, model.Tag)) record();
    if (ctx.Done()) return Fail(Errf(CodeCancelled, "cancelled"));
    return Fail(WrapErr(CodeImport, "the engine could not create the model: " + tail(run.Output, kTailBytes), *run.Err));
  }
  if (d.HasModel && !d.HasModel(ctx, model.Tag)) {
    return Fail(Errf(CodeImport, "the engine finished but does not list the model"));
  }
  record();
  if (opts.RecycleSource && InDir(source, opts.DownloadDir)) {
    if (d.Trash) {
      if (auto r = d.Trash(ctx, source); !r) p.Warnings.push_back("recycle-failed: " + r.error().message());
    } else {
      p.Warnings.push_back("recycle-unavailable: this system has no recycle bin step; the original file was left in place");
    }
  }
  return p;
}

Result<void> UndoImport(const Context& ctx, const std::string& tag, Store* store, const ImportDeps& deps) {
  const ImportDeps d = deps.withDefaults();
  if (!ValidTag(tag)) return Fail(Errf(CodeInput, "bad model tag"));
  bool created = false;
  if (store) {
    for (const auto& c : store->Snapshot().Created) created = created || c.Tag == tag;
  }
  if (!created) {
    return Fail(WrapErr(CodeInput, "this model was not created by Deck, so Deck will not remove it",
                        deck::Error("localstack: not created by this flow")));
  }
  auto exe = engineProgram(d);
  if (!exe) return Fail(exe.error());
  if (d.Running && !d.Running(ctx)) return Fail(Errf(CodeNotRunning, "the engine is not running"));
  ip::ExecSpec spec;
  spec.Name = *exe;
  spec.Args = {"rm", tag};
  spec.Timeout = kRemoveLimit;
  ip::ExecResult run = d.Exec(ctx, spec);
  // A model the engine no longer lists is gone, whatever "rm" said: the
  // record must still be cleared, or the undo could never finish.
  if (run.Err && !(d.HasModel && !listedAfterFailure(d, tag))) {
    return Fail(WrapErr(CodeImport, "the engine could not remove the model: " + tail(run.Output, kTailBytes), *run.Err));
  }
  (void)::unlink(modelfilePath(store->Dir(), tag).c_str());
  return store->ForgetCreated(tag);
}

Result<StepChoice> localStackStep(const localStackEnv& env, std::string_view model_id) {
  if (auto g = gate(env)) return Fail(*g);
  auto model = resolveModel(env, model_id, Recommendation{});
  if (!model) return Fail(model.error());
  std::vector<LocalRuntimeSpec> runtimes = env.Runtimes ? env.Runtimes() : std::vector<LocalRuntimeSpec>{};
  if (runtimes.empty()) return Fail(Errf(CodeNoRuntime, "no engine is available"));
  return StepChoice{runtimes.front(), *model};
}

Result<std::string> weightsFile(const localStackEnv& env, const StepChoice& c) {
  Result<std::string> home = env.Home ? env.Home() : Result<std::string>(Fail(deck::Error("no home folder hook")));
  if (!home) return Fail(WrapErr(CodeFile, "cannot find the user folder", home.error()));
  if (home->empty()) return Fail(WrapErr(CodeFile, "cannot find the user folder", deck::Error("empty home folder")));
  return JoinPath(JoinPath(JoinPath(*home, "Models"), c.Runtime.ID), c.Model.FileName);
}

Result<std::string> importSource(const localStackEnv& env, const StepChoice& c, std::string_view path) {
  if (!TrimSpace(path).empty()) return std::string(path);
  auto def = weightsFile(env, c);
  if (!def) return def;
  const ImportDeps plain;
  if (!CheckWeightsFile(*def, plain, c.Model).Err) return def;
  if (env.Store) {
    if (auto store = env.Store()) {
      const State s = store->Snapshot();
      if (auto it = s.Weights.find(c.Model.ID); it != s.Weights.end() && !CheckWeightsFile(it->second, plain, c.Model).Err) {
        return it->second;
      }
    }
  }
  return def;
}

namespace {

const std::vector<localmodel::Model>* modelsOf(const localmodel::Report& r, std::string_view id) {
  if (id == "ollama") return &r.ollama.models;
  if (id == "lmstudio") return &r.lmStudio.models;
  return nullptr;
}

}  // namespace

ImportDeps importDeps(const localStackEnv& env, const LocalRuntimeSpec& runtime) {
  ImportDeps d;
  d.Exec = env.Exec;
  d.Exe = [runtime]() {
    return FindExe([](const std::string& n) { return Getenv(n).value_or(""); },
                   [](const std::string& p) { return deck::Stat(p); },
                   [](const std::string& n) { return platform::process::LookPath(n); }, runtime);
  };
  d.Running = [env, id = runtime.ID](const Context& ctx) { return runtimeRunning(ctx, id, env); };
  d.HasModel = [env, id = runtime.ID](const Context& ctx, const std::string& tag) {
    if (!env.Detect) return false;
    const localmodel::Report r = env.Detect(ctx);
    const auto* models = modelsOf(r, id);
    return models && HasModelTag(*models, tag);
  };
  d.Trash = env.Trash;
  return d;
}

CancelScope::CancelScope(const Context& parent) : ctx_(src_.get_token(), parent.deadline()) {
  if (parent.token().stop_possible()) {
    link_.emplace(parent.token(), std::function<void()>([this] { src_.request_stop(); }));
  }
}

namespace importSlot {
namespace {
std::mutex mu;
std::function<void()>* holder() {
  static auto* h = new std::function<void()>();
  return h;
}
}  // namespace

std::optional<deck::Error> take(std::function<void()> cancel) {
  std::lock_guard lock(mu);
  if (*holder()) return Errf(CodeBusy, "an import is already running");
  *holder() = std::move(cancel);
  return std::nullopt;
}

void release() {
  std::lock_guard lock(mu);
  *holder() = nullptr;
}

void cancelRunning() {
  std::function<void()> c;
  {
    std::lock_guard lock(mu);
    c = *holder();
  }
  if (c) c();
}

}  // namespace importSlot

}  // namespace deck::localstack

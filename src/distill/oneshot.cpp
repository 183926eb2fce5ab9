#include "distill/oneshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "distill/tempfile.h"

namespace deck::distill {

namespace {

class assistProc final : public Proc {
 public:
  explicit assistProc(assist::ProcessPtr p) : p_(std::move(p)) {}
  const assist::DoneSignal& Done() const override { return p_->Done(); }
  std::pair<std::string, std::optional<Error>> Err() const override { return p_->Err(); }
  void Kill() override { p_->Kill(); }
  Result<void> Send(std::string_view text) override { return p_->Send(text); }
  void Stop(std::chrono::milliseconds grace) override { p_->Stop(grace); }

 private:
  assist::ProcessPtr p_;
};

std::string tempRoot(const std::string& dir) {
  if (!dir.empty()) return dir;
  if (auto t = Getenv("TMPDIR"); t && !t->empty()) return *t;
  return "/tmp";
}

// "distill-sys-<random>.txt", created 0600 and never over an existing file.
Result<std::string> writePromptFile(const std::string& dir, std::string_view text) {
  return writeTemp(tempRoot(dir), "distill-sys-", ".txt", text, false);
}

struct outcome {
  std::mutex mu;
  std::vector<std::string> texts;
  double cost = 0;
  std::string model;
  std::string err;
  bool resultSeen = false;
};

}  // namespace

const std::vector<std::string>& DisallowedTools() {
  static const std::vector<std::string> tools = {"Bash", "Edit",     "Write",   "MultiEdit", "NotebookEdit", "Read",
                                                 "Glob", "Grep",     "WebFetch", "WebSearch", "Task",        "TodoWrite"};
  return tools;
}

Result<ProcPtr> realLaunch(const Context& ctx, assist::EventCallback on_event, const assist::RunSpec& spec) {
  auto p = assist::Start(ctx, spec, std::move(on_event));
  if (!p) return Fail(p.error());
  return ProcPtr(std::make_shared<assistProc>(std::move(*p)));
}

Result<OneShotResult> runOneShot(const Context& ctx, std::string_view system_prompt, std::string_view user_message,
                                 OneShotOptions opts, OneShotResult* partial) {
  if (opts.Binary.empty()) return Fail(Error("未找到助手 CLI,请先在「工具」里安装或登录"));
  if (!opts.Launch) opts.Launch = realLaunch;
  if (opts.BudgetUSD <= 0) opts.BudgetUSD = kDefaultBudgetUSD;
  if (opts.Timeout < std::chrono::nanoseconds(1)) opts.Timeout = kDefaultTimeout;

  auto file = writePromptFile(opts.TempDir, system_prompt);
  if (!file) return Fail(file.error());
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{*file};

  assist::RunSpec spec;
  spec.Binary = opts.Binary;
  spec.Cwd = opts.Cwd;
  spec.SessionID = opts.SessionID.empty() ? NewUUIDv4() : opts.SessionID;
  spec.PermissionMode = "plan";
  spec.Model = opts.Model;
  spec.SystemPromptFile = *file;
  spec.DisallowedTools = DisallowedTools();
  spec.MaxBudgetUSD = opts.BudgetUSD;
  spec.Env = opts.Env;

  const Context run = ctx.WithTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(opts.Timeout));
  auto out = std::make_shared<outcome>();
  // Woken by the first result event or by the process's exit.
  auto wake = std::make_shared<assist::DoneSignal>();
  auto on_event = [out, wake](const assist::Event& e) {
    std::lock_guard lk(out->mu);
    if (e.Kind == assist::kKindInit) {
      if (!e.Model.empty()) out->model = e.Model;
    } else if (e.Kind == assist::kKindText) {
      std::string t(TrimSpace(e.Text));
      if (!t.empty()) out->texts.push_back(std::move(t));
    } else if (e.Kind == assist::kKindError) {
      if (out->err.empty()) out->err = std::string(TrimSpace(e.Text));
    } else if (e.Kind == assist::kKindResult) {
      out->cost = e.CostUSD;
      if (e.IsError && out->err.empty()) out->err = std::string(TrimSpace(e.Text));
      if (!out->resultSeen) {
        out->resultSeen = true;
        wake->Close();
      }
    }
  };

  auto proc = opts.Launch(run, on_event, spec);
  if (!proc) return Fail(proc.error());
  ProcPtr p = *proc;
  std::jthread exitWatch([p, wake] {
    p->Done().Wait();
    wake->Close();
  });
  if (auto r = p->Send(user_message); !r) {
    p->Kill();
    return Fail(r.error());
  }

  if (!wake->WaitOrDone(run)) {
    p->Kill();
    p->Done().Wait();
    return Fail(Errorf("提炼超过 %s 未完成,已停止", FormatDuration(opts.Timeout)));
  }
  p->Stop(std::chrono::seconds(5));

  OneShotResult res;
  std::string err;
  {
    std::lock_guard lk(out->mu);
    res.Reply = Join(out->texts, "\n");
    res.CostUSD = out->cost;
    res.Model = out->model;
    err = out->err;
  }
  if (partial) *partial = res;
  if (!res.Reply.empty()) {
    res.Warning = err;
    if (partial) *partial = res;
    return res;
  }
  if (!err.empty()) return Fail(Error(err));
  auto [tail, exitErr] = p->Err();
  if (exitErr) return Fail(Errorf("助手进程退出(%v):%s", *exitErr, std::string(TrimSpace(tail))));
  return Fail(Error("助手没有返回内容"));
}

}  // namespace deck::distill

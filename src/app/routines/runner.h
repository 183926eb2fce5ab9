// The application side of routines: the runner that carries out a routine's
// action (an assistant task, a distillation, the usage digest), the notice of
// a finished run, and what the scheduler is given at start-up.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/assist/panel.h"
#include "assist/event.h"
#include "assist/manager.h"
#include "assist/preflight.h"
#include "base/context.h"
#include "distill/memory.h"
#include "notify/event.h"
#include "routine/scheduler.h"

namespace deck::app {

class App;

inline constexpr std::string_view kRoutinesUnavailable = "自动化未初始化(数据库不可用)";
inline constexpr std::string_view kNoEventFolder =
    "这次事件没有带项目目录,不知道该在哪里运行;请在例程里填写工作目录或项目过滤目录";

routine::RunResult runRoutine(const Context& ctx, const routine::Routine& r, const routine::Run& run);
routine::RunResult runAssistRoutine(const Context& ctx, const routine::Routine& r);
routine::RunResult runDistillRoutine(const Context& ctx, const routine::Routine& r, const routine::Run& run);

// The distillation core the distill runner calls; replaceable in tests.
extern std::function<Result<distill::Result>(const Context&, const std::string& cwd, int days,
                                             const std::string& profile_id,
                                             const std::function<void(const std::string&)>& on_session)>
    routineDistillCore;
// How often the assistant runner looks at its thread.
extern std::chrono::milliseconds routineAssistPoll;
// What the assistant runner uses of the assistant: starting a task, reading
// and stopping its thread.
struct RoutineAssistant {
  std::function<Result<assist::Thread>(const AssistTaskRequest&)> start;
  std::function<Result<assist::ThreadView>(const std::string& id)> thread;
  std::function<Result<void>(const std::string& id)> stop;
};
// The running program's assistant, none without a task manager; replaceable
// in tests.
extern std::function<std::optional<RoutineAssistant>()> routineAssistant;

std::string blockedChecks(const std::optional<assist::Report>& report);
// The last non-empty assistant text is the board's lastAssistantText.
std::string lastErrorText(const std::vector<assist::Event>& events);
// Marks a session as one the routines started, when a scheduler runs.
void noteRoutineSession(const std::string& session_id);

// The notice of a finished run; nothing is published without a bus.
void notifyRoutine(const routine::Routine& r, const routine::Run& run);
// The notice notifyRoutine publishes, or none when the run reports nothing.
std::optional<notify::Event> routineNotice(const routine::Routine& r, const routine::Run& run, const Time& now);
bool routineShouldNotify(const routine::Routine& r, const routine::Run& run);
std::string routineDistillNotifyBody(const std::string& summary, const std::vector<std::string>& previews);

// The scheduler's runner, notifier and emitter for the running program.
void fillRoutineOptions(App& app, routine::Options& o);

}  // namespace deck::app

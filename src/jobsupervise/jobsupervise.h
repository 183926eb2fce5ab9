// A registry of named jobs with a restart budget. It starts, watches and
// restarts nothing: the caller restarts and asks first whether one more
// restart is allowed. Stopping a job that carries a started command kills
// that command's process tree.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process/process.h"

namespace deck::jobsupervise {

struct Policy {
  int MaxRestarts = 0;  // 0 or less: 3
  std::chrono::milliseconds Backoff{0};  // kept with the job, unused here
};

struct Job {
  std::string Name;
  std::shared_ptr<platform::process::Child> Cmd;  // null for jobs registered from the page
  Policy policy;
};

class Supervisor {
 public:
  // "jobsupervise: empty name"; "job \"<name>\" already running".
  Result<void> Start(Job job);
  // "unknown job \"<name>\"".
  Result<void> Stop(const std::string& name);
  std::vector<std::string> List();
  // Counts one restart; true while the count is within the budget. An
  // unknown job answers false.
  bool NoteRestart(const std::string& name);

 private:
  struct tracked {
    Job job;
    int restarts = 0;
    std::stop_source cancel;
  };
  std::mutex mu_;
  std::map<std::string, tracked> jobs_;
};

}  // namespace deck::jobsupervise

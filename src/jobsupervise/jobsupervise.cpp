#include "jobsupervise/jobsupervise.h"

#include "base/fmt.h"

namespace deck::jobsupervise {

Result<void> Supervisor::Start(Job job) {
  if (job.Name.empty()) return Fail(Error("jobsupervise: empty name"));
  std::lock_guard lk(mu_);
  if (jobs_.count(job.Name)) return Fail(Errorf("job %q already running", job.Name));
  std::string name = job.Name;
  jobs_.emplace(std::move(name), tracked{std::move(job), 0, std::stop_source()});
  return {};
}

Result<void> Supervisor::Stop(const std::string& name) {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(name);
  if (it == jobs_.end()) return Fail(Errorf("unknown job %q", name));
  it->second.cancel.request_stop();
  if (it->second.job.Cmd) it->second.job.Cmd->KillTree();
  jobs_.erase(it);
  return {};
}

std::vector<std::string> Supervisor::List() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  out.reserve(jobs_.size());
  for (const auto& [name, t] : jobs_) out.push_back(name);
  return out;
}

bool Supervisor::NoteRestart(const std::string& name) {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(name);
  if (it == jobs_.end()) return false;
  ++it->second.restarts;
  const int limit = it->second.job.policy.MaxRestarts > 0 ? it->second.job.policy.MaxRestarts : 3;
  return it->second.restarts <= limit;
}

}  // namespace deck::jobsupervise

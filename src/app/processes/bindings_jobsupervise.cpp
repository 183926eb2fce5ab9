#include "app/processes/register.h"
#include "jobsupervise/jobsupervise.h"

namespace deck::app {

jobsupervise::Supervisor& appJobSupervisor() {
  // Never destroyed: a page call may still arrive while the program exits.
  static auto* s = new jobsupervise::Supervisor();
  return *s;
}

Result<void> RegisterJobSuperviseBindings(bind::BindingTable& table) {
  if (auto r = table.Register(
          "JobSuperviseTrack",
          [](const std::string& name, int maxRestarts) {
            jobsupervise::Job j;
            j.Name = name;
            j.policy.MaxRestarts = maxRestarts;
            return appJobSupervisor().Start(std::move(j));
          },
          {"name", "maxRestarts"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "JobSuperviseNoteRestart", [](const std::string& name) { return appJobSupervisor().NoteRestart(name); },
          {"name"});
      !r) {
    return r;
  }
  if (auto r = table.Register("JobSuperviseStop", [](const std::string& name) { return appJobSupervisor().Stop(name); },
                              {"name"});
      !r) {
    return r;
  }
  return table.Register("JobSuperviseList", [] { return appJobSupervisor().List(); });
}

}  // namespace deck::app

// The Orvek run queue's methods: its health and one run submitted, in every
// app mode.
#include <chrono>

#include "app/app.h"
#include "app/siblings/register.h"
#include "presence/probes.h"

namespace deck::app {

Result<void> registerWardleBindings(bind::BindingTable& table);

Result<orvekdrive::Status> OrvekStatus() {
  return orvekdrive::New(presence::OrvekURL()).Health(ActiveAppContext().WithTimeout(std::chrono::seconds(5)));
}

Result<orvekdrive::RunInfo> OrvekSubmitRun(const std::string& name, const std::string& workflowID, double budgetUSD) {
  return orvekdrive::New(presence::OrvekURL())
      .SubmitRun(ActiveAppContext().WithTimeout(std::chrono::seconds(15)), name, workflowID, {}, budgetUSD);
}

Result<void> RegisterSiblingsBindings(bind::BindingTable& table) {
  if (auto r = registerWardleBindings(table); !r) return r;
  if (auto r = table.Register("OrvekStatus", OrvekStatus); !r) return r;
  return table.Register("OrvekSubmitRun", OrvekSubmitRun);
}

}  // namespace deck::app

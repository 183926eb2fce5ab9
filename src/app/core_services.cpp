#include "app/core_services.h"

#include <cstdio>

#include "runtimelog/runtimelog.h"

namespace deck::app {

CoreServices& Core() {
  static CoreServices services;
  return services;
}

void BuildCoreServices(const std::string& data_dir) {
  if (auto journal = audit::NewJournal(data_dir)) {
    Core().journal = std::move(*journal);
  } else {
    std::printf("Warning: %s\n", journal.error().what());
  }
  if (auto tracker = analytics::NewTracker(data_dir)) {
    Core().tracker = std::move(*tracker);
  } else {
    std::printf("Warning: %s\n", tracker.error().what());
  }
  if (auto r = runtimelog::Init(data_dir); !r) std::printf("Warning: %s\n", r.error().what());
}

}  // namespace deck::app

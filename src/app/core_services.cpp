#include "app/core_services.h"

#include <cstdio>

namespace deck::app {

CoreServices& Core() {
  static CoreServices services;
  return services;
}

void BuildCoreServices(const std::string& data_dir) {
  auto journal = audit::NewJournal(data_dir);
  if (!journal) {
    std::printf("Warning: %s\n", journal.error().what());
    return;
  }
  Core().journal = std::move(*journal);
}

}  // namespace deck::app

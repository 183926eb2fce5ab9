// The library page's methods: the rules market (listing, refresh from a
// manifest address, writing a template into a project), the prompt library
// (the container's store, the built-in prompts, export and import through
// the file dialogs) and the agent template gallery.
#pragma once

#include <string>

#include "app/bindings.h"
#include "rulesmarket/rulesmarket.h"

namespace deck::app {

Result<void> RegisterLibraryBindings(bind::BindingTable& table);

struct RulesMarketResult {
  bool success = false;
  std::string message;
};

struct RulesMarketWriteResult {
  bool success = false;
  std::string message;
  std::string path;       // left out when empty
  bool appended = false;  // left out when false
  bool skipped = false;   // left out when false
};

// The rules-market methods, as the table calls them.
RulesMarketResult RulesMarketRefresh(const std::string& url);
RulesMarketWriteResult RulesMarketWrite(const std::string& project_dir, const rulesmarket::RuleTemplate& tpl,
                                        const std::string& format, bool overwrite);

// The prompt methods that go through the file dialogs.
Result<std::string> ExportPrompts();
Result<int> ImportPrompts();

}  // namespace deck::app

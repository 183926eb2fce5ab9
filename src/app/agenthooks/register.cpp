/*
 * Registers the hooks editor's methods under the names the page calls, then passes the same table
 * on for the command guard's methods, stopping at the first failure.
 */
#include "app/agenthooks/register.h"

namespace deck::app {

// Declared here and not in register.h, so the parameter list must match the definition in
// bindings_bashguard.cpp or the link fails.
Result<void> registerBashGuardBindings(bind::BindingTable& table);

Result<void> RegisterAgentHooksBindings(bind::BindingTable& table) {
  if (auto r = table.Register("ListClaudeHooks", [] { return ListClaudeHooks(); }); !r) return r;
  if (auto r = table.Register("ClaudeHookEvents", [] { return ClaudeHookEvents(); }); !r) return r;
  // The parameter type selects the from_json overload that decodes the page's argument.
  if (auto r = table.Register("AddClaudeHook", [](hooksmgr::Entry e) { return AddClaudeHook(e); }, {"entry"}); !r)
    return r;
  if (auto r = table.Register("RemoveClaudeHook", [](hooksmgr::Key k) { return RemoveClaudeHook(k); }, {"key"}); !r)
    return r;
  if (auto r = table.Register("HasClaudeHooksSnapshot", [] { return HasClaudeHooksSnapshot(); }); !r) return r;
  if (auto r = table.Register("RestoreClaudeHooksSnapshot", [] { return RestoreClaudeHooksSnapshot(); }); !r)
    return r;
  if (auto r = table.Register("GetClaudeHooks", [] { return GetClaudeHooks(); }); !r) return r;
  if (auto r = table.Register("SaveClaudeHooks", [](bind::Json hooks) { return SaveClaudeHooks(hooks); }, {"hooks"});
      !r)
    return r;
  return registerBashGuardBindings(table);
}

}  // namespace deck::app

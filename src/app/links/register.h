// The links area: what deck:// links become in the running program. The
// page takes the links of a cold start from here once it has loaded.
#pragma once

#include <string>

#include "app/bindings.h"
#include "deeplink/dispatch.h"
#include "deeplink/server.h"
#include "platform/shell/shell.h"

namespace deck::app {

// Every front-end method of the area.
Result<void> RegisterLinksBindings(bind::BindingTable& table);
Result<void> RegisterDeeplinkPendingBindings(bind::BindingTable& table);

// Before the shell runs: starts the import replay's clock and lets open
// links name the tools that can be launched in a terminal.
void PrepareLinks();
// The window operations of a context, for the link handlers.
deeplink::windowUI LinkWindowOps(const platform::shell::WindowContext& ctx);
// The link handlers bound to a context's window.
deeplink::LinkHandlers LinkHandlersFor(const platform::shell::WindowContext& ctx);
// In the window's start callback: links handed over by later starts go to the handlers.
void StartLinkServer(deeplink::Server& server, const platform::shell::WindowContext& ctx);
// In the window's start callback: the link the program was started with, if any.
void HandleColdStartLink(const platform::shell::WindowContext& ctx, const std::string& link);

}  // namespace deck::app

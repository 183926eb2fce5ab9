#include "app/links/register.h"

#include "app/tools/launch.h"
#include "base/strings.h"
#include "deeplink/download_gate.h"
#include "uiruntime/uiruntime.h"

namespace deck::app {

Result<void> RegisterLinksBindings(bind::BindingTable& table) { return RegisterDeeplinkPendingBindings(table); }

void PrepareLinks() {
  (void)deeplink::processImportReplay();
  deeplink::SetToolValidator([](std::string_view tool) { return launchTable().contains(ToLowerASCII(tool)); });
}

deeplink::windowUI LinkWindowOps(const platform::shell::WindowContext& ctx) {
  deeplink::windowUI ui;
  ui.show = [ctx] { uiruntime::WindowShow(ctx); };
  ui.emit = [ctx](const std::string& event, const deeplink::Json& data) { uiruntime::EventsEmit(ctx, event, data); };
  if (ctx.Carries("events")) {
    ui.on = [ctx](const std::string& event, std::function<void(const deeplink::Json&)> fn) {
      return uiruntime::EventsOn(ctx, event, std::move(fn));
    };
  }
  return ui;
}

deeplink::LinkHandlers LinkHandlersFor(const platform::shell::WindowContext& ctx) {
  deeplink::LinkHandlers handlers;
  handlers.ui = LinkWindowOps(ctx);
  handlers.replay = &deeplink::processImportReplay();
  handlers.onDownload = [ui = handlers.ui](const deeplink::DownloadRequest& req) { deeplink::handleDownload(ui, &req); };
  return handlers;
}

void StartLinkServer(deeplink::Server& server, const platform::shell::WindowContext& ctx) {
  deeplink::LinkHandlers handlers = LinkHandlersFor(ctx);
  server.OnInvalid = [handlers](std::string_view raw, const Error& err) { handlers.invalidLinkHandler(raw, err); };
  server.Start([handlers](const deeplink::Payload& p) { handlers.linkHandler(p); });
}

void HandleColdStartLink(const platform::shell::WindowContext& ctx, const std::string& link) {
  if (link.empty()) return;
  LinkHandlersFor(ctx).coldStart(link);
}

}  // namespace deck::app

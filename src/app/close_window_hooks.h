// The window side of the guards that may ask before the main window closes (the team guard and
// the download guard): the tray check, show, hide, quit, events, background tasks and the
// window context, filled into a guard's hooks the same way for both.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "app/app.h"
#include "platform/shell/shell.h"
#include "tray/manager.h"
#include "uiruntime/uiruntime.h"

namespace deck::app {

template <class Hooks>
void FillCloseWindowHooks(Hooks& h) {
  using platform::shell::WindowContext;
  h.tray = [] {
    App* app = ActiveApp();
    tray::Manager* mgr = app ? app->Tray() : nullptr;
    return mgr && mgr->Tray() && mgr->Tray()->Supported();
  };
  h.show = [](const WindowContext& ctx) { uiruntime::WindowShow(ctx); };
  h.hide = [](const WindowContext& ctx) { uiruntime::WindowHide(ctx); };
  h.quit = [](const WindowContext& ctx) { uiruntime::Quit(ctx); };
  // A null payload is an event without one.
  h.emit = [](const WindowContext& ctx, const std::string& name, const platform::shell::Json& data) {
    if (data.is_null()) {
      uiruntime::EventsEmitValues(ctx, name, {});
    } else {
      uiruntime::EventsEmit(ctx, name, data);
    }
  };
  h.go = [](std::string name, std::function<void(std::stop_token)> fn) {
    if (App* app = ActiveApp()) {
      app->Go(std::move(name), std::move(fn));
      return;
    }
    std::thread([name = std::move(name), fn = std::move(fn)] { App::SafeGo(name, [&] { fn(std::stop_token()); }); }).detach();
  };
  h.context = [] {
    App* app = ActiveApp();
    return app ? app->Context() : WindowContext();
  };
}

}  // namespace deck::app

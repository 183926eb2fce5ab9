// Ending a GLib loop that runs on a thread of its own.
#pragma once

#include <glib.h>

namespace deck::platform {

// Quits `loop` from inside it. g_main_loop_quit on a loop whose thread has
// not reached g_main_loop_run yet is lost and the later run never returns;
// a source attached to the loop's context is dispatched by that run instead.
inline void QuitLoopFromInside(GMainLoop* loop) {
  GSource* s = g_idle_source_new();
  g_source_set_callback(
      s,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop, nullptr);
  g_source_attach(s, g_main_loop_get_context(loop));
  g_source_unref(s);
}

}  // namespace deck::platform

// The GNOME desktop's proxy setting, read through GSettings when its schema
// is installed.
#include <gio/gio.h>

#include <string>

#include "base/fmt.h"
#include "proxydetect/proxydetect.h"

namespace deck::proxydetect {

namespace {

// "key=host:port" for one protocol child of the setting, or "".
std::string Entry(GSettings* proxy, const char* child_name, const char* key) {
  GSettings* child = g_settings_get_child(proxy, child_name);
  if (!child) return "";
  gchar* host = g_settings_get_string(child, "host");
  gint port = g_settings_get_int(child, "port");
  std::string out;
  if (host && host[0] != '\0' && port > 0) {
    std::string h = host;
    if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
    out = Sprintf("%s=%s:%d", key, h, port);
  }
  g_free(host);
  g_object_unref(child);
  return out;
}

std::string Text(GSettings* s, const char* key) {
  gchar* v = g_settings_get_string(s, key);
  std::string out = v ? v : "";
  g_free(v);
  return out;
}

}  // namespace

std::optional<DesktopProxySetting> readGnomeProxySetting() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
  if (!schema) return std::nullopt;
  g_settings_schema_unref(schema);
  GSettings* proxy = g_settings_new("org.gnome.system.proxy");
  if (!proxy) return std::nullopt;
  DesktopProxySetting out;
  out.mode = Text(proxy, "mode");
  if (out.mode == "manual") {
    for (auto [child, key] : {std::pair{"http", "http"}, {"https", "https"}, {"socks", "socks"}}) {
      std::string e = Entry(proxy, child, key);
      if (e.empty()) continue;
      if (!out.server.empty()) out.server += ";";
      out.server += e;
    }
  } else if (out.mode == "auto") {
    out.autoConfigURL = Text(proxy, "autoconfig-url");
  }
  if (out.mode == "manual" || out.mode == "auto") {
    gchar** hosts = g_settings_get_strv(proxy, "ignore-hosts");
    for (gchar** h = hosts; h && *h; ++h) {
      if (**h == '\0') continue;
      if (!out.bypass.empty()) out.bypass += ";";
      out.bypass += *h;
    }
    g_strfreev(hosts);
  }
  g_object_unref(proxy);
  return out;
}

std::optional<std::string> readGnomeProxy() {
  auto s = readGnomeProxySetting();
  if (!s || s->mode != "manual" || s->server.empty()) return std::nullopt;
  return s->server;
}

}  // namespace deck::proxydetect

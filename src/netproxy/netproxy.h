// The user's upstream network proxy as the process-wide HTTP transport: once
// applied, every request made through the default transport goes through the
// proxy, except to bypassed hosts and the local machine. Also builds one-off
// transports for components with their own clients, and tests a proxy
// against a probe address.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "platform/http/client.h"

namespace deck::netproxy {

// The stored form (endpoint settings' upstreamProxy) and what the page sees.
struct Settings {
  bool enabled = false;
  std::string url;      // http, https, socks5 or socks5h; optional user:password
  std::string noProxy;  // comma-separated bypass list
  std::string testUrl;  // probe address for Test; empty: the default probe

  friend bool operator==(const Settings&, const Settings&) = default;
};

struct TestResult {
  bool ok = false;          // the probe answered below 500
  int statusCode = 0;
  int64_t latencyMs = 0;    // request sent to response head (or failure)
  std::string error;
  std::string probedUrl;
};

// JSON forms: noProxy, testUrl, statusCode, latencyMs and error are written
// only when set. Reading accepts keys in any case, as the page's other records.
void to_json(nlohmann::ordered_json& j, const Settings& s);
void from_json(const nlohmann::ordered_json& j, Settings& s);
void to_json(nlohmann::ordered_json& j, const TestResult& r);
void from_json(const nlohmann::ordered_json& j, TestResult& r);

// The settings last applied; zero settings before any Apply.
Settings Current();

// Makes the settings the process-wide transport. Disabled settings (or a
// blank URL) put back the transport that was the default before the first
// Apply. A failure changes nothing.
Result<void> Apply(const Settings& s);

// A transport that sends through the settings' proxy, whatever `enabled` says.
Result<std::shared_ptr<platform::http::Transport>> BuildTransport(const Settings& s);

// Probes the settings' test address (or the default probe) through the proxy
// with an 8 s limit. Never fails: problems end up in `error`.
TestResult Test(const Context& ctx, const Settings& s);

// The probe address used when the settings name none.
std::string DefaultProbeURL();

// Internal, exposed for tests: the bypass predicate of a noProxy text. The
// host may carry a port and IPv6 brackets.
std::function<bool(std::string_view host)> compileBypass(std::string_view noProxy);

}  // namespace deck::netproxy

// The upstream proxy handed to the coding tools and scripts the program
// launches, as the conventional proxy environment variables.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "netproxy/netproxy.h"

namespace deck::app {

// The operating system name the launch functions are called with.
std::string_view LaunchOS();

// `env` with HTTP_PROXY, HTTPS_PROXY (and ALL_PROXY for SOCKS) and NO_PROXY
// added where the environment does not define them already. The proxy values
// carry the URL as entered, credentials included: this is a child's own
// environment. Whenever the result holds a proxy variable, every NO_PROXY
// entry (added or inherited) names localhost, 127.0.0.1 and ::1, so the
// local gateway is never reached through a proxy.
std::vector<std::string> proxyEnvForOS(std::string_view os, bool enabled, std::string_view url,
                                       std::string_view noProxy, std::string_view testUrl,
                                       const std::vector<std::string>& env);

// The entries proxyEnvForOS adds to or changes in the process environment
// for the current settings, fit to be written into a launch script: proxy
// URLs without their user name and password (a script is a file others may
// read; the credentials reach a child only through its environment), and
// only values proxyEnvValueSafe accepts.
std::vector<std::string> proxyEnvAdditions(std::string_view os);
// The same for a given environment and settings (tests).
std::vector<std::string> proxyEnvAdditionsFor(std::string_view os, const std::vector<std::string>& env,
                                              const netproxy::Settings& s);

// "localhost,127.0.0.1,::1" followed by the bypass list's parts, each once.
std::string mergeNoProxy(std::string_view noProxy);

// Whether a NAME=value entry of that name (ignoring case) is present.
bool envHasName(const std::vector<std::string>& env, std::string_view name);

// Whether a value may be embedded in a launch script line.
bool proxyEnvValueSafe(std::string_view os, std::string_view value);

}  // namespace deck::app

// The page's names for the upstream proxy setting and its test result, shared
// by every method record that carries them.
#pragma once

#include <string>
#include <string_view>

#include "bind/bind.h"
#include "netproxy/netproxy.h"

namespace deck::bind {

template <>
struct TsRecord<netproxy::Settings> {
  static constexpr std::string_view kName = "UpstreamProxySettings";
  static std::string Declaration() {
    return "export interface UpstreamProxySettings {\n  enabled: boolean\n  url: string\n  noProxy?: string\n"
           "  testUrl?: string\n}\n";
  }
};

template <>
struct TsRecord<netproxy::TestResult> {
  static constexpr std::string_view kName = "UpstreamProxyTestResult";
  static std::string Declaration() {
    return "export interface UpstreamProxyTestResult {\n  ok: boolean\n  statusCode?: number\n  latencyMs?: number\n"
           "  error?: string\n  probedUrl: string\n}\n";
  }
};

}  // namespace deck::bind

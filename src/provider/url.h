// Address checks shared by the preset table, the custom providers and the
// importers: a URL reader that accepts and refuses exactly what the providers'
// own tooling (Go's net/url) does, and the host classes that decide when plain
// http may carry an API key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace deck::provider {

// A parsed absolute or relative URL reference.
struct URL {
  std::string scheme;  // lower-cased
  std::string opaque;  // "mailto:x" -> "x"
  bool has_user = false;
  std::string host;    // host[:port], brackets kept, unescaped
  std::string path;    // unescaped
  std::string raw_query;
  std::string fragment;

  // The host without port and brackets.
  std::string Hostname() const;
};

// Errors read `parse "<text>": <reason>`.
Result<URL> ParseURL(std::string_view raw);

// The base address of an endpoint a user types: https, or http to a local or
// private-network host only. Errors are the user-facing Chinese texts.
Result<void> ValidateEndpointURL(std::string_view address);
// A documentation page: empty, or an http(s) page address.
Result<void> ValidateDocsURL(std::string_view address);
// "localhost", "*.local", and loopback or private IPv4/IPv6 literals (one
// trailing dot and letter case ignored).
bool IsLocalNetHost(std::string_view host);
// The 16 bytes of an IP literal (IPv4 as IPv4-mapped IPv6) and whether it is
// IPv4; false when the host is no IP literal.
bool ParseIP(const std::string& host, uint8_t out[16], bool* v4);
// "localhost" in any case or a loopback IP literal (127.0.0.0/8, ::1).
bool isLoopbackHost(std::string_view host);

}  // namespace deck::provider

// Masking of what a proxy client's log says about its remote side: server
// addresses, user names, passwords, identities, tokens and authorization
// headers become short markers, while loopback addresses, clock times, file
// names and a few harmless words stay so the log remains readable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace deck::proxycore {

std::string Redact(std::string_view text);
std::vector<std::string> RedactAll(const std::vector<std::string>& lines);

// A loopback URL without user information keeps scheme and host (with port);
// anything else becomes "<url>".
std::string redactURL(std::string_view raw);
// "localhost" in any letter case, or a loopback IP literal.
bool isLoopbackHostname(std::string_view host);
// 127.0.0.0/8 or ::1 (an IPv4-mapped loopback counts), square brackets at both ends stripped.
bool isLoopbackLiteral(std::string_view text);

}  // namespace deck::proxycore

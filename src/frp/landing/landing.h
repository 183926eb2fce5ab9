// The landing page a visitor sees at the root of an address this program
// shares: what the address is, and the links to the program's source (with
// its version) and to further sources, such as a hosted engine's. Rendered
// once per handler and served from memory; every answer of the handler
// names the program's source in "X-Source-Code".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/http/server.h"

namespace deck::frp::landing {

struct SourceLink {
  std::string Label;
  std::string URL;
};

// The program's source repository (a build setting).
std::string DefaultSourceURL();

platform::http::Handler Handler(std::string_view sourceURL, std::string_view version, std::string_view service,
                                std::vector<SourceLink> extra);
Result<std::string> Render(std::string_view sourceURL, std::string_view version, std::string_view service,
                           std::vector<SourceLink> extra);

// An http(s) URL with a host in normalised form (lower-case scheme), else
// the default source URL. Nothing is trimmed.
std::string resolveSourceURL(std::string_view text);
// The links with an http(s) URL and a host, normalised; an empty label
// becomes the URL.
std::vector<SourceLink> validExtraSources(std::vector<SourceLink> links);
// The normalised form of an http(s) URL with a host, or "" for anything else.
std::string normalHTTPURL(std::string_view text);

// A plain-text answer: the text and a newline, never sniffed.
void writePlain(platform::http::ResponseWriter& w, int status, std::string_view text);

}  // namespace deck::frp::landing

// Questions about a tool's main file as it is on disk: is it pointed at the
// local gateway, which endpoint and model does it name, and which text
// resets it. Stateless; every read or parse failure becomes false or empty
// text, and nothing here writes.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace deck::toolconfig {

// (endpoint, model); either may be empty.
using EndpointModel = std::pair<std::string, std::string>;

// codex and gemini: their connection record says connected and its base URL
// has the gateway's origin (localhost read as 127.0.0.1). Every other tool:
// the file's whole text, lower-cased, contains the base URL (trailing
// slashes dropped, lower-cased) anywhere; no parsing, no host equivalence.
bool isToolBoundToGateway(std::string_view tool, std::string_view gatewayBaseURL);

// What the tool's file names as its endpoint and model; empty for
// antigravity, opencode, aider and ids outside the table.
EndpointModel extractToolEndpointAndModel(std::string_view tool);

// One parser per file shape; plain JSON only (comments, trailing commas or a
// byte-order mark give an empty pair), TOML through toml++.
EndpointModel parseQuarnConfig(std::string_view text);
EndpointModel parseClaudeConfig(std::string_view text);
EndpointModel parseCodexConfig(std::string_view text);
EndpointModel parseGeminiConfig(std::string_view text);
EndpointModel parseClawConfig(std::string_view text);
EndpointModel parseZeroClawConfig(std::string_view text);
EndpointModel parseOpenClawConfig(std::string_view text);

// The text that resets the tool's file: the default template while the file
// is missing, else the short reset text ("{}" for a tool without one).
std::string defaultConfigFor(std::string_view tool);
// The short reset text of quarn, claude, codex and gemini; "{}" otherwise.
std::string_view resetTemplate(std::string_view tool);

}  // namespace deck::toolconfig

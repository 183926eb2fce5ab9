// The data of a provider import link, treated as hostile: every field is
// checked, endpoints must be https unless they point at this machine or the
// local network, and the result is one normalised record that the page shows
// for confirmation before anything is saved. Nothing is saved here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace deck::deeplink {

struct ProviderImport {
  std::string ID;
  std::string Preset;
  std::string Name;
  std::string BaseURL;
  std::string ResponsesURL;
  std::string AnthropicURL;
  std::string APIKey;
  std::string Models;  // joined with ","
  std::string DocsURL;
  std::string Description;
  std::string Icon;
  std::string IconColor;
  std::string Category;
  std::string KeyFormat;
  bool FreeTier = false;
  bool NeedsProxy = false;
  std::string PrimaryProtocol;  // chat, responses or messages
  std::vector<std::string> Hosts;
  bool HasKey = false;
  std::string KeyMasked;
  std::string KeyNotice;
  std::string NameNotice;
  bool operator==(const ProviderImport&) const = default;
};

// "deeplink: 供应商链接无效:<detail>。..."
Error providerErr(std::string_view detail);

Result<ProviderImport> ParseProviderData(std::string_view data);
// The record's JSON, as the import event and the preview carry it.
std::string ProviderImportJSON(const ProviderImport& p);
Result<std::string> parseProviderData(std::string_view data);
// The record back from its JSON, as Parse leaves it in a provider link's
// Data. Checking that JSON again as link data would lose the primary dialect
// of a link that gave only a Responses or Messages endpoint.
Result<ProviderImport> ProviderImportFromJSON(std::string_view record);

// Pieces with their own rules, reachable for tests.
Result<std::string> providerEndpoint(std::string_view field, std::string_view address, std::string_view plain_http_ok);
Result<std::string> providerPageURL(std::string_view address);
std::string maskProviderKey(std::string_view key);
std::string keepTag(std::string_view value);

}  // namespace deck::deeplink

// The query of a deck://download link: one to twenty addresses for the
// download center, an optional file name and the page the link came from.
// Credentials in the link are refused rather than passed on.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "deeplink/deeplink.h"

namespace deck::deeplink {

inline constexpr size_t kMaxDownloadURLs = 20;

// `remainder` is what follows the host: empty or beginning with '/', '?' or '#'.
Result<DownloadRequest> parseDownload(std::string_view remainder);
Result<std::string> ValidateDownloadURL(std::string_view raw);
Result<std::string> validateDownloadName(std::string_view raw);
bool isWindowsReservedName(std::string_view name);
Result<std::string> validateReferer(std::string_view raw);

}  // namespace deck::deeplink

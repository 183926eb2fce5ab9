// What leaves the machine and what comes in: Prepare stamps, validates,
// redacts and encodes a bundle as indented JSON for files and as a deck://
// link; Inspect parses an incoming bundle, masks it with the receiver's own
// identity and rates every item.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "bundle/assess.h"
#include "bundle/document.h"
#include "bundle/redaction.h"

namespace deck::bundle {

inline constexpr size_t kMaxLinkChars = 8192;
inline constexpr size_t kMaxQRChars = 2900;

struct Export {
  Bundle bundle;
  std::vector<Redaction> redactions;
  std::string JSON;  // two-space indented, no final line break
  std::string Link;  // empty when longer than kMaxLinkChars
  int64_t JSONBytes = 0;
  int64_t GzipBytes = 0;
  int64_t LinkChars = 0;
  bool Compressed = false;
  bool FitsLink = false;
  bool FitsQR = false;
};

struct Inspection {
  Bundle bundle;
  std::vector<Risk> risks;  // one per item, in item order
  std::vector<Redaction> redactions;
  std::vector<std::string> warnings;
};

nlohmann::ordered_json ToJSON(const Redaction& r);
nlohmann::ordered_json ToJSON(const Export& e);
nlohmann::ordered_json ToJSON(const Inspection& in);

// The bundle as written: compact ("" indent) or indented, "<", ">" and "&"
// escaped so markers such as "<redacted>" read \u003credacted\u003e.
std::string Encode(const Bundle& b, bool indented);

Result<Export> Prepare(const Identity& id, Time now, Bundle b);
// One gzip stream at level 9, no name, comment or time in its header.
Result<std::string> Gzip(std::string_view data);
// "deck://import?data=<unpadded base64url>&type=bundle".
std::string BuildLink(std::string_view payload);
Result<Inspection> Inspect(std::string_view data, const Identity& id);

// This machine's and user's identity terms, read afresh on every call: the
// host name and its first label; the account name (without a domain), the
// last element of its home folder, USERNAME and USER. Nothing here fails.
Identity bundleIdentity();

}  // namespace deck::bundle

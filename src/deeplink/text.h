// Small text and query helpers the link parsers share (not part of the
// package's interface).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace deck::deeplink::text {

// unicode.IsControl: U+0000..U+001F and U+007F..U+009F.
bool IsControlRune(char32_t r);
// A control character anywhere (invalid bytes are not controls).
bool HasControl(std::string_view s);
// Unicode white space or a control character anywhere.
bool HasSpaceOrControl(std::string_view s);
// Any of the bytes in `set`.
bool HasAnyByte(std::string_view s, std::string_view set);

// Percent-decoding; '+' becomes a space when plus_is_space. Fails on a bad escape.
Result<std::string> Unescape(std::string_view s, bool plus_is_space);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
// The pairs of a query in order, as a lenient reader takes them: pieces that
// hold ';' or a bad escape are skipped.
QueryPairs ParseQueryLenient(std::string_view raw);
// The same, failing on the first piece a strict reader refuses.
Result<QueryPairs> ParseQueryStrict(std::string_view raw);
// The first value under exactly `key`, or none.
std::optional<std::string> FirstValue(const QueryPairs& q, std::string_view key);
std::vector<std::string> Values(const QueryPairs& q, std::string_view key);

// A URL path written out escaped: kept as written when that is a valid
// escaping of the path, else each byte that needs it as %XX.
std::string EscapedPath(std::string_view written, std::string_view decoded);

}  // namespace deck::deeplink::text

// Every undo handler the journal knows, installed by one call right after the
// journal is built so each entry is reversible from the start; and the reading
// of a journalled state back into plain JSON maps that the handlers share.
#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/audit.h"

namespace deck::app {

// A journalled state as an object: a copy, so a handler may drop members
// without touching the entry (a repeated undo still finds them). Absent, null
// or not an object: nullopt. The in-memory value and the one read back from a
// day file are both plain JSON, so either form decodes the same.
std::optional<nlohmann::ordered_json> decodeMap(const audit::JsonPtr& value);
// A list of objects, each copied; nullopt when the value is absent, not a
// list, or holds something other than objects.
std::optional<std::vector<nlohmann::ordered_json>> decodeMapSlice(const audit::JsonPtr& value);

// A successful, not yet undone entry of exactly `operation` recorded after the
// entry `id` (the journal lists newest first), for handlers whose undos must
// run from the newest change backwards.
std::optional<audit::Entry> newerOKEntry(const audit::Journal* journal, std::string_view operation,
                                         std::string_view id);

// Registers the hub console's handlers, the default-model switch, then each
// area's registrar in turn; nothing without a journal.
void registerAuditUndoHandlers(audit::Journal* journal);

}  // namespace deck::app

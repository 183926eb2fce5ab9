// The browser relay's pipe: the name derived from the account, its checks and
// the runtime record the browser takeover keeps in nmh-backup.json.
#pragma once

#include <string>
#include <string_view>

namespace deck::dlengine {

// $USERNAME trimmed, else the account name of the current user id (anything up
// to a last slash or backslash removed); "" when neither is known.
std::string NmhAccount();
// "\\.\pipe\kavra-deck-dl-" and the account lowered, every byte but a-z and
// 0-9 written as "_" and two hex digits; "" for an empty account.
std::string NmhPipeName(std::string_view account);

}  // namespace deck::dlengine

// Data protection for the current user: Protect turns bytes into a blob that
// only Unprotect of the same user opens again. No description, entropy or
// prompt goes into a blob.
//
// A blob is AES-256-GCM under the user's 32-byte master key. The key lives in
// the Secret Service when one answers, else in the 0600 file "master.key" of
// the 0700 folder KeyDir(); Protect creates it on first use. A blob written
// under a key this user does not hold fails with ErrBadKeyState, a damaged one
// with ErrInvalidData.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace deck::platform::dpapi {

// "Key not valid for use in specified state." (the key that sealed the blob
// is not this user's).
const Error& ErrBadKeyState();
// "The data is invalid." (not a blob, or one that was altered).
const Error& ErrInvalidData();

Result<std::string> Protect(std::string_view data);
Result<std::string> Unprotect(std::string_view blob);

// $XDG_DATA_HOME/kavra-deck-keys, with ~/.local/share standing in when the
// variable is unset or not absolute.
Result<std::string> KeyDir();

}  // namespace deck::platform::dpapi

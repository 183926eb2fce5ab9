// Fact tags of a finished profile and their text helpers.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sysprofile/profile.h"

namespace deck::sysprofile {

// Formats one tag ("{}" takes the next argument), lower-cases it and keeps it once.
using addFact = std::function<void(std::string_view format, std::vector<std::string> args)>;

// The prerequisites a coding tool needs: git, winget, a plain-ASCII user name.
void prerequisiteFacts(const Profile& p, const addFact& add);
// The tags of the power state, the network cost and the busy local ports.
void osAwareFacts(const Profile& p, const addFact& add);

// "3.12.4" -> "3.12", "v1.22" -> "1.22"; fewer than two pieces: unchanged.
std::string majorMinor(std::string_view version);
// "1.8.0_402" -> 8, "21.0.2" -> 21; 0 without leading digits.
int javaMajor(std::string_view version);

}  // namespace deck::sysprofile

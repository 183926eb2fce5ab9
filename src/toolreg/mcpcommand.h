// The comparison form of the command an MCP server entry starts, so that a
// Windows path with ".EXE", a bare name and a POSIX path to the same program
// all name one server.
#pragma once

#include <string>
#include <string_view>

namespace deck::toolreg {

// The last element of the path (backslashes read as slashes, trailing slashes
// ignored; "" gives "." and slashes only "/"), lower case, then without a
// trailing ".exe", then ".cmd", then ".bat".
std::string normalizeCmd(std::string_view command);

}  // namespace deck::toolreg

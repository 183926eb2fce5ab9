// `kavra-deck --hook`: the coding agent runs it for every hook event with the
// event on standard input. It keeps the event's telling keys, appends one
// spool line and pings the running program, and always exits 0 (a hook must
// never block the agent); problems go to standard error only. Part of the
// light executable.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace deck::hookbridge {

inline constexpr size_t kMaxHookInput = 8u << 20;  // 8 MiB

// Reads the event from `in` (at most 8 MiB, the rest drained), returns 0.
int runHookBridgeCLI(int in, std::FILE* err);

// The per-user data folder, as the running program computes it: $APPDATA,
// else an absolute $XDG_CONFIG_HOME, else ~/.config, each with "kavra-deck".
std::string LightDataDir();

// Hands a link to the running instance over its private socket. While the
// socket is busy it retries every 50 ms for up to 3 s; with nobody listening
// it gives up at once. Empty on success, else the message ("deeplink: …").
std::string SendLink(std::string_view link);

}  // namespace deck::hookbridge

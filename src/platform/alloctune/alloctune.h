// The C library's allocator tuned before the program's threads start.
//
// glibc keeps up to seven freed blocks of each small size per thread; a
// gateway request frees and makes more than that of one size at a time, so
// the rest go through the shared arena and its lock, which the loops' threads
// then wait on. The per-thread cache can only be sized from the environment
// the process starts with (GLIBC_TUNABLES), so the program starts itself once
// more with the setting added, and gives the programs it starts the
// environment it was given.
#pragma once

namespace deck::platform::alloctune {

// What the caller's GLIBC_TUNABLES was while the restarted program runs: "="
// and its value, or "-" when it had none.
inline constexpr const char* kSavedVar = "KAVRA_DECK_TUNABLES_BEFORE";
// Blocks of each size the per-thread cache keeps.
inline constexpr const char* kSetting = "glibc.malloc.tcache_count=64";

// Replaces the process image; returns only when that failed.
using Exec = int (*)(const char* path, char* const argv[]);

// First start: adds kSetting to GLIBC_TUNABLES and runs this executable again
// (by its path, so the process keeps its name) with the same arguments through
// exec; nothing changes when exec fails.
// Restarted: puts GLIBC_TUNABLES back as the caller had it. Does nothing when
// the caller sets the cache's size itself or the C library is not glibc.
void RestartTuned(char** argv, Exec exec);

}  // namespace deck::platform::alloctune

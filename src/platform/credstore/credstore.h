// The per-user credential store: generic credentials addressed by a target
// name, kept in the desktop's Secret Service (libsecret) when one answers on
// the session bus. Without a session bus every call reports ErrUnavailable at
// once; no call blocks for longer than a few seconds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace deck::platform::credstore {

// Entries of this program are "kavra-deck:<name>".
inline constexpr std::string_view kServiceName = "kavra-deck";
// The store refuses longer secrets, as the Windows credential store does.
inline constexpr std::size_t kMaxSecretBytes = 2560;

// No Secret Service can be reached (no session bus, no service, time-out).
const Error& ErrUnavailable();
// No entry has the target.
const Error& ErrNotFound();

// kServiceName + ":" + name.
std::string TargetName(std::string_view name);

// Whether a session bus is configured at all; a true answer does not promise
// that a Secret Service runs on it.
bool HaveSessionBus();

// The entry "kavra-deck:<name>" with user name `name` and the secret's bytes.
Result<void> Set(std::string_view name, std::string_view secret);
Result<std::string> Get(std::string_view name);
// ErrNotFound when no entry was there.
Result<void> Delete(std::string_view name);

// The same operations on a full target name, for other platform layers that
// keep their own entries beside the program's ones.
Result<void> SetTarget(std::string_view target, std::string_view user, std::string_view secret);
Result<std::string> GetTarget(std::string_view target);
Result<void> DeleteTarget(std::string_view target);

}  // namespace deck::platform::credstore

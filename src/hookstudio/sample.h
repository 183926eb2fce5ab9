// The sample input a hook sees on standard input when the user gives none:
// the event's catalogue sample, adapted to the matcher under test and to the
// user's project and home folders. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace deck::hookstudio {

// The matcher value the sample uses for an event with a matcher, or nothing.
std::optional<std::string> SampleMatchValue(std::string_view event, std::string_view matcher);
// The payload as indented JSON. An empty project folder means the home folder.
std::string SamplePayload(std::string_view event, std::string_view matcher, std::string_view projectDir,
                          std::string_view homeDir);

}  // namespace deck::hookstudio

// Where the catalogue's path templates lead for the current user, which
// places must never become a location, and when one path lies inside another.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace deck::diskkeeper {

// The environment a catalogue is resolved in.
struct Env {
  std::string System;  // "linux", "windows", "darwin"
  std::string Home;    // empty when unknown
  std::string Data;    // the program's data folder, stands for "{deck}"
  std::string Config;  // the user's configuration folder, stands for "{config}"
  // The process environment in production; may be empty.
  std::function<std::optional<std::string>(std::string_view)> Getenv;

  // A variable's trimmed value, or "" (only the first entry of a list).
  std::string lookup(std::string_view name) const;
  // The absolute, cleaned path a template names, or none when any piece of
  // it cannot be filled in.
  std::optional<std::string> ExpandPath(std::string_view tmpl) const;
  // True for places that must never be measured or cleaned as a whole.
  bool forbiddenRoot(const std::string& path) const;
};

// The running system's environment with the given data folder.
Env DefaultEnv(const std::string& data_dir);

// Two paths denote the same place when their keys are equal.
std::string pathKey(std::string_view path);
// child lies strictly inside parent.
bool within(std::string_view parent, std::string_view child);
// child lies inside parent or is the same place.
bool withinOrEqual(std::string_view parent, std::string_view child);

}  // namespace deck::diskkeeper

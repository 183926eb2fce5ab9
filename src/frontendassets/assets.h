// The front-end's built files (frontend/dist), carried inside the program.
#pragma once

#include <span>
#include <string_view>

#include "platform/shell/shell.h"

namespace deck::frontendassets {

struct File {
  std::string_view path;  // "index.html", "assets/index-3f2a.js"
  std::string_view data;
  std::string_view content_type;
};

// Every file, sorted by path. Empty in a build made without the front-end.
std::span<const File> Files();
const File* Find(std::string_view path);

// The files as the shell serves them.
platform::shell::AssetProvider Provider();

}  // namespace deck::frontendassets

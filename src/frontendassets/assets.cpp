/*
 * Looks up the front-end's files by path in a generated table and hands them to the shell. Find is
 * a binary search, so the table must be sorted by path.
 */
#include "frontendassets/assets.h"

#include <algorithm>
#include <string>

namespace deck::frontendassets {

namespace detail {
// Defined by the generated table.
std::span<const File> GeneratedFiles();
}  // namespace detail

std::span<const File> Files() { return detail::GeneratedFiles(); }

const File* Find(std::string_view path) {
  auto files = Files();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  // lower_bound stops at the first path not below the one asked for, which may be another file.
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

platform::shell::AssetProvider Provider() {
  return [](std::string_view path) -> std::optional<platform::shell::Asset> {
    const File* f = Find(path);
    if (f == nullptr) return std::nullopt;
    return platform::shell::Asset{f->data, std::string(f->content_type)};
  };
}

}  // namespace deck::frontendassets

/*
 * Picks a folder for a path and shows it with explorer, open or xdg-open, chosen from goos.
 * OpenDir settles on the folder, openerFor builds the command, and the starter passed in runs it,
 * so a caller can swap the launch. projectDirOf stands apart and works on the path text alone.
 */
#include "hookstudio/open.h"

#include <filesystem>

#include "base/files.h"
#include "platform/process/process.h"

namespace deck::hookstudio {

std::pair<std::string, std::vector<std::string>> openerFor(std::string_view goos, std::string_view folder) {
  if (goos == "windows") {
    std::string f(folder);
    for (char& c : f) {
      if (c == '/') c = '\\';
    }
    return {"explorer", {f}};
  }
  if (goos == "darwin") return {"open", {std::string(folder)}};
  return {"xdg-open", {std::string(folder)}};
}

std::optional<std::string> projectDirOf(std::string_view path) {
  const std::filesystem::path p{std::string(path)};
  const std::filesystem::path dir = p.parent_path();
  const std::string name = dir.filename().string();
  // Only the folder directly around the path counts: /a/.claude/settings.json gives /a, while
  // /a/.claude/x/y.json gives nothing.
  if (name != ".quarn" && name != ".claude") return std::nullopt;
  return dir.parent_path().string();
}

Result<void> startAndReap(const std::string& program, const std::vector<std::string>& args) {
  platform::process::Command cmd;
  cmd.path = program;
  cmd.args = args;
  cmd.new_session = true;
  auto child = platform::process::Child::Start(cmd);
  if (!child) return Fail(child.error());
  // Not waited for here; the process layer collects it when it ends.
  (*child)->Release();
  return {};
}

Result<void> OpenDir(std::string_view goos, std::string_view path, const Starter& start) {
  std::string dir(path);
  auto st = Stat(dir);
  // Climbs one level only, so a path whose parent is gone too fails.
  if (!st) {
    dir = std::filesystem::path(dir).parent_path().string();
    st = Stat(dir);
    if (!st) return Fail("这个位置已经不存在了");
  }
  if (!st->IsDir()) dir = std::filesystem::path(dir).parent_path().string();
  auto [program, args] = openerFor(goos, dir);
  return start(program, args);
}

}  // namespace deck::hookstudio

// The registry of this system for the folder menu: the user's hive of
// platform/winreg. There is no shell to notify on Linux, so a change is
// carried to the file managers instead: Notify writes, from the menu keys in
// the hive, a Dolphin service menu, a folder of Nautilus scripts and Nemo
// actions, each running a small script that hands the folder to the program
// as a deck://open link. Only files of our own names are touched, and all of
// them go away when the menu keys do.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/winreg/winreg.h"
#include "shellmenu/manager.h"

namespace deck::shellmenu {

// Where the projection goes: the user's data home (XDG_DATA_HOME) and the
// folder of the entry scripts.
struct ProjectionDirs {
  std::string dataHome;
  std::string scriptDir;
};
// $XDG_DATA_HOME, else ~/.local/share.
std::string defaultDataHome();

// The files the projection of the menu keys in reg consists of, written
// afresh; any of our earlier files not in it are removed.
Result<void> Project(Registry& reg, const ProjectionDirs& dirs);

// The files Project would write for the given entries, as preview lines:
// Op "write-file", the file's path as Key, the file manager that reads it as
// Name, the entry labels as Value, Exists when the file is there already.
// This is what a change means on this system; the hive keys are only the
// program's own record of the menu.
std::vector<RegChange> ProjectionPreview(const Spec& spec, const ProjectionDirs& dirs);

// Paths of the projection's fixed files, for the page and tests.
std::string dolphinMenuPath(const std::string& dataHome);
std::string nautilusDir(const std::string& dataHome);
std::string nemoActionsDir(const std::string& dataHome);

class hiveRegistry : public Registry {
 public:
  hiveRegistry(platform::winreg::Hive hive, ProjectionDirs dirs) : hive_(std::move(hive)), dirs_(std::move(dirs)) {}

  Result<ReadKeyResult> ReadKey(const std::string& path) override;
  Result<std::vector<std::string>> SubKeys(const std::string& path) override;
  Result<void> CreateKey(const std::string& path) override;
  Result<void> SetValue(const std::string& path, const Value& v) override;
  Result<void> DeleteKey(const std::string& path) override;
  int CurrentBuild() override { return 0; }
  void Notify() override;

  // The error of the last projection, empty when it worked.
  std::string projectionError() const;
  const ProjectionDirs& dirs() const { return dirs_; }

 private:
  platform::winreg::Hive hive_;
  ProjectionDirs dirs_;
  mutable std::mutex mu_;
  std::string projectionError_;
};

// The user's own hive, projected beside the backups in scriptDir.
Result<std::shared_ptr<Registry>> PlatformRegistry(const std::string& scriptDir);

}  // namespace deck::shellmenu

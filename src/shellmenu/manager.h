// Applies the folder menu to the user's registry hive: what is installed, what
// a selection would change, install, uninstall and restore. Before every
// change the whole menu subtree is saved as a JSON backup in the backup
// folder (the five newest kept), and a change that fails part-way puts back
// the state read just before it.
//
// The Manager holds no state between calls and takes no lock; callers let one
// change run at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "shellmenu/menukeys.h"

namespace deck::shellmenu {

struct ReadKeyResult {
  std::vector<Value> values;
  bool exists = false;
};

// The registry as the Manager reaches it; paths are relative to the current
// user's hive.
class Registry {
 public:
  virtual ~Registry() = default;
  // A missing key: no values, exists false, no error.
  virtual Result<ReadKeyResult> ReadKey(const std::string& path) = 0;
  // A missing key: an empty list, no error.
  virtual Result<std::vector<std::string>> SubKeys(const std::string& path) = 0;
  virtual Result<void> CreateKey(const std::string& path) = 0;
  virtual Result<void> SetValue(const std::string& path, const Value& v) = 0;
  // One key without sub-keys; a missing key counts as deleted.
  virtual Result<void> DeleteKey(const std::string& path) = 0;
  virtual int CurrentBuild() = 0;
  // Tells the desktop that the menu changed.
  virtual void Notify() = 0;
};

struct Status {
  bool installed = false;
  bool partial = false;
  std::vector<std::string> items;
  std::string installedExe;
  int backupCount = 0;
  bool win11 = false;
  int build = 0;
  bool classicMenu = false;
};
void to_json(Json& j, const Status& s);

struct BackupFile {
  int version = 1;
  Time createdAt;
  std::string reason;
  std::vector<KeyDump> keys;
};

struct BackupInfo {
  std::string file;
  Time createdAt;
  std::string reason;
  int keyCount = 0;
  std::vector<std::string> items;
};
void to_json(Json& j, const BackupInfo& b);

inline constexpr int kMaxDepth = 8;
inline constexpr size_t kMaxKeys = 500;
inline constexpr size_t kMaxRawBytes = 65536;
inline constexpr size_t kKeptBackups = 5;

bool ValidBackupName(std::string_view name);
std::vector<std::string> itemsInDump(const std::vector<KeyDump>& keys);

class Manager {
 public:
  Manager(std::shared_ptr<Registry> reg, std::string dir, std::function<Time()> now = {});

  Result<Status> GetStatus();
  Result<std::vector<RegChange>> Preview(const Spec& spec);
  Result<std::string> Install(const Spec& spec);
  Result<std::string> Uninstall();
  Result<std::string> Restore(std::string_view name);
  std::vector<BackupInfo> ListBackups();

  const std::string& dir() const { return dir_; }
  Registry& registry() const { return *reg_; }

  // Internal steps, open for tests.
  Result<std::vector<KeyDump>> snapshot();
  Result<std::string> backup(const std::string& reason);
  Result<BackupFile> readBackup(std::string_view name);
  Result<void> deleteTree(const std::string& path, int depth);
  Result<void> writeKeys(const std::vector<KeyDump>& keys);
  Result<void> replaceWith(const std::vector<KeyDump>& keys, const std::vector<KeyDump>& fallback,
                           std::string_view backupName);

 private:
  Result<void> walk(const std::string& path, int depth, std::vector<KeyDump>& out);
  Result<void> deleteAll();
  std::vector<std::string> backupNames();
  void prune(const std::string& spare);

  std::shared_ptr<Registry> reg_;
  std::string dir_;
  std::function<Time()> now_;
};

}  // namespace deck::shellmenu

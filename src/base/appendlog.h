// An append-only file that keeps count of its size, and the numbered-backup
// shift that size-rotated logs share. Not locked: its owner serialises calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace deck {

class AppendLog {
 public:
  explicit AppendLog(std::string path) : path_(std::move(path)) {}
  AppendLog(const AppendLog&) = delete;
  AppendLog& operator=(const AppendLog&) = delete;
  ~AppendLog();

  const std::string& path() const { return path_; }
  bool is_open() const { return fd_ >= 0; }
  int64_t size() const { return size_; }
  void reset_size() { size_ = 0; }

  // Opens (creating with mode 0644) and takes the current length as size.
  Result<void> Open();
  // All of data or an error; bytes written before a failure still count.
  Result<std::size_t> Append(std::string_view data);
  // The close result; closing a closed file is no error.
  Result<void> Close();
  // "path.N": the N-th numbered backup.
  std::string Backup(int n) const;
  // Drops path.<count> and moves path.1..path.<count-1> one number up.
  void ShiftBackups(int count) const;

 private:
  const std::string path_;
  int fd_ = -1;
  int64_t size_ = 0;
};

}  // namespace deck

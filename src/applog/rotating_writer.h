// The size-rotated file behind the application log and the runtime journal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/appendlog.h"
#include "base/error.h"

namespace deck::applog {

// Appends to one file and, before a write would take it past max_size, moves
// it to path.1 (shifting path.1..path.(max_files-1) up by one and dropping
// path.<max_files>). Rotation looks only at the size, so a single write larger
// than max_size rotates even an empty file. Safe to share between threads.
class RotatingWriter {
 public:
  // Opens (creating, mode 0644) at once; fails when the file cannot be opened.
  static Result<std::shared_ptr<RotatingWriter>> Open(std::string path, int64_t max_size, int max_files);

  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;
  ~RotatingWriter();

  // All of data or an error; nothing is written when opening or rotating fails.
  Result<std::size_t> Write(std::string_view data);
  // Whole lines, each written as Write would, so rotation falls between lines as
  // when they come one by one; lines that fit go in one write. Gives the lines
  // written (all of `lines` unless a write failed).
  std::string WriteLines(std::string_view lines);
  // The file's close result; closing twice is no error. A later Write reopens.
  Result<void> Close();

  const std::string& path() const { return file_.path(); }

 private:
  RotatingWriter(std::string path, int64_t max_size, int max_files)
      : file_(std::move(path)), max_size_(max_size), max_files_(max_files) {}

  Result<void> RotateLocked();
  Result<std::size_t> WriteLocked(std::string_view data);

  std::mutex mu_;
  AppendLog file_;
  const int64_t max_size_;
  const int max_files_;
};

}  // namespace deck::applog

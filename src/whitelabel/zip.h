// Packing a built package folder into one zip file for distribution: a
// small zip writer over zlib (deflate, no timestamps, no folder entries)
// and the atomic write of the archive beside the folder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace deck::whitelabel {

// Writes a zip archive to a file descriptor through a 4,096-byte buffer.
// Entries are deflated with their sizes in a trailing data descriptor, so a
// file is streamed once; entry times are zero so the same files give the
// same archive.
class ZipWriter {
 public:
  explicit ZipWriter(int fd);
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds one entry named name ("/" separated) with the bytes read from
  // src_fd until its end.
  Result<void> AddFile(std::string_view name, int src_fd);
  // Writes the central directory and flushes the buffer.
  Result<void> Close();

 private:
  struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
  };
  Result<void> put(std::string_view data);
  Result<void> flush();

  int fd_;
  std::string buf_;
  uint64_t written_ = 0;
  std::vector<Entry> entries_;
  bool closed_ = false;
};

// Adds every regular file below dir (lexical order, relative "/" names),
// skipping folders and the safety copies of the crash-safe writer.
using ZipWalkFn = std::function<Result<void>(ZipWriter& zw, const std::string& dir)>;
ZipWalkFn& zipWalkDir();
Result<void> defaultZipWalkDir(ZipWriter& zw, const std::string& dir);

// Writes the archive of dir under a temporary name beside zip_path, flushes
// it, sets 0644 and renames it over zip_path. On failure nothing is left
// and an earlier zip stays as it was.
Result<void> writeZipAtomic(const std::string& zip_path, const std::string& dir);

}  // namespace deck::whitelabel

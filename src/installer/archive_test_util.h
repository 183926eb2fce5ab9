// Builds small zip and gzip-compressed tar archives for the tests, entry by
// entry, including the crafted ones a safe extractor must refuse.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

namespace deck::installer::testarchive {

struct Entry {
  Entry(std::string n, char t = 'f', std::string d = "", int m = 0644)
      : name(std::move(n)), type(t), data(std::move(d)), mode(m) {}
  std::string name;
  char type;         // 'f' file, 'd' folder, 'l' symbolic link, 'h' hard link
  std::string data;  // a file's bytes, or a link's target
  int mode;
};

// False when the archive could not be written.
inline bool Write(const std::string& path, const std::vector<Entry>& entries, bool zip) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  bool ok = archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
  for (const auto& e : entries) {
    if (!ok) break;
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    switch (e.type) {
      case 'd':
        archive_entry_set_filetype(en, AE_IFDIR);
        break;
      case 'l':
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.data.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.data.c_str());
        break;
      default:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
    }
    archive_entry_set_perm(en, static_cast<mode_t>(e.mode));
    ok = archive_write_header(a, en) == ARCHIVE_OK;
    if (ok && e.type == 'f' && !e.data.empty()) {
      ok = archive_write_data(a, e.data.data(), e.data.size()) == static_cast<la_ssize_t>(e.data.size());
    }
    archive_entry_free(en);
  }
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

}  // namespace deck::installer::testarchive

// The records a vendor-artifact route works with: the artifact a vendor
// names for download, and one mirror that serves the same file.
#pragma once

#include <cstdint>
#include <string>

namespace deck::installplan {

// One resolved vendor download.
struct Artifact {
  std::string Version;
  std::string Name;  // the file name to store the download under
  std::string URL;
  std::string SHA256;  // the vendor's published checksum
  int64_t Size = 0;    // 0 when the vendor gives none
};

// One mirror of an artifact: the file itself, or a member of an archive.
struct MirrorSource {
  std::string URL;
  std::string Archive;  // empty: the artifact itself; otherwise a gzip-compressed tar
  std::string Member;   // the artifact's path inside the archive
};

}  // namespace deck::installplan

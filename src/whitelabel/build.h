// The packer of a white-label package: a copy of the base executable named
// after the brand (with the brand's icon where the image format allows it)
// and the signed sidecar beside it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "whitelabel/profile.h"

namespace deck::whitelabel {

inline constexpr size_t kMaxLogoBytes = 262144;

struct BuildOpts {
  Profile profile;
  std::string hmacKey;
  std::string baseBinaryPath;
  std::string outputDir;
  std::string iconPath;
};

struct BuildResult {
  std::string output_dir;
  std::string binary_path;
  std::string sidecar_path;
  std::string sha256;
  std::string sidecar_sha256;
  std::vector<std::string> notes;
};
void to_json(nlohmann::ordered_json& j, const BuildResult& r);

Result<BuildResult> Build(BuildOpts opts);

// Runs of characters other than ASCII letters, digits, ".", "_" and "-"
// become one "-", "-" is cut from both ends, lower-cased; "deck" when
// nothing is left.
std::string slugify(std::string_view brand);

// Copies through "<dst>.tmp" and renames it over dst, so dst is either the
// old file or the whole copy. The copy is executable (0755).
Result<void> copyFile(const std::string& src, const std::string& dst);

// Lower-case hex SHA-256 of the whole file.
Result<std::string> fileSHA256(const std::string& path);

// Puts the icon into the executable's icon groups. A skip answers its
// reason as the note and no error; a failure answers the error.
std::pair<std::string, std::optional<Error>> tryReplaceIcon(const std::string& exe_path, const std::string& icon_path);

inline constexpr std::string_view kNotPENote = "base binary is not a Windows PE — icon replacement skipped";

}  // namespace deck::whitelabel

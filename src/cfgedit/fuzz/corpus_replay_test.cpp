// Replays every kept fuzzing input through the same property the fuzzer
// checks, so inputs that once broke the editor keep being tried.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/testutil.h"
#include "cfgedit/fuzz/patchjson_check.h"
#include "cfgedit/fuzz/tomldoc_check.h"

namespace deck::cfgedit::fuzz {
namespace {

// Lists the regular files directly in dir, without going into subdirectories. A directory that
// cannot be opened throws from the iterator.
std::vector<std::filesystem::path> KeptInputs(const char* dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  // Directory order is unspecified; sorting makes failures appear in the same order on each run.
  std::sort(files.begin(), files.end());
  return files;
}

TEST(TOMLDocCorpus, EveryKeptInputHolds) {
  const auto files = KeptInputs(DECK_CFGEDIT_TOML_CORPUS_DIR);
  // Without this, an empty directory would pass with nothing checked.
  ASSERT_FALSE(files.empty()) << "no inputs in " << DECK_CFGEDIT_TOML_CORPUS_DIR;
  for (const auto& f : files) {
    auto data = ReadFile(f.string());
    // An unreadable file ends the test here, whereas a broken property below is recorded and the
    // loop goes on to the next input.
    ASSERT_TRUE(data) << data.error().message();
    auto broke = CheckTOMLDoc(*data);
    EXPECT_FALSE(broke) << f.filename().string() << ": " << broke.value_or("");
  }
}

TEST(PatchJSONCorpus, EveryKeptInputHolds) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(DECK_CFGEDIT_CORPUS_DIR)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  // As above, an empty corpus must fail, not pass unnoticed.
  ASSERT_FALSE(files.empty()) << "no inputs in " << DECK_CFGEDIT_CORPUS_DIR;
  for (const auto& f : files) {
    auto data = ReadFile(f.string());
    ASSERT_TRUE(data) << data.error().message();
    auto broke = CheckPatchJSON(*data);
    // broke holds the description of what failed, so an empty optional is the passing case.
    EXPECT_FALSE(broke) << f.filename().string() << ": " << broke.value_or("");
  }
}

}  // namespace
}  // namespace deck::cfgedit::fuzz

// Replays every kept fuzzing input of the tool-schema rewrites through the
// property the fuzzer checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/testutil.h"
#include "translator/fuzz/toolschema_check.h"

namespace deck::translator::fuzz {
namespace {

TEST(ToolSchemaCorpus, EveryKeptInputHolds) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(DECK_TOOLSCHEMA_CORPUS_DIR)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  // Directory iteration has no specified order; sorting makes failures appear in the same order on
  // each run.
  std::sort(files.begin(), files.end());
  // Without this, an empty directory would pass with nothing checked.
  ASSERT_FALSE(files.empty()) << "no inputs in " << DECK_TOOLSCHEMA_CORPUS_DIR;
  for (const auto& f : files) {
    auto data = ReadFile(f.string());
    ASSERT_TRUE(data) << data.error().message();
    auto broke = CheckToolSchemaRewrites(*data);
    // EXPECT lets the loop go on, so one run reports every breaking input, while an unreadable
    // file ends the test above.
    EXPECT_FALSE(broke) << f.filename().string() << ": " << broke.value_or("");
  }
}

}  // namespace
}  // namespace deck::translator::fuzz

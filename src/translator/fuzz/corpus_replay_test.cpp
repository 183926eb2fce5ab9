// Replays every kept fuzzing input through the same property the fuzzer
// checks, so inputs that once broke the translator keep being tried.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/testutil.h"
#include "translator/fuzz/stream_check.h"

namespace deck::translator::fuzz {
namespace {

TEST(StreamTranslationCorpus, EveryKeptInputHolds) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(DECK_TRANSLATOR_CORPUS_DIR)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no inputs in " << DECK_TRANSLATOR_CORPUS_DIR;
  for (const auto& f : files) {
    auto data = ReadFile(f.string());
    ASSERT_TRUE(data) << data.error().message();
    auto broke = CheckStreamTranslation(*data);
    EXPECT_FALSE(broke) << f.filename().string() << ": " << broke.value_or("");
  }
}

}  // namespace
}  // namespace deck::translator::fuzz

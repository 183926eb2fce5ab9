/*
 * Checks the table of front-end files: its order, its content types, and that each path leads back
 * to its own entry. A build without the front-end must give an empty table.
 */
#include "frontendassets/assets.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace deck::frontendassets {
namespace {

TEST(FrontendAssets, TableIsSortedAndServesIndex) {
  auto files = Files();
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end(),
                             [](const File& a, const File& b) { return a.path < b.path; }));
  if (!DECK_HAVE_FRONTEND) {
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(Find("index.html"), nullptr);
    return;
  }
  const File* index = Find("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_NE(index->data.find("<html"), std::string_view::npos);
  // The bytes end where the file does; a NUL follows for C callers.
  EXPECT_EQ(index->data.data()[index->data.size()], '\0');
  for (const auto& f : files) {
    // Comparing addresses also rules out duplicate paths, since Find would return the first entry
    // for both.
    EXPECT_EQ(Find(f.path), &f) << f.path;
    if (f.path.ends_with(".js")) {
      EXPECT_EQ(f.content_type, "text/javascript; charset=utf-8") << f.path;
    }
    if (f.path.ends_with(".css")) {
      EXPECT_EQ(f.content_type, "text/css; charset=utf-8") << f.path;
    }
  }
  EXPECT_EQ(Find("nope.html"), nullptr);

  auto provider = Provider();
  auto asset = provider("index.html");
  ASSERT_TRUE(asset);
  // The same pointer means the provider serves the table's own bytes, not a copy.
  EXPECT_EQ(asset->data.data(), index->data.data());
}

}  // namespace
}  // namespace deck::frontendassets

#include "starterpack/record.h"

#include <gtest/gtest.h>

namespace deck::starterpack {
namespace {

TEST(DecodeRecord, ReadsTheFieldsReadersNeed) {
  auto r = DecodeRecord(R"({"packId":"web","packTitle":{"zh":"网页入门","en":"Web"},"status":"applied",
    "appliedAt":"2026-01-01T00:00:00Z","spec":{"files":[{"path":"/h/.claude/skills/a/SKILL.md","existed":false},
    {"path":"/h/.claude/settings.json","patches":[]}],"createdDirs":["/h/x"]}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->PackID, "web");
  EXPECT_EQ(r->PackTitle.ZH, "网页入门");
  EXPECT_EQ(r->PackTitle.EN, "Web");
  EXPECT_EQ(r->Status, "applied");
  ASSERT_EQ(r->Spec.Files.size(), 2u);
  EXPECT_EQ(r->Spec.Files[0].Path, "/h/.claude/skills/a/SKILL.md");
}

TEST(DecodeRecord, WrongTypesCountAsAbsent) {
  auto r = DecodeRecord(R"({"packId":7,"packTitle":"plain","status":null,"spec":{"files":[3,{"path":5},{"path":"/p"}]}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->PackID, "");
  EXPECT_EQ(r->PackTitle.ZH, "");
  EXPECT_EQ(r->Status, "");
  ASSERT_EQ(r->Spec.Files.size(), 2u);
  EXPECT_EQ(r->Spec.Files[0].Path, "");
  EXPECT_EQ(r->Spec.Files[1].Path, "/p");
  EXPECT_TRUE(DecodeRecord(R"({"spec":{"files":{"path":"/p"}}})")->Spec.Files.empty());
}

TEST(DecodeRecord, RefusesWhatIsNoObject) {
  for (std::string_view text : {"", "{", "[]", "\"x\"", "null"}) EXPECT_FALSE(DecodeRecord(text)) << text;
}

}  // namespace
}  // namespace deck::starterpack

/*
 * Checks the current token and the permission checks made against it: refusals and their texts,
 * the principal string, the table and replacement under concurrency. Tests that install a token
 * use the fixture, which captures the current one first and puts it back afterwards, so the test
 * of the initial token does not depend on what ran before it. The others work on local values or
 * copies and need no fixture.
 */
#include "capability/capability.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/fmt.h"

namespace deck::capability {
namespace {

// Restores the process-wide token so tests never leak a principal.
class CapabilityTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = Current(); }
  void TearDown() override { SetCurrent(saved_); }
  Token saved_;
};

TEST_F(CapabilityTest, InitialTokenIsDesktopUserWithWildcard) {
  // The initial token is whatever the process started with; this binary never
  // set one before this fixture captured it.
  EXPECT_EQ(saved_.principal, "desktop-user");
  EXPECT_EQ(saved_.CapsList(), std::vector<std::string>{"*"});
  for (const auto& [cap, desc] : Table()) {
    EXPECT_TRUE(RequireCurrent(cap).has_value()) << cap;
  }
  EXPECT_TRUE(RequireCurrent("*").has_value());
  // The wildcard is matched without looking the name up, so a name outside the table passes too.
  EXPECT_TRUE(RequireCurrent("not.in.table").has_value());
}

TEST_F(CapabilityTest, TokenWithoutWildcardIsChecked) {
  Token t;
  t.principal = UserPrincipal(" ann@example.com ", "sub-1");
  t.caps = {"audit.read"};
  SetCurrent(t);

  EXPECT_TRUE(RequireCurrent(kAuditRead).has_value());

  auto undo = RequireCurrent(kAuditUndo);
  ASSERT_FALSE(undo.has_value());
  EXPECT_EQ(undo.error().message(), "permission denied: user:ann@example.com lacks audit.undo");
  const PermissionError* rec = undo.error().As<PermissionError>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->required, "audit.undo");
  EXPECT_EQ(rec->principal, "user:ann@example.com");

  // The wildcard can itself be asked for, and a token that holds only audit.read does not have it.
  auto star = RequireCurrent("*");
  ASSERT_FALSE(star.has_value());
  EXPECT_EQ(star.error().message(), "permission denied: user:ann@example.com lacks *");
}

TEST_F(CapabilityTest, EmptyPrincipalRequiresText) {
  // An empty principal selects the shorter wording, which names only the permission.
  SetCurrent(Token{});
  auto r = RequireCurrent(kAuditRead);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "permission denied: requires audit.read");
}

TEST(Principal, UserPrincipalFallsBackToSubject) {
  EXPECT_EQ(UserPrincipal("  a@b.c\t", "s"), "user:a@b.c");
  EXPECT_EQ(UserPrincipal("   ", " sub-9 "), "user:sub-9");
  // With neither value the bare prefix remains; this is not an error.
  EXPECT_EQ(UserPrincipal("", ""), "user:");
}

TEST(Table, DescriptionsAreACopyOfAllEntries) {
  auto m = Descriptions();
  EXPECT_EQ(m.size(), 26u);
  EXPECT_EQ(m.at("*"), "Wildcard \u2014 full access (human-in-the-loop only)");
  EXPECT_EQ(m.at("pricing.write"), "Modify pricing ratios (writes affect billing!)");
  // Both changes touch only the returned map, so the second call must still give 26 entries and
  // the first wording.
  m.erase("*");
  m["pricing.read"] = "changed";
  auto again = Descriptions();
  EXPECT_EQ(again.size(), 26u);
  EXPECT_EQ(again.at("pricing.read"), "Read model / group / channel pricing");
}

TEST(TokenTest, CapsListIsSortedByBytes) {
  Token t;
  t.caps = {"user.read", "*", "Zeta", "audit.read"};
  // In byte order '*' (0x2A) comes before 'Z' (0x5A), and capitals before 'a' (0x61).
  EXPECT_EQ(t.CapsList(), (std::vector<std::string>{"*", "Zeta", "audit.read", "user.read"}));
  EXPECT_TRUE(Token{}.CapsList().empty());
}

TEST_F(CapabilityTest, DirectRefusalIsToldApartFromAWrappedOne) {
  SetCurrent(Token{"user:x", {}});
  auto r = RequireCurrent(kChannelWrite);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(AsDirectPermissionError(r.error()), nullptr);
  // Wrapping with %w keeps the record reachable through As, but the outer error is no longer the
  // refusal itself.
  Error wrapped = Errorf("channel: %w", r.error());
  EXPECT_EQ(AsDirectPermissionError(wrapped), nullptr);
  EXPECT_NE(wrapped.As<PermissionError>(), nullptr);
  // Matching text alone is not enough; the typed record has to be there.
  EXPECT_EQ(AsDirectPermissionError(Error("permission denied: user:x lacks channel.write")), nullptr);
}

TEST_F(CapabilityTest, ConcurrentSwapsAndChecksSeeWholeTokens) {
  std::jthread writer([] {
    for (int i = 0; i < 2000; ++i) {
      // Odd rounds install user:a with the wildcard, even rounds user:b with audit.read alone.
      SetCurrent(i % 2 ? WildcardToken("user:a") : Token{"user:b", {"audit.read"}});
    }
  });
  for (int i = 0; i < 2000; ++i) {
    Token t = Current();
    // A torn copy would show as user:a without the wildcard or user:b with it. Reads made before
    // the first swap see another principal and are passed over.
    if (t.principal == "user:a") {
      EXPECT_TRUE(t.Holds("anything"));
    } else if (t.principal == "user:b") {
      EXPECT_FALSE(t.Holds("audit.undo"));
    }
  }
}

}  // namespace
}  // namespace deck::capability

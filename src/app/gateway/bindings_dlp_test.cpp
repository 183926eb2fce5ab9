/*
 * Drives the DLP gateway methods through the binding table and checks their JSON answers, their
 * error texts and what reaches the policy file. The fixture publishes a Services value holding
 * just a scanner through SetCore, so a Call goes from the method table to that scanner. Rules
 * added by one call shape the scans that follow, and those scans fill the hit list that the
 * statistics count. The last test runs the methods with no scanner at all. SetCore takes a plain
 * pointer, so it is set back to null before the Services value dies.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/gateway/register.h"
#include "app/services.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "capability/capability.h"
#include "dlp/scanner.h"

namespace deck::app {
namespace {

using Json = bind::Json;

// The DLP methods over a container holding only a scanner backed by a
// private policy file.
class DLPBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RegisterGatewayBindings(table_));
    auto scanner = dlp::NewScannerWithStore(JoinPath(dir_.path(), "dlp-policy.json"));
    ASSERT_TRUE(scanner);
    // Ownership moves into services_, which stays alive until TearDown has unset the core pointer.
    services_.dlpScanner = std::move(*scanner);
    SetCore(&services_);
    // The current token lives outside the fixture, so it is kept here before a test narrows it.
    saved_ = capability::Current();
  }
  // Puts back both settings that outlive the fixture; otherwise the next test could run with a
  // reduced token or a pointer to destroyed services.
  void TearDown() override {
    capability::SetCurrent(saved_);
    SetCore(nullptr);
  }
  Result<Json> Call(std::string_view method, Json args = Json::array()) { return table_.Call(method, args); }
  Json Pattern(std::string name, std::string regex, std::string policy) {
    return Json{{"name", name}, {"regex", regex}, {"policy", policy}};
  }

  // Members are destroyed in reverse order, so the directory outlasts the scanner whose policy
  // file lies in it.
  testutil::TempDir dir_;
  Services services_;
  bind::BindingTable table_;
  capability::Token saved_;
};

TEST_F(DLPBindingsTest, ScanResultsAreRecordedAsTestHits) {
  ASSERT_TRUE(Call("AddDLPPattern", Json::array({Pattern("ticket", "TCK-[0-9]+", "redact")})));
  ASSERT_TRUE(Call("AddDLPPattern", Json::array({Pattern("secret-word", "hunter2", "block")})));

  // The second text matches both rules: block outranks redact, and a blocked text comes back
  // unredacted. Without a hit the policy is "allow".
  struct Case {
    std::string text;
    size_t hits;
    std::string highest;
    bool blocked;
    std::string redacted;
  } cases[] = {
      {"see TCK-42 today", 1, "redact", false, "see [REDACTED:ticket] today"},
      {"TCK-1 and hunter2", 2, "block", true, "TCK-1 and hunter2"},
      {"nothing to see", 0, "allow", false, "nothing to see"},
  };
  for (const auto& c : cases) {
    auto r = Call("ScanText", Json::array({c.text}));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["hits"].size(), c.hits) << c.text;
    EXPECT_EQ((*r)["highestPolicy"], c.highest) << c.text;
    EXPECT_EQ((*r)["blocked"], c.blocked) << c.text;
    EXPECT_EQ((*r)["redacted"], c.redacted) << c.text;
  }

  // A limit of 0 returns the whole list, here 1 + 2 + 0 = 3 hits from the scans above; a limit
  // beyond the count, such as 50, does the same.
  auto hits = Call("ListDLPHits", Json::array({0}));
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0]["source"], "test");
  EXPECT_EQ((*hits)[0]["path"], "");
  EXPECT_EQ((*hits)[2]["hit"]["patternName"], "ticket");  // the oldest last
  EXPECT_EQ(Call("ListDLPHits", Json::array({1}))->size(), 1u);
  EXPECT_EQ(Call("ListDLPHits", Json::array({50}))->size(), 3u);

  auto stats = Call("GetDLPStats");
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["total"], 3);
  EXPECT_EQ((*stats)["bySource"]["test"], 3);
  // "ticket" matched in the first two texts, while the blocking rule matched once, in the second.
  EXPECT_EQ((*stats)["byPattern"]["ticket"], 2);
  EXPECT_EQ((*stats)["byPolicy"]["block"], 1);
}

TEST_F(DLPBindingsTest, EditingRulesPersistsAndValidates) {
  auto added = Call("AddDLPPattern", Json::array({Json{{"name", "ticket"}, {"regex", "TCK-[0-9]+"}, {"tags", {"ops"}}}}));
  ASSERT_TRUE(added) << added.error().message();
  auto list = Call("ListDLPPatterns");
  ASSERT_TRUE(list);
  Json ticket;
  for (const auto& p : *list) {
    // Looked up by name, so the checks do not depend on its position or on other rules in the
    // list.
    if (p["name"] == "ticket") ticket = p;
  }
  ASSERT_FALSE(ticket.is_null());
  EXPECT_EQ(ticket["severity"], "warning");  // defaults filled in
  EXPECT_EQ(ticket["policy"], "warn");
  EXPECT_EQ(ticket["tags"], Json::array({"ops"}));
  // Sorted by name.
  for (size_t i = 1; i < list->size(); ++i) {
    // The strict comparison also fails on a repeated name.
    EXPECT_LT((*list)[i - 1]["name"].get<std::string>(), (*list)[i]["name"].get<std::string>());
  }

  // The last case relies on the "ticket" rule added above. In the second case an absent regex is
  // treated like an empty one.
  struct Bad {
    Json pattern;
    std::string message;
  } bad[] = {
      {Json{{"regex", "x"}}, "pattern name cannot be empty"},
      {Json{{"name", "empty"}}, "pattern \"empty\" has empty regex"},
      {Json{{"name", "ticket"}, {"regex", "x"}}, "pattern \"ticket\" already registered"},
  };
  for (const auto& b : bad) {
    auto r = Call("AddDLPPattern", Json::array({b.pattern}));
    ASSERT_FALSE(r) << b.pattern;
    EXPECT_EQ(r.error().message(), b.message);
  }
  auto broken = Call("AddDLPPattern", Json::array({Pattern("broken", "(", "block")}));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(HasPrefix(broken.error().message(), "pattern \"broken\": regex compile: ")) << broken.error().message();

  EXPECT_EQ(*Call("SetDLPPolicy", Json::array({"ticket", "block"})), true);
  // An unknown name is an answer of false, not an error, so the result can be dereferenced.
  EXPECT_EQ(*Call("SetDLPPolicy", Json::array({"no-such-rule", "block"})), false);
  // The rule file holds the change, so a new scanner over it sees it.
  auto reread = dlp::NewScannerWithStore(JoinPath(dir_.path(), "dlp-policy.json"));
  ASSERT_TRUE(reread);
  // Without this flag the loop would pass unnoticed if the rule were missing from the file.
  bool found = false;
  for (const auto& p : (*reread)->Patterns()) {
    if (p.Name == "ticket") {
      found = true;
      EXPECT_EQ(p.policy, "block");
    }
  }
  EXPECT_TRUE(found);

  EXPECT_EQ(*Call("RemoveDLPPattern", Json::array({"ticket"})), true);
  // The second removal finds nothing left, which shows that the first one took effect.
  EXPECT_EQ(*Call("RemoveDLPPattern", Json::array({"ticket"})), false);
}

TEST_F(DLPBindingsTest, EditingNeedsOptionWrite) {
  capability::SetCurrent(capability::Token{"user:reader@example.com", {"option.read"}});
  // The arguments are well formed, so the refusal comes from the missing permission and not from
  // parsing.
  for (auto [method, args] : {std::pair{"AddDLPPattern", Json::array({Json{{"name", "n"}, {"regex", "x"}}})},
                              std::pair{"SetDLPPolicy", Json::array({"n", "block"})},
                              std::pair{"RemoveDLPPattern", Json::array({"n"})}}) {
    auto r = Call(method, args);
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error().message(), "permission denied: user:reader@example.com lacks option.write") << method;
  }
  // Reading and test scans stay open.
  EXPECT_TRUE(Call("ScanText", Json::array({"hello"})));
  EXPECT_TRUE(Call("ListDLPPatterns"));
  EXPECT_TRUE(Call("ListDLPHits", Json::array({0})));
  EXPECT_TRUE(Call("GetDLPStats"));
  // An error message alone would not show that the refused add left the scanner unchanged.
  for (const auto& p : services_.dlpScanner->Patterns()) EXPECT_NE(p.Name, "n");
}

TEST(DLPBindingsNoScanner, AnswersEmpty) {
  Services empty;
  SetCore(&empty);
  bind::BindingTable table;
  ASSERT_TRUE(RegisterGatewayBindings(table));
  auto scan = table.Call("ScanText", Json::array({"hunter2"}));
  ASSERT_TRUE(scan);
  EXPECT_EQ((*scan)["hits"], Json::array());
  // Differs from a scan that finds nothing, which answers "allow" and returns the text itself.
  EXPECT_EQ((*scan)["highestPolicy"], "");
  EXPECT_EQ((*scan)["blocked"], false);
  EXPECT_EQ((*scan)["redacted"], "");
  EXPECT_EQ(*table.Call("ListDLPPatterns", Json::array()), Json::array());
  EXPECT_EQ(*table.Call("ListDLPHits", Json::array({5})), Json::array());
  auto stats = table.Call("GetDLPStats", Json::array());
  EXPECT_EQ((*stats)["total"], 0);
  // Indexing a non-const JSON object yields null for a missing key too, so this accepts a null or
  // an absent field.
  EXPECT_TRUE((*stats)["bySource"].is_null());
  EXPECT_EQ(*table.Call("SetDLPPolicy", Json::array({"a", "block"})), false);
  EXPECT_EQ(*table.Call("RemoveDLPPattern", Json::array({"a"})), false);
  EXPECT_TRUE(table.Call("AddDLPPattern", Json::array({Json{{"name", "n"}, {"regex", "x"}}})));
  // Must happen before the local Services value goes out of scope.
  SetCore(nullptr);
}

}  // namespace
}  // namespace deck::app

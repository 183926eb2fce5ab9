/*
 * Pins the compatibility rules by running the built-in table against small config texts held in
 * memory. The detector tests look a rule up by its ID, wrap a text as the Input of one tool, run
 * Detect and compare the hits, in order, as "location|evidence" strings. The other tests cover the
 * version comparison, the activity answers for a given version, the order of the table and the
 * cutting of long evidence.
 */
#include <gtest/gtest.h>

#include "compat/compat.h"

namespace deck::compat {
namespace {

// The reference points into the table that builtinRules() hands out and is used after the loop
// ends, so that table must outlive the call.
const Rule& rule(std::string_view id) {
  for (const auto& r : builtinRules()) {
    if (r.ID == id) return r;
  }
  // A mistyped or renamed ID throws, which fails the calling test with the ID in the message.
  throw std::runtime_error("no rule " + std::string(id));
}

Input codexInput(std::string text) {
  Input in{"codex", {}};
  in.Files["config.toml"] = File{"/h/.codex/config.toml", true, std::move(text)};
  return in;
}

Input geminiInput(std::string text) {
  Input in{"gemini", {}};
  in.Files["settings.json"] = File{"/h/.gemini/settings.json", true, std::move(text)};
  return in;
}

TEST(CompatVersions, NewerOrdersReleasesAndPreReleases) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"1.2.0", "1.2", false},
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2.0-beta.1", true},
      {"1.2.0-beta.1", "1.2.0", false},
      {"1.2.0-rc.1", "1.2.0-beta.2", true},
      {"v2", "1.9.9", true},
      {"abc", "", false},
      {"codex-cli 0.146.0", "0.39.0", true},
      {"0.10.0", "0.9.0", true},
      {"1.2.3+build", "1.2.9", false},  // numbers stop at the first piece that is not an integer
      {"1.2.0", "1.2.0", false},
  };
  // The comparison is strict, so equal versions give false in either order, and a missing last
  // number counts as 0: neither of 1.2 and 1.2.0 is newer.
  for (const auto& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.want) << c.a << " vs " << c.b;
  auto parts = splitVersion("  v1.2.3-rc.1");
  EXPECT_EQ(parts.numbers, (std::vector<long long>{1, 2, 3}));
  EXPECT_EQ(parts.pre, "rc.1");
}

TEST(CompatRules, ActiveAtTheWindowAndItsGap) {
  const Rule& wire = rule("codex.wire-api-chat");
  struct Case {
    std::string version, want;
  } cases[] = {
      {"", "maybe"},         {"unknown", "maybe"}, {"  unknown ", "maybe"}, {"0.146.0", "yes"},
      {"0.169.0", "yes"},    {"0.146.0-alpha.1", "maybe"}, {"0.100.0", "maybe"}, {"0.39.0", "no"},
      {"0.20.1", "no"},
  };
  // Three answers are pinned: yes from 0.146.0 on, no at 0.39.0 and below, and maybe in the gap
  // between, for example at 0.100.0, or when the version is unknown. An alpha of 0.146.0 sorts
  // before the release, so it stays in the gap.
  for (const auto& c : cases) EXPECT_EQ(wire.ActiveAt(c.version), c.want) << c.version;
  EXPECT_EQ(rule("codex.config-unparseable").ActiveAt("0.1.0"), "yes");

  Rule bounded = wire;
  bounded.Until = "0.200.0";
  // Until is exclusive: 0.199.9 is still inside the window and 0.200.0 is already out.
  EXPECT_EQ(bounded.ActiveAt("0.200.0"), "no");
  EXPECT_EQ(bounded.ActiveAt("0.199.9"), "yes");
  // With an exact start there is no gap left, so 0.100.0 turns from maybe into no.
  bounded.SinceExact = true;
  EXPECT_EQ(bounded.ActiveAt("0.100.0"), "no");
}

TEST(CompatRules, TableOrderAndLiveMarkers) {
  std::vector<std::string> ids, markers;
  for (const auto& r : builtinRules()) {
    ids.push_back(r.ID);
    markers.push_back(r.LiveMarker);
  }
  // Adding or moving a rule means changing both expected lists, which run in step with the table.
  EXPECT_EQ(ids, (std::vector<std::string>{"codex.config-unparseable", "codex.wire-api-chat",
                                           "codex.provider-name-missing", "codex.provider-name-empty",
                                           "codex.reserved-provider-id", "codex.top-level-profile",
                                           "gemini.settings-legacy-keys"}));
  EXPECT_EQ(markers, (std::vector<std::string>{"", "wire_api = \"chat\"", "provider name must not be empty",
                                               "provider name must not be empty", "reserved built-in provider",
                                               "legacy `profile", ""}));
}

TEST(CompatRules, CodexDetectorsFindWhatTheyLookFor) {
  struct Case {
    std::string rule, text;
    std::vector<std::string> wantLocationEvidence;
  } cases[] = {
      {"codex.wire-api-chat",
       "[model_providers.zeta]\nname='z'\nwire_api='chat'\n[model_providers.alpha]\nname='a'\nwire_api='chat'\n"
       "[model_providers.beta]\nname='b'\nwire_api = 'chat'\n[model_providers.ok]\nname='o'\nwire_api='Chat'\n",
       {"model_providers.alpha|wire_api = \"chat\"", "model_providers.beta|wire_api = \"chat\"",
        "model_providers.zeta|wire_api = \"chat\""}},
      {"codex.provider-name-missing", "[model_providers]\nplain = \"x\"\nzero = { name = 0 }\nnone = { base_url = 'u' }\n",
       {"model_providers.none|name = (missing)", "model_providers.plain|name = (missing)"}},
      {"codex.provider-name-empty", "[model_providers]\nplain = \"x\"\nzero = { name = 0 }\nempty = { name = '' }\n",
       {"model_providers.empty|name = \"\"", "model_providers.zero|name = \"\""}},
      {"codex.reserved-provider-id", "[model_providers.OpenAI]\nname='x'\n[model_providers.openai]\nname='y'\n",
       {"model_providers.openai|[model_providers.openai]"}},
      {"codex.top-level-profile", "profile = \"work\"\n[profiles.work]\nmodel='m'\n", {"profile|profile = \"work\""}},
      {"codex.top-level-profile", "profile = 3\n", {}},
      {"codex.wire-api-chat", "model_providers = 'not a table'\n", {}},
      {"codex.config-unparseable", "   \n\t\n", {}},
      {"codex.wire-api-chat", "[model_providers.a\nwire_api='chat'\n", {}},  // broken files are rule 0's
  };
  // Values and IDs match case-sensitively, as 'Chat' and OpenAI stay unreported. A name of 0
  // counts as empty, not missing, while an entry that is no table counts as missing.
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // Hits come back sorted by location, not in file order: zeta stands first in the text and last
    // in the result.
    for (const auto& h : rule(c.rule).Detect(codexInput(c.text))) {
      EXPECT_EQ(h.File, "config.toml");
      got.push_back(h.Location + "|" + h.Evidence);
    }
    EXPECT_EQ(got, c.wantLocationEvidence) << c.rule << "\n" << c.text;
  }
}

TEST(CompatRules, UnparseableEvidenceIsTheReadersMessageCut) {
  auto hits = rule("codex.config-unparseable").Detect(codexInput("model = \n[x\n"));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Location, "");
  EXPECT_NE(hits[0].Evidence.find("line 1"), std::string::npos) << hits[0].Evidence;

  EXPECT_EQ(cutRunes(std::string(160, 'a'), 160), std::string(160, 'a'));
  // The ellipsis comes on top of the limit: 161 letters become 160 plus one mark.
  EXPECT_EQ(cutRunes(std::string(161, 'a'), 160), std::string(160, 'a') + "…");
  // Code points, not bytes: a cut never splits a character.
  std::string zh;
  for (int i = 0; i < 90; ++i) zh += "配";
  std::string want;
  for (int i = 0; i < 80; ++i) want += "配";
  // These characters take three bytes each in UTF-8; a cut at 80 bytes would stop inside the 27th.
  EXPECT_EQ(cutRunes(zh, 80), want + "…");
}

TEST(CompatRules, GeminiLegacyKeysNeverShowTheKey) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"\xEF\xBB\xBF{\"apiKey\": null}", {"apiKey|apiKey = (set)"}},
      {"{\"apiEndpoint\": \"  https://x.example/v1  \", \"apiKey\": \"sk-secret\"}",
       {"apiKey|apiKey = (set)", "apiEndpoint|apiEndpoint = https://x.example/v1"}},
      {"{\"apiEndpoint\": 5}", {"apiEndpoint|apiEndpoint = (set)"}},
      {"{\"apiEndpoint\": \"" + std::string(100, 'e') + "\"}", {"apiEndpoint|apiEndpoint = " + std::string(80, 'e') + "…"}},
      {"[1, 2]", {}},
      {"  ", {}},
      {"{broken", {}},
      {"{\"security\": {\"apiKey\": \"nested\"}}", {}},
  };
  // Only top-level keys count, a null still counts as set, and apiKey precedes apiEndpoint even
  // where the text has them reversed. An endpoint that is not a string is shown as (set).
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& h : rule("gemini.settings-legacy-keys").Detect(geminiInput(c.text))) {
      EXPECT_EQ(h.File, "settings.json");
      EXPECT_EQ(h.Evidence.find("sk-secret"), std::string::npos);
      got.push_back(h.Location + "|" + h.Evidence);
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
  Input missing{"gemini", {{"settings.json", File{"/h/.gemini/settings.json", false, ""}}}};
  EXPECT_TRUE(rule("gemini.settings-legacy-keys").Detect(missing).empty());
}

}  // namespace
}  // namespace deck::compat

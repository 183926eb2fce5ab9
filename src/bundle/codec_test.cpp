#include "bundle/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "deeplink/deeplink.h"

namespace deck::bundle {
namespace {

const Identity kId{{"deckbox"}, {"annika"}};
const Time kNow = Time::FromUnix(1767225600);  // 2026-01-01T00:00:00Z

// Text that hardly compresses and that redaction leaves alone (no upper case).
std::string noise(size_t n) {
  static const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789!#$%'()*+,-./:;=?[]^_{|}~ ";
  std::string out;
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245 + 12345;
    out.push_back(alphabet[(x >> 16) % alphabet.size()]);
  }
  return out;
}

Bundle sample(size_t prompts, const std::string& text) {
  Bundle b;
  b.Name = "shared";
  for (size_t i = 0; i < prompts; ++i) {
    Item it;
    it.Type = "prompt";
    it.Name = "p" + std::to_string(i);
    it.Content = text;
    b.Items.push_back(it);
  }
  return b;
}

TEST(Prepare, StampsRedactsAndEncodes) {
  Bundle b = sample(1, "mail annika at a@b.io & <go>");
  b.V = 7;
  b.Kind = "other";
  auto e = Prepare(kId, kNow, b);
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->bundle.V, 1);
  EXPECT_EQ(e->bundle.Kind, "kavra-deck-bundle");
  EXPECT_EQ(e->bundle.CreatedAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(e->bundle.Items[0].Content, "mail <user> at <email> & <go>");
  EXPECT_EQ(e->redactions, (std::vector<Redaction>{{0, "content", "email"}, {0, "content", "username"}}));
  EXPECT_NE(e->JSON.find("\\u003cuser\\u003e at \\u003cemail\\u003e \\u0026"), std::string::npos) << e->JSON;
  EXPECT_TRUE(e->JSON.starts_with("{\n  \"v\": 1,\n  \"kind\": \"kavra-deck-bundle\","));
  EXPECT_NE(e->JSON.back(), '\n');

  b.CreatedAt = "2025-05-05T05:05:05+02:00";
  auto kept = Prepare(kId, kNow, b);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->bundle.CreatedAt, "2025-05-05T05:05:05+02:00");
  EXPECT_EQ(ToJSON(*Prepare({}, kNow, sample(1, "plain"))).at("redactions"), nlohmann::ordered_json::array());
}

TEST(Prepare, ValidationAndSizeErrors) {
  auto invalid = Prepare(kId, kNow, sample(0, "x"));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), "bundle: contains no items");
  auto big = Prepare(kId, kNow, sample(50, std::string(5000, 'x')));
  ASSERT_TRUE(big.has_value()) << big.error().message();
  // The indented text is the one held to the limit, not the compact one.
  Bundle near = sample(50, std::string(5190, 'x'));
  auto over = Prepare(kId, kNow, near);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "bundle: document larger than 262144 bytes");
  near.V = 1;
  near.Kind = "kavra-deck-bundle";
  near.CreatedAt = "2026-01-01T00:00:00Z";
  EXPECT_LE(Encode(near, false).size(), kMaxDocumentBytes);
  EXPECT_GT(Encode(near, true).size(), kMaxDocumentBytes);
}

// The payload a link carries, inflated when it is gzip, as the deep-link
// parser hands it on.
std::string linkPayload(const std::string& link) {
  auto p = deeplink::Parse(link);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
  if (!p) return "";
  EXPECT_EQ(p->Type, "bundle");
  return p->Data;
}

TEST(Prepare, LinkRoundTripPlainAndGzip) {
  // The fixed members repeat enough that real bundles always compress, so the
  // plain payload is the compact text itself put into a link.
  auto e = Prepare(kId, kNow, sample(5, std::string(300, 'a')));
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_TRUE(e->Compressed);
  EXPECT_LT(e->GzipBytes, e->JSONBytes);
  EXPECT_EQ(e->LinkChars, static_cast<int64_t>(e->Link.size()));
  EXPECT_TRUE(e->Link.starts_with("deck://import?data=H4sI")) << e->Link;
  EXPECT_TRUE(e->Link.ends_with("&type=bundle"));
  const std::string compact = Encode(e->bundle, false);
  for (const std::string& link : {e->Link, BuildLink(compact)}) {
    const std::string payload = linkPayload(link);
    EXPECT_EQ(static_cast<int64_t>(payload.size()), e->JSONBytes);
    EXPECT_EQ(payload, compact);
    auto in = Inspect(payload, kId);
    ASSERT_TRUE(in.has_value()) << in.error().message();
    EXPECT_EQ(in->bundle, e->bundle);
    EXPECT_TRUE(in->redactions.empty());
  }
}

TEST(Prepare, LinkLimits) {
  bool sawQROnly = false, sawTooLong = false;
  for (size_t n : {1000u, 2600u, 5000u, 9000u}) {
    auto e = Prepare({}, kNow, sample(1, noise(n)));
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_EQ(e->FitsLink, e->LinkChars <= 8192);
    EXPECT_EQ(e->FitsQR, e->LinkChars <= 2900);
    EXPECT_EQ(e->Link.empty(), !e->FitsLink);
    sawQROnly |= e->FitsLink && !e->FitsQR;
    sawTooLong |= !e->FitsLink;
  }
  EXPECT_TRUE(sawQROnly);
  EXPECT_TRUE(sawTooLong);
  EXPECT_EQ(BuildLink("{}"), "deck://import?data=e30&type=bundle");
}

TEST(Gzip, InflatesBackThroughTheLinkParser) {
  const std::string text = "{\"k\":\"" + std::string(1000, 'z') + "\"}";
  auto gz = Gzip(text);
  ASSERT_TRUE(gz.has_value());
  ASSERT_GE(gz->size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
  EXPECT_EQ((*gz)[3], 0) << "no name or comment flags";
  EXPECT_EQ(gz->substr(4, 4), std::string(4, '\0')) << "no time";
  EXPECT_EQ(linkPayload(BuildLink(*gz)), text);
}

TEST(Inspect, RatesMasksAndMarks) {
  const std::string doc = R"({"v":1,"kind":"kavra-deck-bundle","name":"deckbox kit","items":[
    {"type":"mcp","name":"sh","server":{"command":"C:\\Windows\\System32\\BASH.EXE","args":["-c","x"]}},
    {"type":"mcp","name":"gh","server":{"command":"docker","env":{"GITHUB_TOKEN":"abc","TOKEN_FILE":"${F}"}}},
    {"type":"prompt","name":"p","content":"mail me: x@y.org, token ghp_aaaaaaaaaaaaaaaaaaaaaaaa, C:\\Users\\annika\\x"}],
    "compat":{"tools":{"Claude":"1"}}})";
  auto in = Inspect(doc, kId);
  ASSERT_TRUE(in.has_value()) << in.error().message();
  ASSERT_EQ(in->risks.size(), 3u);
  EXPECT_EQ(in->risks[0].Level, "high");
  EXPECT_EQ(in->risks[0].Codes, (std::vector<std::string>{"runs-command", "shell-command"}));
  EXPECT_EQ(in->risks[1].Level, "medium");
  EXPECT_EQ(in->risks[1].Codes, (std::vector<std::string>{"runs-command", "redacted"}));
  EXPECT_EQ(in->risks[2].Level, "low");
  EXPECT_EQ(in->risks[2].Codes, (std::vector<std::string>{"redacted"})) << "three masked values, one code";
  EXPECT_EQ(in->bundle.Name, "<host> kit");
  EXPECT_EQ(in->redactions.front(), (Redaction{-1, "name", "hostname"}));
  EXPECT_EQ(in->warnings, (std::vector<std::string>{"ignored unrecognized compatibility entry \"Claude\""}));
  EXPECT_EQ(in->bundle.Items[1].Server->Env.at("GITHUB_TOKEN"), "<redacted>");

  auto bad = Inspect("[]", kId);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "bundle: document must be a JSON object");
}

}  // namespace
}  // namespace deck::bundle

namespace deck::bundle {
namespace {

TEST(BundleIdentity, UserVariablesOnceAndTheHostsFirstLabel) {
  ::setenv("USER", "quill-feather", 1);
  ::setenv("USERNAME", "quill-feather", 1);
  const Identity id = bundleIdentity();
  EXPECT_EQ(std::count(id.Usernames.begin(), id.Usernames.end(), "quill-feather"), 1);
  for (const auto& u : id.Usernames) EXPECT_FALSE(u.empty());
  ASSERT_LE(id.Hostnames.size(), 2u);
  if (id.Hostnames.size() == 2) {
    EXPECT_EQ(id.Hostnames[1], id.Hostnames[0].substr(0, id.Hostnames[0].find('.')));
  } else if (id.Hostnames.size() == 1) {
    const auto dot = id.Hostnames[0].find('.');
    EXPECT_TRUE(dot == std::string::npos || dot == 0) << id.Hostnames[0];
  }
  ::unsetenv("USER");
  ::unsetenv("USERNAME");
  auto plain = Prepare(bundleIdentity(), kNow, sample(1, "plain words"));
  EXPECT_TRUE(plain.has_value());
}

}  // namespace
}  // namespace deck::bundle

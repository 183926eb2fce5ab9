#include "presence/constellation.h"

#include <gtest/gtest.h>

#include "base/testutil.h"

namespace deck::presence {
namespace {

const Time kNow = Time::FromUnix(1700000000);

const PIDTest kAllAlive = [](int64_t) { return true; };

void writeRecord(const std::string& dir, Record r) { ASSERT_TRUE(Write(dir, std::move(r))); }

Record liveRecord(std::string product, std::vector<std::string> provides, Time hb = kNow) {
  Record r;
  r.Product = std::move(product);
  r.PID = 4242;
  r.StartedAt = hb - std::chrono::minutes(5);
  r.HeartbeatAt = hb;
  r.Provides = std::move(provides);
  return r;
}

const ProductNode& node(const Constellation& c, std::string_view id) {
  for (const auto& n : c.Products) {
    if (n.Product == id) return n;
  }
  static ProductNode none;
  ADD_FAILURE() << "no node " << id;
  return none;
}

const FeatureStatus& feature(const Constellation& c, std::string_view id) {
  for (const auto& f : c.Features) {
    if (f.ID == id) return f;
  }
  static FeatureStatus none;
  ADD_FAILURE() << "no feature " << id;
  return none;
}

const CapStatus& cap(const FeatureStatus& f, std::string_view id) {
  for (const auto& c : f.Caps) {
    if (c.Cap == id) return c;
  }
  static CapStatus none;
  ADD_FAILURE() << "no cap " << id;
  return none;
}

Probe found(std::string product, std::string version = "") {
  Probe p;
  p.Product = std::move(product);
  p.Found = true;
  p.Version = std::move(version);
  return p;
}

TEST(Catalogue, Shape) {
  std::vector<std::string> ids;
  for (const auto& p : productCatalog()) ids.push_back(p.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"deck", "recallo", "brenn", "orvek", "corlan", "fabrin", "local-models",
                                           "tollen", "davro"}));
  EXPECT_EQ(capabilityLabels().size(), 8u);
  EXPECT_EQ(capabilityInfo().size(), 8u);
  EXPECT_EQ(featureCatalog().size(), 3u);
  EXPECT_EQ(categoryCatalog().size(), 8u);
  EXPECT_EQ(tagCatalog().size(), 13u);
  EXPECT_EQ(tagCatalog().back().ID, "offline");
  EXPECT_EQ(intentCatalog().size(), 9u);
  // Every category and tag a product names exists, and every text has both languages.
  for (const auto& p : productCatalog()) {
    const auto& info = p.ProductInfo;
    EXPECT_NE(std::find_if(categoryCatalog().begin(), categoryCatalog().end(),
                           [&](const Category& c) { return c.ID == info.Category; }),
              categoryCatalog().end())
        << p.ID;
    for (const auto& tag : info.Tags) {
      EXPECT_NE(std::find_if(tagCatalog().begin(), tagCatalog().end(), [&](const TagDef& t) { return t.ID == tag; }),
                tagCatalog().end())
          << p.ID << " " << tag;
    }
    for (const Text* t : {&info.Tagline, &info.HowToGet, &info.WorksWithDeck}) {
      EXPECT_FALSE(t->Zh.empty() || t->En.empty()) << p.ID;
    }
    EXPECT_GE(info.UseCases.size(), 1u);
    EXPECT_LE(info.UseCases.size(), 4u);
    EXPECT_LE(info.WhenToUse.size(), 2u);
    EXPECT_LE(info.WhenNotToUse.size(), 2u);
    EXPECT_LE(info.Prerequisites.size(), 3u);
  }
  EXPECT_EQ(productRank("orvek"), 3);
  EXPECT_EQ(productRank("elsewhere"), 9);
  const Text t{"中", "en"};
  EXPECT_EQ(t.Pick("zh-CN"), "中");
  EXPECT_EQ(t.Pick("ZH"), "中");
  EXPECT_EQ(t.Pick("en"), "en");
  EXPECT_EQ((Text{"中", ""}.Pick("en")), "中");
}

TEST(Build, NoSourcesAtAll) {
  testutil::TempDir tmp;
  auto c = Build(tmp.path() + "/none", "dev1", kNow, kAllAlive, {}, {});
  EXPECT_EQ(c.GeneratedAt, kNow);
  ASSERT_EQ(c.Devices.size(), 1u);
  EXPECT_EQ(c.Devices[0].ID, "dev1");
  EXPECT_EQ(c.Devices[0].OS, "linux");
  EXPECT_TRUE(c.Devices[0].Local);
  ASSERT_EQ(c.Products.size(), 9u);
  for (std::size_t i = 0; i < c.Products.size(); ++i) {
    EXPECT_EQ(c.Products[i].Product, productCatalog()[i].ID);
    EXPECT_EQ(c.Products[i].Status, "offline");
    EXPECT_EQ(c.Products[i].Source, "catalog");
    EXPECT_TRUE(c.Products[i].Info.has_value());
  }
  ASSERT_EQ(c.Capabilities.size(), 8u);
  for (std::size_t i = 1; i < c.Capabilities.size(); ++i) EXPECT_LT(c.Capabilities[i - 1].ID, c.Capabilities[i].ID);
  for (const auto& k : c.Capabilities) EXPECT_TRUE(k.Providers.empty()) << k.ID;
  ASSERT_EQ(c.Features.size(), 3u);
  for (const auto& f : c.Features) EXPECT_EQ(f.State, "unavailable") << f.ID;
  EXPECT_EQ(node(c, "recallo").Endpoints.MCP->Cmd, "recallo-server");  // the catalogue default
  EXPECT_EQ(c.Tags.size(), 13u);
  EXPECT_EQ(c.Intents.size(), 9u);

  const auto j = nlohmann::ordered_json(c);
  EXPECT_EQ(j["devices"][0]["os"], "linux");
  const auto& deckJ = j["products"][0];
  EXPECT_FALSE(deckJ.contains("pid"));
  EXPECT_FALSE(deckJ.contains("startedAt"));
  EXPECT_TRUE(deckJ["provides"].is_array());
  EXPECT_TRUE(deckJ["requires"].is_array());
  EXPECT_EQ(deckJ["info"]["category"], "gateway");
}

TEST(Build, RecordTheCatalogueLacksComesLast) {
  testutil::TempDir tmp;
  writeRecord(tmp.path(), liveRecord("zeta", {"z.cap"}));
  writeRecord(tmp.path(), liveRecord("alpha", {"a.cap"}));
  Record needs = liveRecord("needy", {});
  needs.Requires = {{"nobody.provides", false}};
  writeRecord(tmp.path(), needs);
  auto c = Build(tmp.path(), "dev1", kNow, kAllAlive, {}, {});
  ASSERT_EQ(c.Products.size(), 12u);
  EXPECT_EQ(c.Products[9].Product, "alpha");
  EXPECT_EQ(c.Products[10].Product, "needy");
  EXPECT_EQ(c.Products[11].Product, "zeta");
  const auto& z = c.Products[11];
  EXPECT_EQ(z.Name, "");
  EXPECT_EQ(z.Source, "self-reported");
  EXPECT_EQ(z.Status, "online");
  EXPECT_EQ(z.Provides, std::vector<std::string>{"z.cap"});
  EXPECT_FALSE(z.Info.has_value());
  // A capability only required, by nobody provided, is still listed.
  auto it = std::find_if(c.Capabilities.begin(), c.Capabilities.end(),
                         [](const Capability& k) { return k.ID == "nobody.provides"; });
  ASSERT_NE(it, c.Capabilities.end());
  EXPECT_TRUE(it->Providers.empty());
  EXPECT_EQ(it->Label, "nobody.provides");
}

TEST(Build, StaleRecordPlusProbeIsOneProbedNode) {
  testutil::TempDir tmp;
  writeRecord(tmp.path(), liveRecord("orvek", {"agent.durable-run"}, kNow - std::chrono::minutes(1)));
  writeRecord(tmp.path(), liveRecord("fabrin", {"content.generate"}, kNow - std::chrono::minutes(1)));
  Probe p = found("orvek", "2.3.1");
  p.Endpoints.REST = "http://127.0.0.1:3000";
  p.Detail = "orvek-rest :3000";
  auto c = Build(tmp.path(), "dev1", kNow, kAllAlive, {p}, {});
  const auto& o = node(c, "orvek");
  EXPECT_EQ(o.Source, "probed");
  EXPECT_EQ(o.Status, "online");
  EXPECT_EQ(o.Version, "2.3.1");
  EXPECT_EQ(o.PID, 0);
  EXPECT_FALSE(o.HeartbeatAt.has_value());
  EXPECT_EQ(o.DeviceID, "dev1");
  EXPECT_EQ(o.Endpoints.MCP->Cmd, "orvek-mcp");
  EXPECT_EQ(o.Provides, std::vector<std::string>{"agent.durable-run"});
  const auto& f = node(c, "fabrin");
  EXPECT_EQ(f.Status, "offline");
  EXPECT_EQ(f.Detail, "presence record stale");
  EXPECT_EQ(f.PID, 4242);
  EXPECT_EQ(feature(c, "durable-tasks").State, "unavailable");  // no gateway online
}

TEST(Build, LiveRecordWithoutMCPEndpointStaysUnmounted) {
  testutil::TempDir tmp;
  writeRecord(tmp.path(), liveRecord("recallo", {"memory.recall"}));
  writeRecord(tmp.path(), liveRecord("deck", {"llm.gateway"}));
  MountTest everything = [](std::string_view) { return true; };
  auto c = Build(tmp.path(), "dev1", kNow, kAllAlive, {found("recallo")}, everything);
  const auto& r = node(c, "recallo");
  EXPECT_EQ(r.Source, "self-reported");
  EXPECT_FALSE(r.Endpoints.MCP.has_value());
  const auto& f = feature(c, "memory-claude");
  EXPECT_EQ(f.State, "unavailable");
  const auto& recall = cap(f, "memory.recall");
  EXPECT_FALSE(recall.Satisfied);
  EXPECT_EQ(recall.Fixes, (std::vector<Fix>{{"configure-mcp", "recallo", "builtin-kavra-recallo"}}));
  // Its own provides: the record does not offer memory.store, which nobody online provides.
  EXPECT_EQ(cap(f, "memory.store").Fixes, (std::vector<Fix>{}));
}

TEST(Build, WorkedExampleAndMountingCompletesIt) {
  testutil::TempDir tmp;
  writeRecord(tmp.path(), liveRecord("deck", {"llm.gateway"}));
  const std::vector<Probe> probes = {found("recallo"), Probe{.Product = "brenn"}, Probe{.Product = "orvek"}};
  MountTest none = [](std::string_view) { return false; };
  auto c = Build(tmp.path(), "dev1", kNow, kAllAlive, probes, none);
  const auto& f = feature(c, "memory-claude");
  EXPECT_EQ(f.State, "unavailable");
  EXPECT_EQ(f.Products, std::vector<std::string>{"deck"});
  EXPECT_TRUE(cap(f, "llm.gateway").Satisfied);
  EXPECT_EQ(cap(f, "llm.gateway").Providers, std::vector<std::string>{"deck"});
  for (const char* gated : {"memory.recall", "memory.store"}) {
    EXPECT_FALSE(cap(f, gated).Satisfied);
    EXPECT_TRUE(cap(f, gated).Providers.empty());
    EXPECT_EQ(cap(f, gated).Fixes, (std::vector<Fix>{{"configure-mcp", "recallo", "builtin-kavra-recallo"}})) << gated;
  }
  EXPECT_TRUE(cap(f, "memory.store").Optional);
  // Recallo's own capabilities list it as a provider whatever the mount.
  auto recall = std::find_if(c.Capabilities.begin(), c.Capabilities.end(),
                             [](const Capability& k) { return k.ID == "memory.recall"; });
  EXPECT_EQ(recall->Providers, std::vector<std::string>{"recallo"});

  std::string asked;
  MountTest serverOnly = [&](std::string_view cmd) {
    asked = cmd;
    return cmd == "recallo-server";
  };
  auto mounted = Build(tmp.path(), "dev1", kNow, kAllAlive, probes, serverOnly);
  EXPECT_EQ(asked, "recallo-server");
  const auto& g = feature(mounted, "memory-claude");
  EXPECT_EQ(g.State, "complete");
  EXPECT_EQ(g.Products, (std::vector<std::string>{"deck", "recallo"}));
  // Without any mount test the gated capabilities never count.
  EXPECT_EQ(feature(Build(tmp.path(), "dev1", kNow, kAllAlive, probes, {}), "memory-claude").State, "unavailable");
}

TEST(Build, DegradedWhenOnlyAnOptionalCapabilityIsMissing) {
  testutil::TempDir tmp;
  Probe kb = found("brenn");
  auto c = Build(tmp.path(), "dev1", kNow, kAllAlive, {kb, found("orvek")}, {});
  EXPECT_EQ(feature(c, "kb-workflow").State, "degraded");  // no gateway, which is optional there
  EXPECT_EQ(feature(c, "kb-workflow").Products, (std::vector<std::string>{"brenn", "orvek"}));
  EXPECT_EQ(feature(c, "durable-tasks").State, "unavailable");
  writeRecord(tmp.path(), liveRecord("deck", {"llm.gateway"}));
  auto d = Build(tmp.path(), "dev1", kNow, kAllAlive, {kb, found("orvek")}, {});
  EXPECT_EQ(feature(d, "kb-workflow").State, "complete");
  EXPECT_EQ(feature(d, "durable-tasks").State, "complete");
}

TEST(FixesFor, OfflineFabrinCorlanAndOrvek) {
  testutil::TempDir tmp;
  auto c = Build(tmp.path(), "dev1", kNow, kAllAlive, {}, {});
  EXPECT_EQ(fixesFor("any", "content.generate", c.Products), (std::vector<Fix>{{"launch", "fabrin", "fabrin"}}));
  EXPECT_EQ(fixesFor("any", "agent.durable-run", c.Products), (std::vector<Fix>{{"launch", "orvek", ""}}));
  const auto& durable = cap(feature(c, "durable-tasks"), "agent.durable-run");
  EXPECT_EQ(durable.Fixes, (std::vector<Fix>{{"launch", "orvek", ""}}));  // Corlan provides nothing
  // A product with an install address and no launch.
  std::vector<ProductNode> products = c.Products;
  ProductNode extra;
  extra.Product = "corlan";
  extra.Provides = {"content.generate"};
  extra.InstallURL = "https://example.invalid/corlan";
  products.insert(products.begin() + 4, extra);
  EXPECT_EQ(fixesFor("any", "content.generate", products),
            (std::vector<Fix>{{"install", "corlan", "https://example.invalid/corlan"}, {"launch", "fabrin", "fabrin"}}));
}

TEST(Build, TwoOnlineProvidersInProductOrder) {
  testutil::TempDir tmp;
  writeRecord(tmp.path(), liveRecord("zz-gateway", {"llm.gateway"}));
  writeRecord(tmp.path(), liveRecord("deck", {"llm.gateway"}));
  auto c = Build(tmp.path(), "dev1", kNow, kAllAlive, {found("orvek")}, {});
  auto k = std::find_if(c.Capabilities.begin(), c.Capabilities.end(),
                        [](const Capability& x) { return x.ID == "llm.gateway"; });
  EXPECT_EQ(k->Providers, (std::vector<std::string>{"deck", "zz-gateway"}));
  EXPECT_EQ(cap(feature(c, "durable-tasks"), "llm.gateway").Providers,
            (std::vector<std::string>{"deck", "zz-gateway"}));
}

}  // namespace
}  // namespace deck::presence

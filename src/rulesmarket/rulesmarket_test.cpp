#include "rulesmarket/rulesmarket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/testutil.h"
#include "platform/http/server.h"

namespace deck::rulesmarket {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using OJ = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Read(const std::string& path) { return ReadFile(path).value_or("<none>"); }
size_t Count(const std::string& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return 0;
  return std::distance(fs::directory_iterator(dir), {});
}

// A remote manifest: one template shadowing a built-in one, one new one.
const char* kManifest = R"json([
  {"id": "django-web", "name": "Django (team)", "category": "framework", "framework": "Django",
   "description": "ours", "format": "agents_md", "source_url": "https://example.test/django.md",
   "content": "# Project Rules\n\n- Team Django rules.\n", "etag": "\"e1\"", "fetched_at": "2025-01-02T03:04:05Z"},
  {"id": "elixir-phoenix", "name": "Phoenix", "category": "framework", "framework": "Elixir",
   "description": "d", "format": "cursorrules", "source_url": "", "content": "- Use contexts.\n"}
])json";

// The manifest server on loopback: answers as `mode` says and counts requests.
class FakeManifest {
 public:
  FakeManifest() {
    http::ServerOptions opts;
    opts.handler = [this](http::Request&, http::ResponseWriter& w) {
      std::string mode;
      {
        std::lock_guard lock(mu_);
        ++requests_;
        mode = mode_;
      }
      if (mode == "404" || mode == "500") {
        w.WriteHeader(std::stoi(mode));
        return;
      }
      if (mode == "empty") {
        (void)w.Write("[]");
      } else if (mode == "object") {
        (void)w.Write(R"({"id": "x"})");
      } else if (mode == "huge") {
        (void)w.Write(std::string((size_t{16} << 20) + 1, ' '));
      } else {
        (void)w.Write(kManifest);
      }
    };
    server_ = std::make_unique<http::Server>(opts);
    EXPECT_TRUE(server_->Start());
  }
  ~FakeManifest() { (void)server_->Shutdown(std::chrono::milliseconds(2000)); }
  std::string url(std::string_view path = "/rules.json") const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + std::string(path);
  }
  void set(std::string mode) {
    std::lock_guard lock(mu_);
    mode_ = std::move(mode);
  }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::string mode_ = "manifest";
  int requests_ = 0;
  std::unique_ptr<http::Server> server_;
};

class RulesMarketTest : public ::testing::Test {
 protected:
  Market market() {
    Market::Options o;
    o.dataDir = tmp_.path() + "/data";
    o.clock = &clock_;
    return Market(o);
  }
  RuleTemplate builtin(std::string_view id) {
    auto list = market().ListTemplates();
    EXPECT_TRUE(list.has_value());
    for (const auto& t : *list) {
      if (t.ID == id) return t;
    }
    ADD_FAILURE() << "no template " << id;
    return {};
  }
  std::string journal() const { return tmp_.path() + "/data/configapply"; }

  testutil::TempDir tmp_{"rulesmarket"};
  FakeClock clock_;
};

TEST(ConvertTest, HeadingsLineEndingsAndUnknownFormats) {
  struct Case {
    std::string content, from, to, want;
  };
  const Case cases[] = {
      {"# Project Rules\n\n\n- a\r\n", "agents_md", "claude_md", "# CLAUDE.md\n\n- a\n"},
      {"# Project Rules\n\n- a\n", "agents_md", "cursorrules", "- a\n"},
      {"# Next.js\n\n- a\n", "cursorrules", "claude_md", "# CLAUDE.md\n\n# Next.js\n\n- a\n"},
      {"\n\n- a\n", "cursorrules", "quarn_md", "# QUARN.md\n\n- a\n"},
      {"# QUARN.md\n- a\n", "quarn_md", "windsurf_rules", "- a\n"},
      // Another format's heading is part of the text.
      {"# CLAUDE.md\n- a\n", "agents_md", "quarn_md", "# QUARN.md\n\n# CLAUDE.md\n- a\n"},
      // Same format: untouched, carriage returns and all, even when empty.
      {"- a\r\n", "claude_md", "claude_md", "- a\r\n"},
      {"", "odd", "odd", ""},
  };
  for (const auto& c : cases) {
    auto got = Convert(c.content, c.from, c.to);
    ASSERT_TRUE(got.has_value()) << c.from << "->" << c.to << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.from << "->" << c.to;
  }
  EXPECT_EQ(Convert("", "cursorrules", "claude_md").error().message(),
            "rulesmarket.Convert: content must not be empty");
  EXPECT_EQ(Convert("- a", "cursorrules", "odd").error().message(),
            "rulesmarket.Convert: unknown target format \"odd\"");
  for (auto [format, name] : {std::pair{"quarn_md", "QUARN.md"}, {"agents_md", "AGENTS.md"},
                              {"claude_md", "CLAUDE.md"}, {"windsurf_rules", ".windsurfrules"},
                              {"cursorrules", ".cursorrules"}, {"odd", ".cursorrules"}}) {
    EXPECT_EQ(TargetFileName(format), name);
  }
}

TEST_F(RulesMarketTest, TheTenBuiltInTemplatesHaveTheirShape) {
  auto list = market().ListTemplates();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 10u);
  std::set<std::string> ids;
  for (const auto& t : *list) {
    ids.insert(t.ID);
    EXPECT_THAT(t.Content, StartsWith("# " + t.Name + "\n\n## ")) << t.ID;
    EXPECT_GE(t.Content.size(), 887u) << t.ID;
    EXPECT_LE(t.Content.size(), 1297u) << t.ID;
    EXPECT_TRUE(t.SourceURL.empty() && t.ETag.empty() && t.FetchedAt.IsZero()) << t.ID;
    EXPECT_TRUE(t.Category == "framework" || t.Category == "language") << t.ID;
  }
  EXPECT_EQ(ids.size(), 10u);
  EXPECT_EQ((*list)[3].ID, "golang-api-service");
  EXPECT_EQ((*list)[3].Format, "agents_md");
  // Written as the page reads it: etag left out, the zero time spelled out.
  const std::string dumped = OJ((*list)[0]).dump();
  EXPECT_THAT(dumped, StartsWith(R"({"id":"nextjs-best-practices","name":"Next.js Best Practices",)"));
  EXPECT_THAT(dumped, HasSubstr(R"("source_url":"","content":"# Next.js)"));
  EXPECT_THAT(dumped, ::testing::EndsWith(R"(","fetched_at":"0001-01-01T00:00:00Z"})"));
}

TEST_F(RulesMarketTest, RefreshAddsRemoteTemplatesAndKeepsThemADayPerAddress) {
  FakeManifest srv;
  Market m = market();
  ASSERT_TRUE(m.RefreshFromRemote(Context(), srv.url()).has_value());
  EXPECT_EQ(srv.requests(), 1);
  auto cache = json::Unmarshal(Read(m.cachePath()));
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ((*cache)["url"], srv.url());
  EXPECT_EQ((*cache)["templates"][0]["etag"], "\"e1\"");
  auto at = ParseRFC3339((*cache)["fetched_at"].get<std::string>());
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(*at, clock_.Now());

  auto list = m.ListTemplates();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 11u);
  EXPECT_EQ((*list)[7].ID, "django-web");
  EXPECT_EQ((*list)[7].Name, "Django (team)");
  EXPECT_EQ(FormatRFC3339((*list)[7].FetchedAt), "2025-01-02T03:04:05Z");
  EXPECT_EQ((*list)[10].ID, "elixir-phoenix");

  // Fresh for 23 hours at this address; another address is fetched at once.
  clock_.Advance(std::chrono::hours(23));
  ASSERT_TRUE(m.RefreshFromRemote(Context(), srv.url()).has_value());
  EXPECT_EQ(srv.requests(), 1);
  ASSERT_TRUE(m.RefreshFromRemote(Context(), srv.url("/other.json")).has_value());
  EXPECT_EQ(srv.requests(), 2);
  clock_.Advance(std::chrono::hours(24));
  ASSERT_TRUE(m.RefreshFromRemote(Context(), srv.url("/other.json")).has_value());
  EXPECT_EQ(srv.requests(), 3);
  // An empty manifest is stored and counts as stale.
  srv.set("empty");
  clock_.Advance(std::chrono::hours(25));
  ASSERT_TRUE(m.RefreshFromRemote(Context(), srv.url("/other.json")).has_value());
  ASSERT_TRUE(m.RefreshFromRemote(Context(), srv.url("/other.json")).has_value());
  EXPECT_EQ(srv.requests(), 5);
  EXPECT_EQ(m.ListTemplates()->size(), 10u);
  // No address: nothing asked, nothing changed.
  ASSERT_TRUE(m.RefreshFromRemote(Context(), "").has_value());
  EXPECT_EQ(srv.requests(), 5);
}

TEST_F(RulesMarketTest, AFailedRefreshIsAFailureAndKeepsTheCache) {
  FakeManifest srv;
  Market m = market();
  ASSERT_TRUE(m.RefreshFromRemote(Context(), srv.url()).has_value());
  const std::string cached = Read(m.cachePath());
  clock_.Advance(std::chrono::hours(25));
  struct Case {
    std::string mode, url, want;
  };
  for (const Case& c : {Case{"500", "", "rulesmarket: manifest server answered 500"},
                        Case{"404", "", "rulesmarket: manifest server answered 404"},
                        Case{"object", "", "rulesmarket: parse remote manifest: want an array"},
                        Case{"huge", "", "rulesmarket: read response: "},
                        Case{"manifest", "file:///etc/passwd", "rulesmarket: build request: manifest address"},
                        Case{"manifest", "127.0.0.1/rules.json", "rulesmarket: build request: manifest address"},
                        Case{"manifest", "http://127.0.0.1:1/x", "rulesmarket: manifest unreachable: "}}) {
    srv.set(c.mode);
    const int asked = srv.requests();
    auto got = m.RefreshFromRemote(Context(), c.url.empty() ? srv.url() : c.url);
    ASSERT_FALSE(got.has_value()) << c.mode << " " << c.url;
    EXPECT_THAT(got.error().message(), StartsWith(c.want)) << c.mode << " " << c.url;
    EXPECT_EQ(Read(m.cachePath()), cached) << c.mode;
    if (!c.url.empty()) {
      EXPECT_EQ(srv.requests(), asked) << c.url;
    }
  }
  EXPECT_EQ(m.ListTemplates()->size(), 11u);
}

TEST_F(RulesMarketTest, WritesCreateThenSkipThenAppendEachAsATransaction) {
  const std::string proj = tmp_.path() + "/proj";
  fs::create_directories(proj);
  const RuleTemplate next = builtin("nextjs-best-practices");
  const RuleTemplate go = builtin("golang-api-service");
  Market m = market();

  auto first = m.WriteRuleToProject(Context(), proj, next, "cursorrules", false);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->Path, proj + "/.cursorrules");
  EXPECT_FALSE(first->Appended || first->Skipped);
  EXPECT_EQ(Read(proj + "/.cursorrules"), next.Content + "\n");
  EXPECT_EQ(Count(journal()), 1u);
  auto record = json::Unmarshal(Read(fs::directory_iterator(journal())->path().string()));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["state"], "applied");
  EXPECT_EQ((*record)["preExisted"][proj + "/.cursorrules"], false);
  struct stat st {};
  ASSERT_EQ(::stat((proj + "/.cursorrules").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto again = m.WriteRuleToProject(Context(), proj, next, "cursorrules", false);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->Skipped);
  EXPECT_EQ(Count(journal()), 1u);

  auto second = m.WriteRuleToProject(Context(), proj, go, "cursorrules", false);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_TRUE(second->Appended);
  EXPECT_FALSE(second->Skipped);
  EXPECT_EQ(Read(proj + "/.cursorrules"), next.Content + "\n\n\n---\n<!-- rules-market: golang-api-service -->\n\n" +
                                              *Convert(go.Content, "agents_md", "cursorrules") + "\n");
  EXPECT_EQ(Count(journal()), 2u);

  // An overwrite with what the file already holds journals nothing.
  auto same = m.WriteRuleToProject(Context(), proj, next, "cursorrules", true);
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->Skipped);  // the file held two templates: replaced by one
  EXPECT_EQ(Count(journal()), 3u);
  auto noop = m.WriteRuleToProject(Context(), proj, next, "cursorrules", true);
  ASSERT_TRUE(noop.has_value());
  EXPECT_TRUE(noop->Skipped);
  EXPECT_EQ(Count(journal()), 3u);

  // Into CLAUDE.md the text gets that file's heading.
  auto claude = m.WriteRuleToProject(Context(), proj, go, "claude_md", false);
  ASSERT_TRUE(claude.has_value());
  EXPECT_THAT(Read(proj + "/CLAUDE.md"), StartsWith("# CLAUDE.md\n\n# Go API Service\n\n## Code style\n"));
}

TEST_F(RulesMarketTest, WriteRefusalsAndAFailedApply) {
  const std::string proj = tmp_.path() + "/proj";
  fs::create_directories(proj);
  RuleTemplate odd = builtin("python-general");
  odd.Format = "odd";
  Market m = market();
  struct Case {
    std::string dir;
    RuleTemplate tpl;
    std::string target, want;
  };
  RuleTemplate empty = odd;
  empty.Content.clear();
  for (const Case& c : {Case{"", odd, "odd", "rulesmarket.WriteRuleToProject: projectDir must not be empty"},
                        Case{proj, empty, "odd", "rulesmarket.WriteRuleToProject: template content must not be empty"},
                        Case{proj, odd, "elsewhere",
                             "rulesmarket.WriteRuleToProject: convert: rulesmarket.Convert: unknown target format"}}) {
    auto got = m.WriteRuleToProject(Context(), c.dir, c.tpl, c.target, false);
    ASSERT_FALSE(got.has_value()) << c.target;
    EXPECT_THAT(got.error().message(), StartsWith(c.want));
  }
  // A target that is the template's own unknown format: the text as it is, into .cursorrules.
  auto raw = m.WriteRuleToProject(Context(), proj, odd, "odd", false);
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  EXPECT_EQ(Read(proj + "/.cursorrules"), odd.Content + "\n");

  // A file that cannot be read is not written over.
  fs::create_directories(proj + "/sub/AGENTS.md");
  auto dir = m.WriteRuleToProject(Context(), proj + "/sub", odd, "agents_md", false);
  ASSERT_FALSE(dir.has_value());

  Market::Options o;
  o.dataDir = tmp_.path() + "/data";
  o.apply = [](const configapply::ChangePlan&) -> Result<configapply::ApplyResult> {
    configapply::ApplyResult r;
    r.WhatHappened = "disk full";
    return r;
  };
  auto failed = Market(o).WriteRuleToProject(Context(), proj, builtin("rust-systems"), "agents_md", false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "rulesmarket.WriteRuleToProject: write " + proj + "/AGENTS.md: disk full");
  EXPECT_FALSE(Exists(proj + "/AGENTS.md"));
}

}  // namespace
}  // namespace deck::rulesmarket

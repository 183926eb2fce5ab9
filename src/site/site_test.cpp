#include "site/site.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/json.h"
#include "base/testutil.h"
#include "site/fake_platform_test_util.h"

namespace deck::site {
namespace {

using testing::RecordingServer;
using testing::RefusingURL;

Result<void> WriteFileForTest(const std::string& path, std::string_view data) {
  return atomicfile::WriteFile(path, data, 0600);
}
Result<void> atomicWrite(const std::string& dir, std::string_view data) {
  return WriteFileForTest(JoinPath(dir, "site.json"), data);
}

Json FileJSON(const std::string& dir) {
  auto data = ReadFile(JoinPath(dir, "site.json"));
  EXPECT_TRUE(data);
  auto j = json::Unmarshal(data ? *data : "{}");
  return j ? *j : Json();
}

TEST(SiteRole, ModesAndTheirRoles) {
  struct Case {
    std::string mode, role;
  } cases[] = {{"personal", "tenant"}, {"enterprise", "tenant"}, {"reseller", "reseller"},
               {"enduser", ""},        {"", ""},                 {"Personal", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(RoleForMode(c.mode).str(), c.role) << c.mode;
    EXPECT_EQ(CanEnroll(c.mode), !c.role.empty()) << c.mode;
  }
  EXPECT_TRUE(Role("tenant").Valid());
  EXPECT_FALSE(Role("admin").Valid());
}

TEST(SiteStore, FirstStatusCreatesTheRecordWithAnInstallID) {
  testutil::TempDir tmp("site");
  const std::string dir = tmp.path() + "/data";
  Service svc{dir, std::nullopt};
  auto st = svc.Status("personal");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(std::regex_match(st->record.InstallID, std::regex("inst_[0-9a-f]{32}")));
  EXPECT_FALSE(st->Enrolled);
  EXPECT_TRUE(st->CanEnroll);
  EXPECT_EQ(st->ModeRole, "tenant");
  Json file = FileJSON(dir);
  EXPECT_EQ(file, (Json{{"product_id", "deck"}, {"install_id", st->record.InstallID}, {"fleet_opt_in", false}}));
  struct stat sb {};
  ASSERT_EQ(::stat((dir + "/site.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  // The id stays on later calls.
  EXPECT_EQ(svc.Status("personal")->record.InstallID, st->record.InstallID);
}

TEST(SiteStore, SaveRefusesARecordWithoutInstallIDAndKeepsTheParent) {
  testutil::TempDir tmp("site");
  auto r = Save(tmp.path(), Record{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "site: install_id required");
  ASSERT_TRUE(atomicWrite(tmp.path(), R"({"install_id":"inst_x","parent_site_id":"p1","fleet_opt_in":true})"));
  auto m = Mutate(tmp.path(), [](Record& rec) -> Result<void> {
    rec.DisplayName = "Shop";
    return {};
  });
  ASSERT_TRUE(m);
  Json file = FileJSON(tmp.path());
  EXPECT_EQ(file["parent_site_id"], "p1");
  EXPECT_EQ(file["product_id"], "deck");
  EXPECT_EQ(file["display_name"], "Shop");
  // A failing edit saves nothing.
  auto bad = Mutate(tmp.path(), [](Record& rec) -> Result<void> {
    rec.DisplayName = "Other";
    return Fail(Error("no"));
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(FileJSON(tmp.path())["display_name"], "Shop");
}

TEST(SiteStore, ADamagedRecordFailsEveryOperation) {
  testutil::TempDir tmp("site");
  ASSERT_TRUE(atomicWrite(tmp.path(), "{not json"));
  Service svc{tmp.path(), std::nullopt};
  EXPECT_FALSE(svc.Status("personal"));
  EXPECT_FALSE(svc.Enroll(Context(), "personal"));
  EXPECT_FALSE(svc.SetFleetOptIn("personal", true));
  EXPECT_EQ(*ReadFile(tmp.path() + "/site.json"), "{not json");
}

TEST(SiteStore, ConcurrentFirstCallsMakeOneInstallID) {
  testutil::TempDir tmp("site");
  std::vector<std::string> ids(8);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { ids[i] = EnsureInstallID(tmp.path())->InstallID; });
  for (auto& t : ts) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
}

TEST(SiteCredential, SealedOnDiskPlainLegacyReadAndEmptyRefused) {
  testutil::TempDir tmp("site");
  EXPECT_EQ(*LoadFleetCredential(tmp.path()), "");
  EXPECT_FALSE(HasFleetCredential(tmp.path()));
  EXPECT_EQ(SaveFleetCredential(tmp.path(), "").error().message(), "site: empty fleet credential");
  ASSERT_TRUE(SaveFleetCredential(tmp.path(), "cred-1"));
  auto raw = ReadFile(tmp.path() + "/site-fleet.cred");
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->starts_with("sbx1:"));
  EXPECT_EQ(raw->find("cred-1"), std::string::npos);
  EXPECT_EQ(*LoadFleetCredential(tmp.path()), "cred-1");
  ASSERT_TRUE(WriteFileForTest(tmp.path() + "/site-fleet.cred", "legacy-plain"));
  EXPECT_EQ(*LoadFleetCredential(tmp.path()), "legacy-plain");
  ASSERT_TRUE(WriteFileForTest(tmp.path() + "/site-fleet.cred", "sbx1:%%%"));
  EXPECT_FALSE(LoadFleetCredential(tmp.path()));
  EXPECT_FALSE(HasFleetCredential(tmp.path()));
}

// The record's moves: absent, install id only, pending, enrolled, linked.
TEST(SiteEnroll, StateMoves) {
  testutil::TempDir tmp("site");
  RecordingServer platform;
  const std::string down = RefusingURL();
  Service offline{tmp.path(), Client{down, ""}};
  Service online{tmp.path(), Client{platform.URL(), "tok"}};

  auto first = offline.Enroll(Context(), "personal");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(std::regex_match(first->SiteID, std::regex("local_[0-9a-f]{32}")));
  EXPECT_TRUE(first->PendingRemote);
  EXPECT_EQ(FileJSON(tmp.path())["pending_remote"], true);
  const std::string install = first->InstallID;

  auto again = offline.Enroll(Context(), "personal");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->SiteID, first->SiteID);

  // A pending site binds its hub locally only; linking is refused.
  size_t before = platform.Requests().size();
  auto bound = online.BindHub(Context(), "personal", " acme ", " https://hub.example ");
  EXPECT_FALSE(bound.err);
  EXPECT_EQ(bound.record.HubTenantSlug, "acme");
  EXPECT_EQ(bound.record.HubBaseURL, "https://hub.example");
  EXPECT_EQ(platform.Requests().size(), before);
  auto link = online.FleetLink(Context(), "personal");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), ErrPendingRemoteEnroll());

  platform.Answer(200, R"({"site_id":"site_42","role":"tenant","product_id":"deck"})");
  auto enrolled = online.Enroll(Context(), "personal");
  ASSERT_TRUE(enrolled);
  EXPECT_EQ(enrolled->SiteID, "site_42");
  EXPECT_FALSE(enrolled->PendingRemote);
  EXPECT_EQ(enrolled->InstallID, install);
  EXPECT_EQ(enrolled->HubTenantSlug, "acme");
  Json file = FileJSON(tmp.path());
  EXPECT_FALSE(file.contains("pending_remote"));
  auto reqs = platform.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().method, "POST");
  EXPECT_EQ(reqs.back().path, "/api/v1/sites/enroll");
  EXPECT_EQ(reqs.back().auth, "Bearer tok");
  EXPECT_EQ(*json::Unmarshal(reqs.back().body),
            (Json{{"install_id", install}, {"product_id", "deck"}, {"role", "tenant"}}));

  // Same role: no platform call.
  before = platform.Requests().size();
  ASSERT_TRUE(online.Enroll(Context(), "enterprise"));
  EXPECT_EQ(platform.Requests().size(), before);

  // Linked.
  platform.Answer(200, R"({"fleet_deployment_id":"dep_7","agent_credential":"agent-secret","fleet_base_url":"https://fleet.example"})");
  auto linked = online.FleetLink(Context(), "personal");
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(linked->FleetDeploymentID, "dep_7");
  EXPECT_EQ(linked->FleetBaseURL, "https://fleet.example");
  EXPECT_TRUE(linked->FleetOptIn);
  EXPECT_EQ(*LoadFleetCredential(tmp.path()), "agent-secret");
  EXPECT_EQ(platform.Requests().back().path, "/api/v1/sites/site_42/fleet-link");
  EXPECT_EQ(platform.Requests().back().body, "{}");
  auto st = online.Status("personal");
  EXPECT_TRUE(st->Enrolled && st->FleetLinked && st->HasFleetCred);

  // A failed link changes nothing.
  const Json linkedFile = FileJSON(tmp.path());
  platform.Answer(500, "boom");
  auto failed = online.FleetLink(Context(), "personal");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "site: POST /api/v1/sites/site_42/fleet-link: HTTP 500: boom");
  EXPECT_EQ(FileJSON(tmp.path()), linkedFile);
  EXPECT_EQ(*LoadFleetCredential(tmp.path()), "agent-secret");

  // A role change enrols again; the platform failing gives a new pending local id.
  auto reseller = offline.Enroll(Context(), "reseller");
  ASSERT_TRUE(reseller);
  EXPECT_TRUE(reseller->SiteID.starts_with("local_"));
  EXPECT_EQ(reseller->role, RoleReseller);
  EXPECT_TRUE(reseller->PendingRemote);
  EXPECT_EQ(reseller->InstallID, install);
}

TEST(SiteEnroll, AnswersThatLeadToALocalClaimOrTheRequestedRole) {
  struct Case {
    int status;
    std::string body;
    bool pending;
    std::string role;
  } cases[] = {
      {403, "", true, "reseller"},
      {200, R"({"site_id":"  "})", true, "reseller"},
      {200, "not json", true, "reseller"},
      {200, R"({"site_id":"s9","role":"admin"})", false, "reseller"},
      {200, R"({"site_id":"s9","role":"tenant"})", false, "tenant"},
  };
  for (const auto& c : cases) {
    testutil::TempDir tmp("site");
    RecordingServer platform;
    platform.Answer(c.status, c.body);
    Service svc{tmp.path(), Client{platform.URL(), ""}};
    auto r = svc.Enroll(Context(), "reseller");
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->PendingRemote, c.pending) << c.body;
    EXPECT_EQ(r->role.str(), c.role) << c.body;
    EXPECT_TRUE(platform.Requests().at(0).auth.empty()) << "no bearer without a token";
  }
}

TEST(SiteClient, StatusLineWhenTheAnswerIsEmptyAndNoRequestWithoutSiteID) {
  RecordingServer platform;
  platform.Answer(403, "");
  Client c{platform.URL() + "///", ""};
  auto r = c.EnrollRemote(Context(), EnrollRequest{"inst_1", "deck", "tenant"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "site: POST /api/v1/sites/enroll: HTTP 403: 403 Forbidden");
  EXPECT_EQ(c.PatchRemote(Context(), "  ", {}).error(), ErrNotEnrolled());
  EXPECT_EQ(c.FleetLinkRemote(Context(), "").error(), ErrNotEnrolled());
  EXPECT_EQ(platform.Requests().size(), 1u);
  // A token is never sent in clear to a remote host.
  Client remote{"http://platform.example", "tok"};
  auto clear = remote.EnrollRemote(Context(), EnrollRequest{});
  ASSERT_FALSE(clear);
  EXPECT_EQ(clear.error().message(),
            "site: refusing cleartext http base URL \"http://platform.example\" (https required)");
}

TEST(SiteBindHub, PatchBodyAndRefusalKeepTheLocalBinding) {
  testutil::TempDir tmp("site");
  RecordingServer platform;
  platform.Answer(200, R"({"site_id":"s1","role":"reseller"})");
  Service svc{tmp.path(), Client{platform.URL(), "tok"}};
  ASSERT_TRUE(svc.Enroll(Context(), "reseller"));
  platform.Answer(200, "");
  auto ok = svc.BindHub(Context(), "reseller", "acme", "https://hub.example");
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(platform.Requests().back().method, "PATCH");
  EXPECT_EQ(platform.Requests().back().path, "/api/v1/sites/s1");
  EXPECT_EQ(*json::Unmarshal(platform.Requests().back().body),
            (Json{{"hub_tenant_slug", "acme"}, {"hub_base_url", "https://hub.example"}}));
  platform.Answer(409, "taken");
  auto refused = svc.BindHub(Context(), "reseller", "", "https://hub2.example");
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err->message(), "site: local bind ok, remote patch: site: PATCH /api/v1/sites/s1: HTTP 409: taken");
  EXPECT_FALSE(refused.record.InstallID.empty());
  EXPECT_EQ(refused.record.HubTenantSlug, "");
  EXPECT_EQ(FileJSON(tmp.path())["hub_base_url"], "https://hub2.example");
}

TEST(SiteEndUser, EveryChangeIsRefusedAndOptInWritesOff) {
  testutil::TempDir tmp("site");
  RecordingServer platform;
  Service svc{tmp.path(), Client{platform.URL(), ""}};
  auto st = svc.Status("enduser");
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->CanEnroll);
  EXPECT_EQ(st->ModeRole, "");
  EXPECT_EQ(st->BlockedReason, "site: enduser cannot enroll or mutate L1 site");
  Json j = *st;
  EXPECT_FALSE(j.contains("mode_role"));
  EXPECT_EQ(svc.Enroll(Context(), "enduser").error(), ErrEndUserCannotEnroll());
  EXPECT_EQ(*svc.BindHub(Context(), "enduser", "a", "b").err, ErrEndUserCannotEnroll());
  EXPECT_EQ(svc.FleetLink(Context(), "enduser").error(), ErrEndUserCannotEnroll());
  ASSERT_TRUE(svc.SetFleetOptIn("personal", true));
  auto off = svc.SetFleetOptIn("enduser", true);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->FleetOptIn);
  EXPECT_EQ(FileJSON(tmp.path())["fleet_opt_in"], false);
  EXPECT_TRUE(platform.Requests().empty());
}

}  // namespace
}  // namespace deck::site

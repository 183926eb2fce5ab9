// The organisation chart's front-end methods through the binding table: the
// one store of the container, the permission asked before each change, the
// damaged-file answer, the chargeback directory and the sign-in binding.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/gateway/orgdir.h"
#include "app/orgsync/register.h"
#include "app/services.h"
#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/testutil.h"
#include "capability/capability.h"
#include "datadir/datadir.h"

namespace deck::app {
namespace {

using Json = nlohmann::ordered_json;

class OrgSyncBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest(EnvFromMap({{"APPDATA", dir_.path()}})));
    services_ = std::make_unique<Services>();
    SetCore(services_.get());
    savedCap_ = capability::Current();
    capability::SetCurrent(capability::WildcardToken("tester"));
    ASSERT_TRUE(RegisterOrgSyncBindings(table_));
  }
  void TearDown() override {
    orgdir::Store() = nullptr;
    capability::SetCurrent(savedCap_);
    SetCore(nullptr);
  }

  Result<Json> call(const std::string& method, Json args = Json::array()) { return table_.Call(method, args); }
  Json ok(const std::string& method, Json args = Json::array()) {
    auto r = call(method, std::move(args));
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().message());
    return r ? *r : Json();
  }
  std::string refusal(const std::string& method, Json args = Json::array()) {
    auto r = call(method, std::move(args));
    EXPECT_FALSE(r) << method << " answered " << (r ? r->dump() : "");
    return r ? "" : r.error().message();
  }
  std::string chartFile() const { return datadir::AppDataBaseDir() + "/orgsync.json"; }

  testutil::TempDir dir_;
  std::unique_ptr<EnvLookupRestore> env_;
  std::unique_ptr<Services> services_;
  capability::Token savedCap_;
  bind::BindingTable table_;
};

TEST_F(OrgSyncBindingsTest, ANewChartOverTheTable) {
  EXPECT_EQ(ok("GetDepartmentTree"), Json::array());
  Json d = ok("CreateDepartment", Json::array({{{"name", "Eng"}}}));
  EXPECT_EQ(d["id"], "dept_1");
  EXPECT_EQ(d["costCenter"], "dept_1");
  EXPECT_EQ(d["parentId"], "");
  Json e = ok("CreateEmployee", Json::array({{{"email", "A@x.com"}, {"departmentId", "dept_1"}}}));
  EXPECT_EQ(e["id"], "emp_2");
  EXPECT_EQ(e["role"], "employee");
  EXPECT_EQ(e["active"], true);
  EXPECT_FALSE(e.contains("ssoSubject"));
  EXPECT_EQ(Json::parse(ReadFile(chartFile()).value())["counter"], 2);

  EXPECT_EQ(refusal("CreateEmployee", Json::array({{{"email", "a@x.com"}, {"departmentId", "dept_1"}}})),
            "email \"a@x.com\" already registered as employee \"emp_2\"");
  EXPECT_EQ(ok("FindEmployeeByEmail", Json::array({"a@X.COM"}))["id"], "emp_2");
  EXPECT_EQ(refusal("FindEmployeeByEmail", Json::array({""})), "employee with email \"\" not found");

  ok("CreateDepartment", Json::array({{{"name", "Team"}, {"parentId", "dept_1"}}}));  // dept_3
  EXPECT_EQ(refusal("UpdateDepartment", Json::array({{{"id", "dept_1"}, {"parentId", "dept_3"}}})),
            "cycle detected — cannot reparent \"dept_1\" under itself");
  Json tree = ok("GetDepartmentTree");
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree[0]["employeeCount"], 1);
  EXPECT_EQ(tree[0]["children"][0]["department"]["id"], "dept_3");
  EXPECT_EQ(tree[0]["children"][0]["children"], Json::array());

  ok("DeactivateEmployee", Json::array({"emp_2"}));
  EXPECT_EQ(ok("ListEmployees", Json::array({"dept_1", true})), Json::array());
  ok("DeleteDepartment", Json::array({"dept_3"}));  // a leaf without employees goes
  EXPECT_EQ(refusal("DeleteDepartment", Json::array({"dept_1"})),
            "department \"dept_1\" has employee \"emp_2\" — reassign first");
  ok("ReactivateEmployee", Json::array({"emp_2"}));
  EXPECT_EQ(ok("ListEmployees", Json::array({"", true})).size(), 1u);

  Json imported = ok("ImportEmployeesCSV", Json::array({"email,department\nb@x.com,ENG\n", ""}));
  EXPECT_EQ(imported, Json::parse(R"({"created":1,"updated":0,"skipped":0,"errorRows":[]})"));
  EXPECT_EQ(ok("ImportEmployeesCSV", Json::array({"", ""}))["skipped"], 1);
  EXPECT_EQ(refusal("ImportEmployeesCSV", Json::array({"a\"b\n", "dept_1"})),
            "csv parse: parse error on line 1, column 2: bare \" in non-quoted-field");
}

TEST_F(OrgSyncBindingsTest, EveryChangeAsksItsPermissionFirstAndTouchesNothingWhenRefused) {
  ok("CreateDepartment", Json::array({{{"name", "Eng"}}}));
  ok("CreateEmployee", Json::array({{{"email", "a@x.com"}, {"departmentId", "dept_1"}}}));
  const std::string before = ReadFile(chartFile()).value();
  capability::SetCurrent(capability::Token{"user:bob@x.com", {"user.read"}});
  struct Case {
    std::string method;
    Json args;
    std::string cap;
  };
  std::vector<Case> cases = {
      {"CreateDepartment", Json::array({{{"name", "Ops"}}}), "user.create"},
      {"UpdateDepartment", Json::array({{{"id", "dept_1"}, {"name", "X"}}}), "user.modify"},
      {"DeleteDepartment", Json::array({"dept_1"}), "user.delete"},
      {"CreateEmployee", Json::array({{{"email", "b@x.com"}, {"departmentId", "dept_1"}}}), "user.create"},
      {"UpdateEmployee", Json::array({{{"id", "emp_2"}, {"role", "finance"}}}), "user.modify"},
      {"DeactivateEmployee", Json::array({"emp_2"}), "user.freeze"},
      {"ReactivateEmployee", Json::array({"emp_2"}), "user.freeze"},
      {"ImportEmployeesCSV", Json::array({"c@x.com\n", "dept_1"}), "user.create"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.method, c.args), "permission denied: user:bob@x.com lacks " + c.cap) << c.method;
  }
  EXPECT_EQ(ReadFile(chartFile()).value(), before);
  // Reading asks for nothing.
  EXPECT_EQ(ok("ListDepartments").size(), 1u);
  EXPECT_EQ(ok("ListEmployees", Json::array({"", false})).size(), 1u);
  EXPECT_EQ(ok("FindEmployeeByEmail", Json::array({"A@x.com"}))["id"], "emp_2");

  // A single held permission opens only its own door.
  capability::SetCurrent(capability::Token{"user:bob@x.com", {"user.freeze"}});
  ok("DeactivateEmployee", Json::array({"emp_2"}));
  EXPECT_EQ(refusal("DeleteDepartment", Json::array({"dept_1"})), "permission denied: user:bob@x.com lacks user.delete");
}

TEST_F(OrgSyncBindingsTest, ARefusedChangeNeverOpensTheChart) {
  const std::string damaged = "{\"departments\": [";
  ASSERT_TRUE(MkdirAll(datadir::AppDataBaseDir(), 0755));
  ASSERT_TRUE(atomicfile::WriteFile(chartFile(), damaged, 0600));
  capability::SetCurrent(capability::Token{"user:bob@x.com", {}});
  EXPECT_EQ(refusal("DeleteDepartment", Json::array({"dept_1"})), "permission denied: user:bob@x.com lacks user.delete");
  EXPECT_FALSE(services_->orgsync);
}

TEST_F(OrgSyncBindingsTest, ADamagedChartAnswersEveryCallAndIsTriedAgainOnceMended) {
  const std::string damaged = "{\"departments\": [";
  ASSERT_TRUE(MkdirAll(datadir::AppDataBaseDir(), 0755));
  ASSERT_TRUE(atomicfile::WriteFile(chartFile(), damaged, 0600));
  struct Case {
    std::string method;
    Json args;
  };
  std::vector<Case> cases = {
      {"ListDepartments", Json::array()},
      {"GetDepartmentTree", Json::array()},
      {"CreateDepartment", Json::array({{{"name", "Ops"}}})},
      {"ListEmployees", Json::array({"", false})},
      {"FindEmployeeByEmail", Json::array({"a@x.com"})},
      {"ImportEmployeesCSV", Json::array({"a@x.com\n", ""})},
  };
  for (const auto& c : cases) {
    std::string got = refusal(c.method, c.args);
    EXPECT_TRUE(got.starts_with("orgsync: decode: ")) << c.method << ": " << got;
  }
  EXPECT_EQ(ReadFile(chartFile()).value(), damaged);
  // The report's directory cannot open either, and says why.
  ASSERT_TRUE(orgdir::Store());
  auto dir = orgdir::Store()();
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().message().starts_with("orgsync: decode: "));

  ASSERT_TRUE(atomicfile::WriteFile(chartFile(), "{}", 0600));
  EXPECT_EQ(ok("ListDepartments"), Json::array());
  EXPECT_EQ(ok("CreateDepartment", Json::array({{{"name", "Ops"}}}))["id"], "dept_1");
}

TEST_F(OrgSyncBindingsTest, TheChargebackDirectoryReadsTheChart) {
  ASSERT_TRUE(orgdir::Store());
  auto empty = orgdir::Store()();
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->ListDepartments().empty());

  ok("CreateDepartment", Json::array({{{"name", "Eng"}, {"costCenter", "CC-1"}}}));
  ok("CreateEmployee", Json::array({{{"email", "a@x.com"}, {"displayName", "Ann"}, {"departmentId", "dept_1"}}}));
  ok("DeactivateEmployee", Json::array({"emp_2"}));
  auto dir = orgdir::Store()();
  ASSERT_TRUE(dir);
  auto depts = (*dir)->ListDepartments();
  ASSERT_EQ(depts.size(), 1u);
  EXPECT_EQ(depts[0].ID, "dept_1");
  EXPECT_EQ(depts[0].Name, "Eng");
  EXPECT_EQ(depts[0].CostCenter, "CC-1");
  auto emps = (*dir)->ListEmployees("", false);
  ASSERT_EQ(emps.size(), 1u);  // inactive employees are still named
  EXPECT_EQ(emps[0].ID, "emp_2");
  EXPECT_EQ(emps[0].Email, "a@x.com");
  EXPECT_EQ(emps[0].DisplayName, "Ann");
  EXPECT_TRUE((*dir)->ListEmployees("", true).empty());
}

TEST_F(OrgSyncBindingsTest, ASignInBindsItsSubjectOnce) {
  ok("CreateDepartment", Json::array({{{"name", "Eng"}}}));
  ok("CreateEmployee", Json::array({{{"email", "Ann@x.com"}, {"displayName", "Ann"}, {"departmentId", "dept_1"}}}));
  struct Case {
    std::string subject, email, want;  // the subject stored afterwards
  };
  std::vector<Case> cases = {
      {"", "ann@x.com", ""},           // no subject: nothing to bind
      {"sub-1", "", ""},               // no address: nothing to look up
      {"sub-1", "bob@x.com", ""},      // nobody with that address
      {"sub-1", "ANN@x.com", "sub-1"}, // bound, the address in any case
      {"sub-2", "ann@x.com", "sub-1"}, // the first binding stays
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(bindSignedInEmployee(c.subject, c.email)) << c.subject << " " << c.email;
    Json e = ok("FindEmployeeByEmail", Json::array({"ann@x.com"}));
    EXPECT_EQ(e.value("ssoSubject", ""), c.want) << c.subject << " " << c.email;
    EXPECT_EQ(e["displayName"], "Ann");
    EXPECT_EQ(e["departmentId"], "dept_1");
  }
}

}  // namespace
}  // namespace deck::app

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/testutil.h"
#include "orgsync/orgsync.h"

namespace deck::orgsync {
namespace {

using OJ = nlohmann::ordered_json;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = open(); }

  std::unique_ptr<Store> open() {
    auto s = NewStore(dir_.path(), clock_);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }
  std::string file() const { return dir_.path() + "/orgsync.json"; }
  std::string bytes() const { return ReadFile(file()).value_or(""); }
  OJ onDisk() const { return OJ::parse(bytes()); }

  Department dept(std::string name, std::string parent = "") {
    Department d;
    d.Name = std::move(name);
    d.ParentID = std::move(parent);
    auto r = store_->CreateDepartment(d);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r.value_or(Department{});
  }
  Employee emp(std::string email, std::string dept_id, std::string name = "") {
    Employee e;
    e.Email = std::move(email);
    e.DepartmentID = std::move(dept_id);
    e.DisplayName = std::move(name);
    auto r = store_->CreateEmployee(e);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r.value_or(Employee{});
  }

  testutil::ScopedTZ tz_{"Asia/Shanghai"};
  testutil::TempDir dir_;
  FakeClock clock_{Time::FromUnix(1700000000, 120000000)};
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, NewChartHandsOutOneCounterAndWritesTheFile) {
  Department d = dept("Eng");
  EXPECT_EQ(d.ID, "dept_1");
  EXPECT_EQ(d.CostCenter, "dept_1");
  Employee e = emp("A@x.com", "dept_1");
  EXPECT_EQ(e.ID, "emp_2");
  EXPECT_EQ(e.Role, "employee");
  EXPECT_TRUE(e.Active);

  OJ doc = onDisk();
  EXPECT_EQ(doc["counter"], 2);
  // Local offset, trailing zeros of the fraction dropped.
  EXPECT_EQ(doc["departments"]["dept_1"]["createdAt"], "2023-11-15T06:13:20.12+08:00");
  EXPECT_FALSE(doc["employees"]["emp_2"].contains("ssoSubject"));
  EXPECT_FALSE(doc["employees"]["emp_2"].contains("managerId"));
  EXPECT_EQ(bytes().substr(0, 20), "{\n  \"departments\": {");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A fresh store reads the same chart back and goes on counting.
  store_ = open();
  EXPECT_EQ(store_->ListEmployees("", false).at(0).Email, "A@x.com");
  EXPECT_EQ(dept("Ops").ID, "dept_3");
}

TEST_F(StoreTest, IdsSortAsTextInTheFile) {
  for (int i = 0; i < 10; ++i) dept("D" + std::to_string(i));
  std::vector<std::string> keys;
  const OJ doc = onDisk();
  for (const auto& [k, _] : doc["departments"].items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "dept_1");
  EXPECT_EQ(keys.at(1), "dept_10");
}

TEST_F(StoreTest, RefusalsChangeNothing) {
  dept("Eng");                   // dept_1
  dept("Team", "dept_1");        // dept_2
  dept("Squad", "dept_2");       // dept_3
  emp("a@x.com", "dept_3");  // emp_4
  const std::string before = bytes();

  struct Case {
    std::string name;
    std::function<Result<void>()> op;
    std::string want;
  };
  auto voidOf = [](auto r) -> Result<void> { if (!r) return Fail(r.error()); return {}; };
  std::vector<Case> cases = {
      {"blank name", [&] { return voidOf(store_->CreateDepartment({.Name = "  \t"})); }, "department name required"},
      {"missing parent", [&] { return voidOf(store_->CreateDepartment({.ParentID = "dept_9", .Name = "X"})); },
       "parent department \"dept_9\" not found"},
      {"under own child", [&] { return voidOf(store_->UpdateDepartment({.ID = "dept_1", .ParentID = "dept_3", .Name = "N"})); },
       "cycle detected — cannot reparent \"dept_1\" under itself"},
      {"under itself", [&] { return voidOf(store_->UpdateDepartment({.ID = "dept_2", .ParentID = "dept_2"})); },
       "cycle detected — cannot reparent \"dept_2\" under itself"},
      {"unknown department", [&] { return voidOf(store_->UpdateDepartment({.ID = "dept_7"})); },
       "department \"dept_7\" not found"},
      {"missing ancestor", [&] { return voidOf(store_->UpdateDepartment({.ID = "dept_1", .ParentID = "dept_8"})); },
       "ancestor \"dept_8\" not found"},
      {"delete with child", [&] { return store_->DeleteDepartment("dept_2"); },
       "department \"dept_2\" has child department \"dept_3\" — reassign or delete children first"},
      {"delete with employee", [&] { return store_->DeleteDepartment("dept_3"); },
       "department \"dept_3\" has employee \"emp_4\" — reassign first"},
      {"delete unknown", [&] { return store_->DeleteDepartment("nope"); }, "department \"nope\" not found"},
      {"blank email", [&] { return voidOf(store_->CreateEmployee({.Email = " ", .DepartmentID = "dept_1"})); },
       "employee email required"},
      {"no department", [&] { return voidOf(store_->CreateEmployee({.Email = "b@x.com"})); }, "departmentId required"},
      {"unknown employee department", [&] { return voidOf(store_->CreateEmployee({.Email = "b@x.com", .DepartmentID = "d"})); },
       "department \"d\" not found"},
      {"duplicate email", [&] { return voidOf(store_->CreateEmployee({.Email = "A@X.COM", .DepartmentID = "dept_1"})); },
       "email \"A@X.COM\" already registered as employee \"emp_4\""},
      {"update unknown employee", [&] { return voidOf(store_->UpdateEmployee({.ID = "emp_9"})); },
       "employee \"emp_9\" not found"},
      {"update to unknown department", [&] { return voidOf(store_->UpdateEmployee({.ID = "emp_4", .DepartmentID = "x", .Role = "finance"})); },
       "department \"x\" not found"},
      {"deactivate unknown", [&] { return store_->DeactivateEmployee("emp_1"); }, "employee \"emp_1\" not found"},
      {"reactivate unknown", [&] { return store_->ReactivateEmployee(""); }, "employee \"\" not found"},
  };
  for (const auto& c : cases) {
    auto r = c.op();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  EXPECT_EQ(bytes(), before);
  EXPECT_EQ(store_->ListEmployees("", false).at(0).Role, "employee");
  auto depts = store_->ListDepartments();
  ASSERT_EQ(depts.size(), 3u);
  EXPECT_EQ(depts[0].ParentID, "");
  // The refused create of a blank name took no number.
  EXPECT_EQ(dept("Next").ID, "dept_5");
}

TEST_F(StoreTest, DeletingADepartmentWithOnlyInactiveEmployeesIsRefused) {
  dept("Eng");
  emp("a@x.com", "dept_1");
  ASSERT_TRUE(store_->DeactivateEmployee("emp_2"));
  auto r = store_->DeleteDepartment("dept_1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "department \"dept_1\" has employee \"emp_2\" — reassign first");
}

TEST_F(StoreTest, UpdateDepartmentMovesRenamesAndKeepsWhatIsBlank) {
  dept("Eng");
  dept("Ops");
  dept("Team", "dept_1");
  clock_.Advance(std::chrono::seconds(5));
  auto moved = store_->UpdateDepartment({.ID = "dept_3", .ParentID = "dept_2", .Name = "  ", .CostCenter = ""});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->ParentID, "dept_2");
  EXPECT_EQ(moved->Name, "Team");
  EXPECT_EQ(moved->CostCenter, "dept_3");
  EXPECT_EQ(moved->UpdatedAt.Sub(moved->CreatedAt), std::chrono::seconds(5));
  auto root = store_->UpdateDepartment({.ID = "dept_3", .Name = " CC ", .CostCenter = "CC-9"});
  ASSERT_TRUE(root);
  EXPECT_EQ(root->ParentID, "");
  EXPECT_EQ(root->Name, " CC ");  // stored untrimmed
  EXPECT_EQ(root->CostCenter, "CC-9");
}

TEST_F(StoreTest, UpdateEmployeeMergesAndBindsTheSubjectOnce) {
  dept("Eng");
  dept("Ops");
  Employee e = emp("a@x.com", "dept_1", "Ann");
  ASSERT_TRUE(store_->UpdateEmployee({.ID = e.ID, .SSOSubject = "sub-1", .ManagerID = "emp_9"}));
  clock_.Advance(std::chrono::seconds(1));
  auto r = store_->UpdateEmployee({.ID = e.ID, .SSOSubject = "sub-2", .Email = "z@z", .Role = "finance"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Role, "finance");
  EXPECT_EQ(r->SSOSubject, "sub-1");
  EXPECT_EQ(r->Email, "a@x.com");
  EXPECT_EQ(r->DisplayName, "Ann");
  EXPECT_EQ(r->DepartmentID, "dept_1");
  EXPECT_EQ(r->ManagerID, "emp_9");
  EXPECT_TRUE(r->Active);
  EXPECT_EQ(r->CreatedAt, e.CreatedAt);
  EXPECT_GT(r->UpdatedAt, e.UpdatedAt);
  EXPECT_EQ(store_->FindEmployeeBySSO("sub-1")->ID, e.ID);
  EXPECT_FALSE(store_->FindEmployeeBySSO(""));
  EXPECT_EQ(store_->FindEmployeeByEmail("A@X.com")->ID, e.ID);
  EXPECT_FALSE(store_->FindEmployeeByEmail(" a@x.com"));
  EXPECT_FALSE(store_->FindEmployeeByEmail(""));
}

TEST_F(StoreTest, DeactivateSavesEachTimeAndReactivateOfAnActiveOneSavesNothing) {
  dept("Eng");
  emp("a@x.com", "dept_1");
  ASSERT_TRUE(store_->DeactivateEmployee("emp_2"));
  std::string first = onDisk()["employees"]["emp_2"]["updatedAt"];
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(store_->DeactivateEmployee("emp_2"));
  EXPECT_NE(onDisk()["employees"]["emp_2"]["updatedAt"], first);
  EXPECT_EQ(onDisk()["employees"]["emp_2"]["active"], false);
  EXPECT_EQ(store_->ListEmployees("dept_1", true).size(), 0u);
  ASSERT_TRUE(store_->ReactivateEmployee("emp_2"));
  const std::string after = bytes();
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(store_->ReactivateEmployee("emp_2"));
  EXPECT_EQ(bytes(), after);
}

TEST_F(StoreTest, TreeCountsOwnEmployeesAndLeavesAreEmptyLists) {
  EXPECT_TRUE(store_->Tree().empty());
  dept("Zeta");                 // dept_1
  dept("Alpha");                // dept_2
  dept("Sub", "dept_1");        // dept_3
  emp("a@x.com", "dept_1");
  emp("b@x.com", "dept_3");
  ASSERT_TRUE(store_->DeactivateEmployee("emp_4"));
  auto tree = store_->Tree();
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree[0].Department.Name, "Alpha");
  EXPECT_EQ(tree[1].EmployeeCount, 1);
  ASSERT_EQ(tree[1].Children.size(), 1u);
  EXPECT_EQ(tree[1].Children[0].EmployeeCount, 1);  // the inactive one counts
  OJ leaf = tree[0];
  EXPECT_TRUE(leaf["children"].is_array());
  EXPECT_TRUE(leaf["children"].empty());

  EXPECT_EQ(store_->DescendantIDs("dept_1"), (std::vector<std::string>{"dept_1", "dept_3"}));
  EXPECT_EQ(store_->DescendantIDs("none"), std::vector<std::string>{"none"});
}

TEST_F(StoreTest, ListsSortByName) {
  dept("b");
  dept("a");
  emp("1@x", "dept_1", "Zed");
  emp("2@x", "dept_2", "Amy");
  auto d = store_->ListDepartments();
  EXPECT_EQ(d[0].Name, "a");
  auto e = store_->ListEmployees("", false);
  EXPECT_EQ(e[0].DisplayName, "Amy");
  EXPECT_EQ(store_->ListEmployees("dept_1", false).size(), 1u);
}

// A save that breaks after the temporary file is written, as a crash would.
TEST_F(StoreTest, AFailedSaveLeavesTheOldChartWholeAndUndoesTheCreate) {
  dept("Eng");
  const std::string before = bytes();
  auto prev = atomicfile::SetWriteHookForTest([](std::string_view tmp) -> Result<void> {
    EXPECT_TRUE(Exists(tmp));
    return Fail(Error("power lost"));
  });
  auto d = store_->CreateDepartment({.Name = "Ops"});
  auto e = store_->CreateEmployee({.Email = "a@x.com", .DepartmentID = "dept_1"});
  atomicfile::SetWriteHookForTest(prev);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message().find("power lost"), std::string::npos);
  ASSERT_FALSE(e);
  EXPECT_EQ(bytes(), before);
  EXPECT_EQ(store_->ListDepartments().size(), 1u);
  EXPECT_TRUE(store_->ListEmployees("", false).empty());
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename(), "orgsync.json");
  }
  // Numbers taken by the failed saves are not handed out again.
  EXPECT_EQ(dept("Next").ID, "dept_4");
}

class LoadTest : public ::testing::Test {
 protected:
  void write(std::string_view text) {
    std::ofstream(dir_.path() + "/orgsync.json", std::ios::binary) << text;
  }
  testutil::TempDir dir_;
};

TEST_F(LoadTest, DamagedFileIsRefusedAndLeftAlone) {
  const std::string damaged = "{\"departments\": {";
  write(damaged);
  auto s = NewStore(dir_.path());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("orgsync: decode: ")) << s.error().message();
  EXPECT_EQ(ReadFile(dir_.path() + "/orgsync.json").value(), damaged);

  write(R"({"departments": {"dept_1": {"id": "dept_1", "createdAt": "yesterday"}}})");
  auto t = NewStore(dir_.path());
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().message().starts_with("orgsync: decode: ")) << t.error().message();
}

TEST_F(LoadTest, NullMapsAndMissingCounterLoadEmpty) {
  write(R"({"departments": null, "employees": null})");
  auto s = NewStore(dir_.path());
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->ListDepartments().empty());
  EXPECT_EQ((*s)->CreateDepartment({.Name = "A"})->ID, "dept_1");
}

TEST_F(LoadTest, ACounterBelowANumberInUseIsRaised) {
  write(R"({"departments": {"dept_7": {"id": "dept_7", "name": "Eng", "costCenter": "dept_7",
            "createdAt": "2024-01-01T00:00:00Z", "updatedAt": "2024-01-01T00:00:00Z"}},
            "employees": {"emp_12": {"id": "emp_12", "email": "a@x", "departmentId": "dept_7", "role": "employee",
            "active": true, "createdAt": "2024-01-01T00:00:00Z", "updatedAt": "2024-01-01T00:00:00Z"}},
            "counter": 3})");
  auto s = NewStore(dir_.path());
  ASSERT_TRUE(s);
  auto d = (*s)->CreateDepartment({.Name = "New"});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ID, "dept_13");
  EXPECT_EQ((*s)->ListEmployees("", false).size(), 1u);
}

TEST_F(LoadTest, ACycleOfParentLinksIsRefused) {
  const std::string ring =
      R"({"departments": {"dept_1": {"id": "dept_1", "parentId": "dept_2", "name": "A"},
          "dept_2": {"id": "dept_2", "parentId": "dept_1", "name": "B"},
          "dept_3": {"id": "dept_3", "parentId": "", "name": "C"}}, "counter": 3})";
  write(ring);
  auto s = NewStore(dir_.path());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "orgsync: parent links form a cycle at \"dept_1\"");
  EXPECT_EQ(ReadFile(dir_.path() + "/orgsync.json").value(), ring);

  write(R"({"departments": {"dept_1": {"id": "dept_1", "parentId": "dept_1", "name": "A"}}})");
  auto self = NewStore(dir_.path());
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().message(), "orgsync: parent links form a cycle at \"dept_1\"");
}

TEST_F(LoadTest, TheFolderIsMadeWhenMissing) {
  auto s = NewStore(dir_.path() + "/a/b");
  ASSERT_TRUE(s);
  EXPECT_TRUE(Exists(dir_.path() + "/a/b"));
  EXPECT_FALSE(Exists(dir_.path() + "/a/b/orgsync.json"));
}

}  // namespace
}  // namespace deck::orgsync

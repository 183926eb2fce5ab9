#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testutil.h"
#include "orgsync/csv.h"
#include "orgsync/orgsync.h"

namespace deck::orgsync {
namespace {

using Records = std::vector<std::vector<std::string>>;

Result<Records> readAll(std::string_view text) {
  CSVReader r(text);
  Records out;
  while (true) {
    auto next = r.Read();
    if (!next) return Fail(next.error());
    if (!*next) return out;
    out.push_back(**next);
  }
}

TEST(CSVReaderTest, Records) {
  struct Case {
    std::string name, text;
    Records want;
  };
  std::vector<Case> cases = {
      {"empty", "", {}},
      {"plain", "a,b\nc\n", {{"a", "b"}, {"c"}}},
      {"crlf and no final end", "a,b\r\nc", {{"a", "b"}, {"c"}}},
      {"quoted comma, line break, quote", "\"x,y\",\"l1\r\nl2\",\"say \"\"hi\"\"\"\n",
       {{"x,y", "l1\nl2", "say \"hi\""}}},
      {"leading blanks dropped, trailing kept", "  a , \t\"q\",b\n", {{"a ", "q", "b"}}},
      {"empty lines skipped", "\n\na\n\r\n\nb\n", {{"a"}, {"b"}}},
      {"line of blanks is one empty field", "   \n", {{""}}},
      {"trailing comma", "a,\n", {{"a", ""}}},
      {"empty quoted", "\"\",x\n", {{"", "x"}}},
  };
  for (const auto& c : cases) {
    auto got = readAll(c.text);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(CSVReaderTest, Faults) {
  struct Case {
    std::string text, want;
  };
  std::vector<Case> cases = {
      {"a,b\nc,d\"e\n", "parse error on line 2, column 4: bare \" in non-quoted-field"},
      {"\"a\"b\n", "parse error on line 1, column 3: extraneous or missing \" in quoted-field"},
      {"x\n\"open\nstill\n", "record on line 2; parse error on line 3, column 6: extraneous or missing \" in quoted-field"},
  };
  for (const auto& c : cases) {
    auto got = readAll(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NewStore(dir_.path());
    ASSERT_TRUE(s);
    store_ = std::move(*s);
    ASSERT_TRUE(store_->CreateDepartment({.Name = "Eng"}));    // dept_1
    ASSERT_TRUE(store_->CreateDepartment({.Name = "Sales"}));  // dept_2
    auto e = store_->CreateEmployee({.Email = "old@x.com", .DisplayName = "Old Name", .DepartmentID = "dept_1"});
    ASSERT_TRUE(e);  // emp_3
  }

  nlohmann::ordered_json run(std::string_view text, const std::string& def = "") {
    auto r = store_->ImportEmployeesCSV(text, def);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? nlohmann::ordered_json(*r) : nlohmann::ordered_json();
  }

  testutil::TempDir dir_;
  std::unique_ptr<Store> store_;
};

using J = nlohmann::ordered_json;

TEST_F(ImportTest, HeaderRowsAndTheirOutcomes) {
  J got = run(
      " EMAIL ,Name,Department,Role\n"
      "OLD@x.com,,dept_2,Team_Lead \n"
      "new@x.com,New Person,sales,\n"
      "c@x.com,C,nope,employee\n"
      ",Nobody,dept_1,\n"
      "\n"
      "d@x.com,D,eng,boss\n"
      "e@x.com,E,nope,boss\n"
      "   \n");
  EXPECT_EQ(got["created"], 1);
  EXPECT_EQ(got["updated"], 1);
  EXPECT_EQ(got["skipped"], 0);
  EXPECT_EQ(got["errorRows"], J::parse(R"([
    {"lineNumber": 4, "email": "c@x.com", "reason": "department \"nope\" not found"},
    {"lineNumber": 5, "email": "", "reason": "missing email"},
    {"lineNumber": 6, "email": "d@x.com", "reason": "unknown role \"boss\""},
    {"lineNumber": 7, "email": "e@x.com", "reason": "department \"nope\" not found"},
    {"lineNumber": 8, "email": "", "reason": "missing email"}])"));

  auto old = store_->FindEmployeeByEmail("old@x.com");
  EXPECT_EQ(old->Role, "team_lead");
  EXPECT_EQ(old->DepartmentID, "dept_2");
  EXPECT_EQ(old->DisplayName, "Old Name");  // a blank name keeps the old one
  EXPECT_EQ(old->Email, "old@x.com");
  auto fresh = store_->FindEmployeeByEmail("new@x.com");
  EXPECT_EQ(fresh->DisplayName, "New Person");  // from the "name" column
  EXPECT_EQ(fresh->DepartmentID, "dept_2");
  EXPECT_EQ(fresh->Role, "employee");
}

TEST_F(ImportTest, NothingToDoIsSkipped) {
  for (std::string text : {"", "email,display_name\n", "\n\n"}) {
    J got = run(text);
    EXPECT_EQ(got, J::parse(R"({"created": 0, "updated": 0, "skipped": 1, "errorRows": []})")) << text;
  }
}

TEST_F(ImportTest, DefaultColumnsAndDefaultDepartment) {
  J got = run("a@x.com\nb@x.com\n", "dept_2");
  EXPECT_EQ(got["created"], 2);
  for (const auto& e : store_->ListEmployees("dept_2", false)) EXPECT_EQ(e.Role, "employee");
  EXPECT_EQ(store_->ListEmployees("dept_2", false).size(), 2u);

  // Without a header the columns are email, display_name, department, role.
  got = run("c@x.com,Cee,Eng,FINANCE\n");
  EXPECT_EQ(got["created"], 1);
  auto c = store_->FindEmployeeByEmail("c@x.com");
  EXPECT_EQ(c->DisplayName, "Cee");
  EXPECT_EQ(c->DepartmentID, "dept_1");
  EXPECT_EQ(c->Role, "finance");
}

TEST_F(ImportTest, DepartmentResolution) {
  // An id wins over a department that bears the same text as its name.
  ASSERT_TRUE(store_->CreateDepartment({.Name = "dept_1"}));  // dept_4
  struct Case {
    std::string text, def, want;
  };
  std::vector<Case> cases = {
      {"x1@x,,dept_1\n", "", ""},
      {"x2@x\n", "", "department required (and no default set)"},
      {"x3@x\n", "dept_99", "default department \"dept_99\" not found"},
      {"x4@x,,Eng/Sub\n", "dept_1", "department \"Eng/Sub\" not found"},
  };
  for (const auto& c : cases) {
    J got = run(c.text, c.def);
    if (c.want.empty()) {
      EXPECT_EQ(got["created"], 1) << c.text;
    } else {
      ASSERT_EQ(got["errorRows"].size(), 1u) << c.text;
      EXPECT_EQ(got["errorRows"][0]["reason"], c.want) << c.text;
      EXPECT_EQ(got["errorRows"][0]["lineNumber"], 1);
    }
  }
  EXPECT_EQ(store_->FindEmployeeByEmail("x1@x")->DepartmentID, "dept_1");
}

TEST_F(ImportTest, AnInactiveEmployeeIsReactivatedAndUpdated) {
  ASSERT_TRUE(store_->DeactivateEmployee("emp_3"));
  J got = run("email,department,role\nold@x.com,Sales,compliance\n");
  EXPECT_EQ(got["updated"], 1);
  auto e = store_->FindEmployeeByEmail("old@x.com");
  EXPECT_TRUE(e->Active);
  EXPECT_EQ(e->Role, "compliance");
  EXPECT_EQ(e->DepartmentID, "dept_2");
}

TEST_F(ImportTest, AReadingFaultStopsTheImportAndKeepsEarlierRows) {
  auto r = store_->ImportEmployeesCSV("a@x.com,A,Eng\nb@x.com,B\"ee,Eng\nc@x.com,C,Eng\n", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "csv parse: parse error on line 2, column 10: bare \" in non-quoted-field");
  EXPECT_TRUE(store_->FindEmployeeByEmail("a@x.com"));
  EXPECT_FALSE(store_->FindEmployeeByEmail("c@x.com"));
}

TEST(RolesTest, KnownRoles) {
  EXPECT_EQ(KnownRoles().size(), 6u);
  EXPECT_TRUE(isKnownRole("it_admin"));
  EXPECT_FALSE(isKnownRole("Finance"));
  EXPECT_FALSE(isKnownRole(""));
}

}  // namespace
}  // namespace deck::orgsync

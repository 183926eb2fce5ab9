// Golden deliveries: every folder of the corpus is one case. pack/ holds the
// pack tree; case.json says who receives it ("roles", the "installed" tool
// ids, optionally "tools", "vars", "missing", "lang"); want.txt is the report
// it must give. A case with "plan": true also has home/ (copied into a
// temporary home, "@HOME@" in its files replaced by that folder) and
// optionally ledger.json (paths, roots, commands and arguments beginning
// "~/" are placed in the home); it reports the planner's outcomes and
// changes instead of the rendered slots. DELIVER_CORPUS names another corpus
// folder to run instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/testcli.h"
#include "base/testutil.h"
#include "teampack/deliver/plan.h"
#include "teampack/deliver/render.h"
#include "teampack/names.h"
#include "teampack/pack.h"
#include "teampack/validate.h"

namespace deck::teampack::deliver {
namespace {

namespace fs = std::filesystem;
using OJ = nlohmann::ordered_json;

constexpr const char* kSourceID = "ts-test";

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string field(const std::string& s) { return s.empty() ? "-" : s; }
std::string qualified(const std::string& ns, const std::string& name) { return ns.empty() ? name : ns + "/" + name; }

std::vector<std::string> strings(const OJ& c, const char* key) {
  if (!c.contains(key)) return {};
  return c[key].get<std::vector<std::string>>();
}

std::string homed(const std::string& s, const std::string& home) {
  return s.starts_with("~/") ? home + s.substr(1) : s;
}

// The home's files, with the marker replaced by the home's real path.
void copyHome(const fs::path& from, const std::string& home) {
  if (!fs::is_directory(from)) return;
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    const fs::path to = fs::path(home) / fs::relative(e.path(), from);
    if (e.is_directory()) {
      fs::create_directories(to);
    } else if (e.is_regular_file()) {
      fs::create_directories(to.parent_path());
      std::ofstream(to, std::ios::binary) << ReplaceAll(readAll(e.path()), "@HOME@", home);
    }
  }
}

std::string report(const fs::path& dir) {
  std::string out;
  auto line = [&](const std::string& s) { out += s + "\n"; };
  FileMap files;
  const fs::path root = dir / "pack";
  if (fs::is_directory(root)) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      files.emplace(fs::relative(e.path(), root).generic_string(), std::make_shared<const std::string>(readAll(e.path())));
    }
  }
  auto parsed = Parse(files, 0, 0, 0);
  if (!parsed) {
    line("pack: " + parsed.error().message());
    return out;
  }
  if (auto bad = Validate(&parsed->pack)) {
    line("pack: " + bad->message());
    return out;
  }
  const OJ c = OJ::parse(readAll(dir / "case.json"));
  const bool plan = c.value("plan", false);
  Selection sel = Select(parsed->pack, strings(c, "roles"));

  testutil::TempDir tmp("deliver-corpus");
  RenderEnv env;
  env.Home = plan ? tmp.path() + "/home" : "/home/u";
  env.Getenv = EnvFromMap({});
  env.PackCacheDir = plan ? env.Home + "/cache/ts-test" : "/cache/ts-test";
  env.Vars = parsed->pack.Env.Vars;
  if (c.contains("vars")) {
    for (const auto& [k, v] : c["vars"].items()) env.Vars[k] = v.get<std::string>();
  }
  env.MissingSecrets = strings(c, "missing");
  env.Tools = strings(c, "tools");
  env.Lang = c.value("lang", "");
  if (c.contains("installed")) {
    const auto installed = strings(c, "installed");
    env.Installed = [installed](const std::string& id) {
      return std::find(installed.begin(), installed.end(), id) != installed.end();
    };
  }
  if (plan) {
    fs::create_directories(env.Home);
    copyHome(dir / "home", env.Home);
  }
  Rendered r = Render(sel.pack, env);

  if (!plan) {
    for (const auto& it : r.items) {
      if (it.Status == kStatusSkip) {
        line("skip " + it.Kind + " " + qualified(it.Namespace, it.Name) + " " + field(it.Tool) + ": " + it.Reason);
        continue;
      }
      std::string l = "add " + it.Kind + " " + qualified(it.Namespace, it.Name) + " " + field(it.Tool) + " " +
                      field(it.Mode) + " " + field(it.Path) + " " + field(it.Locator) + " " + field(it.Hash);
      if (it.Perm != 0) l += Sprintf(" perm=%04o", it.Perm);
      line(l);
    }
    for (const auto& w : r.warnings) line("warning: " + w);
    return out;
  }

  for (auto& it : r.items) it.SourceID = kSourceID;
  const std::string ledger_path = tmp.path() + "/ledger.json";
  if (fs::exists(dir / "ledger.json")) {
    OJ doc = OJ::parse(readAll(dir / "ledger.json"));
    for (auto& e : doc["entries"]) {
      for (const char* key : {"path", "root", "command"}) {
        if (e.contains(key)) e[key] = homed(e[key].get<std::string>(), env.Home);
      }
      if (e.contains("args")) {
        for (auto& a : e["args"]) a = homed(a.get<std::string>(), env.Home);
      }
    }
    std::ofstream(ledger_path, std::ios::binary) << doc.dump(2);
  }
  Ledger ledger(ledger_path);
  std::set<std::string> rendered;
  for (const auto& it : r.items) {
    if (!it.Path.empty()) rendered.insert(slotKey(it.Path, it.Locator));
  }
  std::vector<Entry> removals;
  for (auto& e : ledger.ByPack(kSourceID)) {
    if (!rendered.contains(slotKey(e.Path, e.Locator))) removals.push_back(std::move(e));
  }
  auto res = buildPlan(r.items, removals, &ledger, nullptr, env.Lang, std::string("team-pack:") + kSourceID,
                       [] { return Time::FromUnix(1'767'225'600); });
  for (const auto& o : res.Outcomes) {
    const std::string kind = o.Item ? o.Item->Kind : o.Entry->Kind;
    const std::string name = o.Item ? qualified(o.Item->Namespace, o.Item->Name) : qualified(o.Entry->Namespace, o.Entry->Name);
    const std::string tool = o.Item ? o.Item->Tool : o.Entry->Tool;
    line("outcome " + o.Status + " " + kind + " " + name + " " + field(tool) + (o.Reason.empty() ? "" : ": " + o.Reason));
  }
  for (const auto& ch : res.Plan->Changes) line(Sprintf("change %s %s %04o", ch.Kind, ch.Path, ch.Mode));
  return ReplaceAll(out, env.Home, "~");
}

TEST(RenderCorpus, EveryCaseGivesItsWantedReport) {
  fs::path corpus = DECK_DELIVER_CORPUS_DIR;
  if (const char* env = std::getenv("DELIVER_CORPUS"); env && *env) corpus = env;
  ASSERT_TRUE(fs::is_directory(corpus)) << corpus;
  std::vector<fs::path> cases;
  for (const auto& e : fs::directory_iterator(corpus)) {
    if (e.is_directory()) cases.push_back(e.path());
  }
  std::sort(cases.begin(), cases.end());
  ASSERT_FALSE(cases.empty()) << "no case under " << corpus;
  for (const auto& dir : cases) {
    SCOPED_TRACE(dir.filename().string());
    ASSERT_TRUE(fs::exists(dir / "want.txt")) << dir << " has no want.txt";
    ASSERT_TRUE(fs::exists(dir / "case.json")) << dir << " has no case.json";
    const std::string want = readAll(dir / "want.txt");
    const std::string got = report(dir);
    EXPECT_EQ(got, want) << "case " << dir.filename().string() << "\n--- want\n" << want << "--- got\n" << got;
  }
}

// The corpus test run again by this very binary over a folder of our own in
// which one render case and one plan case have a wrong want.txt: the run
// fails and names those cases only, with both texts.
TEST(RenderCorpusOverride, AnotherFolderWithWrongWantsFails) {
  testutil::TempDir tmp("deliver-corpus");
  ASSERT_FALSE(tmp.path().empty());
  const fs::path source = DECK_DELIVER_CORPUS_DIR;
  const fs::path corpus = fs::path(tmp.path()) / "corpus";
  std::string render_case, plan_case;
  for (const auto& e : fs::directory_iterator(source)) {
    const bool is_plan = OJ::parse(readAll(e.path() / "case.json")).value("plan", false);
    std::string& pick = is_plan ? plan_case : render_case;
    if (pick.empty() || e.path().filename().string() < pick) pick = e.path().filename().string();
  }
  ASSERT_FALSE(render_case.empty());
  ASSERT_FALSE(plan_case.empty());
  for (const std::string& name : {render_case, plan_case}) {
    for (const char* copy : {"good", "wrong"}) {
      fs::create_directories(corpus / (copy + ("-" + name)));
      fs::copy(source / name, corpus / (copy + ("-" + name)), fs::copy_options::recursive);
    }
    std::ofstream(corpus / ("wrong-" + name) / "want.txt", std::ios::binary) << "add nothing\n";
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=RenderCorpus.EveryCaseGivesItsWantedReport";
  auto run = testutil::RunOffline(tmp.path(), {{"DELIVER_CORPUS", corpus.string()}}, self, {filter});
  EXPECT_FALSE(run.ok()) << run.out;
  for (const std::string& name : {render_case, plan_case}) {
    const std::string right = readAll(source / name / "want.txt");
    EXPECT_NE(run.out.find("case wrong-" + name + "\n--- want\nadd nothing\n--- got\n" + right), std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("case good-" + name), std::string::npos) << run.out;
  }
  for (const std::string& name : {render_case, plan_case}) fs::remove_all(corpus / ("wrong-" + name));
  auto again = testutil::RunOffline(tmp.path(), {{"DELIVER_CORPUS", corpus.string()}}, self, {filter});
  EXPECT_TRUE(again.ok()) << again.out;
}

}  // namespace
}  // namespace deck::teampack::deliver

// Golden packs: every folder of the corpus is one case with its pack tree
// under pack/, an optional roles file and the report it must give in
// want.txt. TEAMPACK_CORPUS names another corpus folder to run instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "base/testcli.h"
#include "base/testutil.h"
#include "teampack/names.h"
#include "teampack/pack.h"
#include "teampack/validate.h"

namespace deck::teampack {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string qualified(const std::string& ns, const std::string& name) { return ns.empty() ? name : ns + "/" + name; }

std::string report(const fs::path& dir) {
  FileMap files;
  const fs::path root = dir / "pack";
  if (fs::is_directory(root)) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      files.emplace(fs::relative(e.path(), root).generic_string(), std::make_shared<const std::string>(readAll(e.path())));
    }
  }
  std::string out;
  auto line = [&](const std::string& s) { out += s + "\n"; };
  auto parsed = Parse(files, 0, 0, 0);
  if (!parsed) {
    line("parse: " + parsed.error().message());
    return out;
  }
  const Pack& p = parsed->pack;
  for (const auto& w : parsed->warnings) line("warning: " + w);
  if (auto err = Validate(&p)) {
    for (const auto& l : Split(err->message(), "\n")) line("invalid: " + l);
  } else {
    line("valid");
  }
  for (const auto& r : Risks(&p)) line("risk: " + r.Level + " " + r.Kind + " " + qualified(r.Namespace, r.Name) + ": " + r.Message);
  line("hash: " + p.ContentHash);
  if (fs::exists(dir / "roles")) {
    std::vector<std::string> roles;
    for (const auto& l : Split(readAll(dir / "roles"), "\n")) {
      std::string id(TrimRight(l, "\r"));
      if (!id.empty()) roles.push_back(id);
    }
    Selection sel = Select(p, roles);
    for (const auto& s : sel.pack.Skills) line("select: skill " + qualified(s.Namespace, s.Name));
    for (const auto& r : sel.pack.Rules) line("select: rule " + qualified(r.Namespace, r.Name));
    for (const auto& a : sel.pack.Agents) line("select: agent " + qualified(a.Namespace, a.Name));
    for (const auto& h : sel.pack.Hooks) line("select: hook " + qualified(h.Namespace, h.ID));
    for (const auto& m : sel.pack.MCP) line("select: mcp " + qualified(m.Namespace, m.Name));
    for (const auto& c : sel.conflicts) line("conflict: " + c.Kind + " " + c.Name + ": " + Join(c.Namespaces, ", "));
    for (const auto& [key, ns] : sel.shadow) line("shadow: " + key + " -> " + ns);
  }
  return out;
}

TEST(PackCorpus, EveryCaseGivesItsWantedReport) {
  fs::path corpus = DECK_TEAMPACK_CORPUS_DIR;
  if (const char* env = std::getenv("TEAMPACK_CORPUS"); env && *env && fs::is_directory(env)) corpus = env;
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
    const std::string want = readAll(dir / "want.txt");
    const std::string got = report(dir);
    EXPECT_EQ(got, want) << "case " << dir.filename().string() << "\n--- want\n" << want << "--- got\n" << got;
  }
}

// The corpus test run again by this very binary over a folder of our own, in
// which one case's want.txt is wrong: the run fails, names that case only and
// shows both texts.
TEST(CorpusOverride, AnotherFolderWithOneWrongWantFails) {
  testutil::TempDir tmp("teampack-corpus");
  ASSERT_FALSE(tmp.path().empty());
  const fs::path source = fs::path(DECK_TEAMPACK_CORPUS_DIR) / "minimal-valid";
  const fs::path corpus = fs::path(tmp.path()) / "corpus";
  for (const char* name : {"good", "wrong"}) {
    fs::create_directories(corpus / name);
    fs::copy(source, corpus / name, fs::copy_options::recursive);
  }
  const std::string right = readAll(source / "want.txt");
  const std::string wrong = "valid\nhash: 0000\n";
  std::ofstream(corpus / "wrong" / "want.txt", std::ios::binary) << wrong;

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=PackCorpus.EveryCaseGivesItsWantedReport";
  auto run = testutil::RunOffline(tmp.path(), {{"TEAMPACK_CORPUS", corpus.string()}}, self, {filter});
  EXPECT_FALSE(run.ok()) << run.out;
  EXPECT_NE(run.out.find("case wrong\n--- want\n" + wrong + "--- got\n" + right), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("case good"), std::string::npos) << run.out;

  // With the wrong case gone the same folder passes.
  fs::remove_all(corpus / "wrong");
  auto again = testutil::RunOffline(tmp.path(), {{"TEAMPACK_CORPUS", corpus.string()}}, self, {filter});
  EXPECT_TRUE(again.ok()) << again.out;
}

}  // namespace
}  // namespace deck::teampack

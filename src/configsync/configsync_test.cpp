/*
 * Checks redaction on literal text, then runs Export, Preview and Apply on files seeded under a
 * temporary data and home folder. The round trips export a bundle, change or delete the files on
 * disk, import it and compare contents, modes and backups. Bundles that Export would not produce,
 * such as ones with climbing entry names or an odd manifest, are put together with makeZip. The
 * fixture passes its own folders and an environment lookup that finds nothing, so variables of the
 * process can't move the tool paths. OnWritten is a global, so the test that sets it clears it
 * again.
 */
#include "configsync/configsync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/testutil.h"
#include "configsync/redact.h"

#include <archive.h>
#include <archive_entry.h>

namespace deck::configsync {
namespace {

using Json = nlohmann::json;
using Ids = std::vector<std::string>;

void put(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}
// An unreadable file turns into "<missing>", so a comparison fails and shows that text instead of
// the helper breaking off the test.
std::string get(const std::string& path) { return ReadFile(path).value_or("<missing>"); }
// The struct starts zeroed, so a missing file reports mode 0, which can't pass for the expected
// 0600.
uint32_t mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Drops the file type bits: a regular file's 0100600 becomes 0600.
  return st.st_mode & 0777;
}

// The entry names of a ZIP, in archive order.
Ids zipNames(const std::string& bytes) {
  Ids out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) == ARCHIVE_OK) {
    // The entry belongs to the reader and is reused by the next header read, so its name is copied
    // into the list at once.
    archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) out.push_back(archive_entry_pathname(e));
  }
  archive_read_free(a);
  return out;
}

// Write callback of libarchive: client is the string given to archive_write_open, and returning n
// reports the whole block as taken.
la_ssize_t appendTo(archive*, void* client, const void* buf, size_t n) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// Packs the given names and contents unchecked and in the order given. The order matters to
// callers: the import hook is expected to fire in archive order.
std::string makeZip(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open(a, &out, nullptr, appendTo, nullptr);
  for (const auto& [name, data] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0600);
    // The size has to be set before the header is written, because the writer works from it when
    // the data follows.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // Closing sends the ZIP's central directory through appendTo, so out is a complete archive only
  // after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The near misses matter as much as the hits: "maxTokens" and "tokens" are ordinary settings, and
// marking them would lose a number on export. "http_headers" counts as sensitive while "_headers"
// does not.
TEST(Redact, SensitiveKeys) {
  for (const char* k : {"apiKey", "ANTHROPIC_AUTH_TOKEN", "OPENAI_API_KEY", "Authorization", "token", "secret",
                        "x-api-key", "my_secret", "http_headers"}) {
    EXPECT_TRUE(shouldRedactKey(k)) << k;
  }
  for (const char* k : {"maxTokens", "_headers", "model", "tokens", "apikeys"}) EXPECT_FALSE(shouldRedactKey(k)) << k;
}

// Empty strings and null under a sensitive key stay as they are, since they hide nothing. Below
// http_headers the header's own name doesn't matter: non-empty strings are marked even inside an
// array, so ["h-2", ""] becomes [marker, ""].
TEST(Redact, JSONValuesUnderSensitiveKeysAndHeaderMaps) {
  const std::string in = R"({"env":{"ANTHROPIC_AUTH_TOKEN":"sk-1","FOO":"bar"},"apiKey":"","password":null,
    "maxTokens":8192,"http_headers":{"X-Goog-Api-Key":"g-1","nested":["h-2",""]},"list":[{"token":"t"}],"ratio":1.5})";
  auto out = redactJSON(in);
  ASSERT_TRUE(out);
  const Json j = Json::parse(*out);
  EXPECT_EQ(j["env"]["ANTHROPIC_AUTH_TOKEN"], kRedactedMarker);
  EXPECT_EQ(j["env"]["FOO"], "bar");
  EXPECT_EQ(j["apiKey"], "");
  EXPECT_TRUE(j["password"].is_null());
  // Had 8192 been replaced or quoted, the first search would give npos while the second still gave
  // the key's offset.
  EXPECT_EQ(out->find("\"maxTokens\": 8192"), out->find("\"maxTokens\""));
  EXPECT_EQ(j["http_headers"]["X-Goog-Api-Key"], kRedactedMarker);
  EXPECT_EQ(j["http_headers"]["nested"], Json::array({kRedactedMarker, ""}));
  EXPECT_EQ(j["list"][0]["token"], kRedactedMarker);
  EXPECT_EQ(j["ratio"], 1.5);
  // Text that isn't strict JSON gives no result instead of passing through; Export then leaves
  // such a file out of a bundle without keys.
  EXPECT_FALSE(redactJSON("// comment\n{}"));
}

TEST(Redact, TOMLAndDotenvLines) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A marked line is rebuilt, not patched: the quoted key comes back bare, the trailing comment
  // goes, the number 42 becomes a quoted marker, and the dotenv form gains spaces and quotes.
  // Indentation stays. An inline table is handled key by key, a commented-out line is left alone,
  // and a string over three lines shrinks to one line without swallowing the model line after it.
  const Case cases[] = {
      {R"(api_key = "sk-1")", R"(api_key = "__REDACTED__")"},
      {"  \"api_key\" = 'sk-1' # mine", R"(  api_key = "__REDACTED__")"},
      {R"(env = { OPENAI_API_KEY = "sk-2", FOO = "x" })", R"(env = { OPENAI_API_KEY = "__REDACTED__", FOO = "x" })"},
      {R"(# api_key = "sk-3")", R"(# api_key = "sk-3")"},
      {"auth_token = 42", R"(auth_token = "__REDACTED__")"},
      {"OPENAI_API_KEY=sk-4", R"(OPENAI_API_KEY = "__REDACTED__")"},
      {R"(model = "gpt")", R"(model = "gpt")"},
      {R"(env = { api_key = "" })", R"(env = { api_key = "" })"},
      {"secret = \"\"\"\nline1\nline2\"\"\"\nmodel = \"m\"", "secret = \"__REDACTED__\"\nmodel = \"m\""},
  };
  for (const Case& c : cases) EXPECT_EQ(redactTOMLLines(c.in), c.want) << c.in;
}

// A snapshot is JSON whose "content" string holds a whole tool file. The first content is TOML and
// goes through line redaction; the second is JSON and has no "meta" beside it, so the form must be
// told from the text itself. Sensitive keys of the wrapper, such as meta.token, are marked as
// well.
TEST(Redact, SnapshotContentByItsOwnForm) {
  const Json snap = {{"meta", {{"tool", "codex"}, {"token", "t"}}}, {"content", "api_key = \"sk\"\nmodel = \"m\""}};
  const Json out = Json::parse(redactSnapshot(snap.dump()));
  EXPECT_EQ(out["content"], "api_key = \"__REDACTED__\"\nmodel = \"m\"");
  EXPECT_EQ(out["meta"]["token"], kRedactedMarker);
  const Json js = {{"content", R"({"apiKey":"k"})"}};
  // Parsed twice, because the content is a string that itself contains JSON text.
  EXPECT_EQ(Json::parse(Json::parse(redactSnapshot(js.dump()))["content"].get<std::string>())["apiKey"], kRedactedMarker);
}

// One temporary folder plays the machine. A test turns it into another machine by rewriting or
// deleting home() and data() between export and import.
class BundleTest : public ::testing::Test {
 protected:
  std::string data() const { return dir_.path() + "/data"; }
  std::string home() const { return dir_.path() + "/home"; }
  Dirs dirs() const {
    // The lookup must be a real function that finds nothing; with an empty one, Dirs::env would
    // fall back to the process environment.
    return Dirs{data(), home(), [](std::string_view) -> std::optional<std::string> { return std::nullopt; }};
  }
  std::string claude() const { return home() + "/.claude/settings.json"; }
  std::string codex() const { return home() + "/.codex/config.toml"; }

  // Gives five of the six components a file and leaves custom-providers without one, so its
  // absence can be checked. The prompt contains both a line shaped like a secret and the marker
  // text, which would show up any redaction or merge applied to prompts. The ".bak" file is a
  // leftover copy that must not travel.
  void seed() {
    put(data() + "/app-settings.json", R"({"theme":"dark","reseller":{"adminToken":"adm"}})");
    put(claude(), R"({"env":{"ANTHROPIC_AUTH_TOKEN":"sk-real"},"maxTokens":8192,"http_headers":{"X-Goog-Api-Key":"g"}})");
    put(codex(), "model = \"o3\"\napi_key = \"sk-codex\"\n");
    put(data() + "/prompts/review.md", "token = keep me\nsay __REDACTED__ = here\n");
    put(data() + "/mcp-presets/a.json", R"({"secret":"s"})");
    put(data() + "/mcp-presets/settings.json.bak", "{}");
    put(data() + "/snapshots/claude/1.json", R"({"meta":{},"content":"{\"apiKey\":\"k\"}"})");
  }
  // Uses EXPECT because gtest's ASSERT macros return without a value and so can't stand in a
  // function that returns a string.
  std::string exportBundle(bool keys) {
    std::string out;
    auto m = Export(dirs(), keys, "1.2.3", &out);
    EXPECT_TRUE(m) << m.error().message();
    return out;
  }

  testutil::TempDir dir_{"configsync"};
};

TEST_F(BundleTest, ExportWithoutKeysRedactsAndImportKeepsThisMachinesValues) {
  seed();
  const std::string bundle = exportBundle(false);
  auto p = Preview(bundle, dirs());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_FALSE(p->manifest.includesKeys);
  EXPECT_EQ(p->manifest.components,
            (Ids{"app-settings", "tool-configs", "mcp-presets", "prompts", "snapshots"}));
  // Preview has a row for each of the six components although the manifest lists five. Rows follow
  // componentKeys(), so index 1 is custom-providers, 2 is tool-configs and 4 is prompts.
  ASSERT_EQ(p->components.size(), 6u);
  EXPECT_EQ(p->components[1].action, "skip");
  EXPECT_EQ(p->components[2].action, "overwrite");
  EXPECT_TRUE(p->components[2].redacted);
  EXPECT_FALSE(p->components[3 + 1].redacted);  // prompts are copied as they are

  // Another machine: its own token, a changed model.
  put(claude(), R"({"env":{"ANTHROPIC_AUTH_TOKEN":"sk-mine"},"maxTokens":100})");
  std::filesystem::remove(codex());
  // A fixed time makes the backup name predictable through StampLocal(at).
  const Time at = *ParseRFC3339("2026-12-15T10:00:00Z");
  // The selection differs from the bundle on purpose: custom-providers is selected but not in the
  // bundle, and app-settings is in the bundle but not selected. Neither may appear in the result.
  auto written = Apply(bundle, dirs(), {{"tool-configs", true}, {"prompts", true}, {"custom-providers", true}}, at);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, (Ids{"tool-configs", "prompts"}));
  const Json c = Json::parse(get(claude()));
  // Three outcomes of the merge: the marked token takes the local "sk-mine", the plain 8192
  // replaces the local 100, and the marked header has no local value, so its key is dropped rather
  // than written as a marker.
  EXPECT_EQ(c["env"]["ANTHROPIC_AUTH_TOKEN"], "sk-mine");
  EXPECT_EQ(c["maxTokens"], 8192);
  EXPECT_FALSE(c["http_headers"].contains("X-Goog-Api-Key"));
  // No current copy: written without the marked line.
  EXPECT_EQ(get(codex()), "model = \"o3\"\n");
  EXPECT_EQ(mode(codex()), 0600u);
  const std::string backup = claude() + ".before-import-" + StampLocal(at);
  EXPECT_EQ(get(backup), R"({"env":{"ANTHROPIC_AUTH_TOKEN":"sk-mine"},"maxTokens":100})");
  EXPECT_EQ(mode(backup), 0600u);
  // The codex file was deleted before the import, so there was nothing to back up.
  EXPECT_FALSE(Exists(codex() + ".before-import-" + StampLocal(at)));
  // Prompts are not merged, so marker text that was part of the prompt survives the round trip.
  EXPECT_EQ(get(data() + "/prompts/review.md"), "token = keep me\nsay __REDACTED__ = here\n");
  EXPECT_EQ(get(data() + "/app-settings.json"), R"({"theme":"dark","reseller":{"adminToken":"adm"}})");
}

TEST_F(BundleTest, ExportWithKeysIsByteForByteAndManifestComesLast) {
  seed();
  const std::string path = dir_.path() + "/out/Bundle";
  std::filesystem::create_directories(dir_.path() + "/out");
  auto m = ExportToFile(dirs(), true, "1.2.3", path);
  ASSERT_TRUE(m) << m.error().message();
  // The path was given as "Bundle", so the ending was appended.
  EXPECT_EQ(mode(path + ".zip"), 0600u);
  const std::string bundle = get(path + ".zip");
  // Imported into an empty machine, every file is the original.
  const std::string before_claude = get(claude());
  const std::string before_codex = get(codex());
  // With the local files gone, the bytes compared below can only have come from the bundle.
  std::filesystem::remove_all(home());
  std::filesystem::remove_all(data());
  Selection all;
  for (const std::string& k : componentKeys()) all[k] = true;
  auto written = Apply(bundle, dirs(), all);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(get(claude()), before_claude);
  EXPECT_EQ(get(codex()), before_codex);
  EXPECT_EQ(get(data() + "/snapshots/claude/1.json"), R"({"meta":{},"content":"{\"apiKey\":\"k\"}"})");
  // The leftover was deleted with the data folder and doesn't come back, which shows that the
  // export skipped it.
  EXPECT_FALSE(Exists(data() + "/mcp-presets/settings.json.bak"));

  // Components come in componentKeys() order, and the manifest closes the archive because its
  // component list is known only once the files have been added.
  EXPECT_EQ(zipNames(bundle), (Ids{"app-settings.json", "tool-configs/claude-settings.json",
                                   "tool-configs/codex-config.toml", "mcp-presets/a.json", "prompts/review.md",
                                   "snapshots/claude/1.json", "manifest.json"}));
  // The ending is compared without regard to case, so "b.ZIP" must not become "b.ZIP.zip".
  ASSERT_TRUE(ExportToFile(dirs(), true, "1", dir_.path() + "/out/b.ZIP"));
  EXPECT_TRUE(Exists(dir_.path() + "/out/b.ZIP"));
  EXPECT_FALSE(Exists(dir_.path() + "/out/b.ZIP.zip"));
  std::filesystem::remove_all(home());
  std::filesystem::remove_all(data());
  std::string empty;
  // An export that finds no files still succeeds and gives a bundle holding just the manifest.
  auto none = Export(dirs(), false, "1", &empty);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->components, Ids{});
  EXPECT_EQ(zipNames(empty), Ids{"manifest.json"});
}

// Backslashes count as separators, so "prompts\sub\a.md" lands in prompts/sub. Names with "..", a
// leading slash or a doubled slash are ignored, as are leftover copies. Tool files must match a
// known bundle name exactly, including case.
TEST_F(BundleTest, EntryNamesMapOnlyInsideTheirFolders) {
  struct Case {
    const char* name;
    const char* component;  // "" : ignored
    std::string path;
  };
  const Case cases[] = {
      {"prompts/a.md", "prompts", data() + "/prompts/a.md"},
      {"prompts\\sub\\a.md", "prompts", data() + "/prompts/sub/a.md"},
      {"prompts/../app-settings.json", "", ""},
      {"/etc/x", "", ""},
      {"prompts//etc/x", "", ""},
      {"snapshots/claude/x.json.tmp", "", ""},
      {"tool-configs/other.json", "", ""},
      {"tool-configs/Claude-Settings.json", "", ""},
      {"tool-configs/claude-settings.json", "tool-configs", claude()},
      {"app-settings.json", "app-settings", data() + "/app-settings.json"},
  };
  for (const Case& c : cases) {
    auto t = zipPathTarget(c.name, dirs());
    // No target may come back here, and the continue keeps the checks below from dereferencing an
    // empty optional.
    if (std::string(c.component).empty()) {
      EXPECT_FALSE(t) << c.name << " -> " << (t ? t->path : "");
      continue;
    }
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(t->component, c.component) << c.name;
    EXPECT_EQ(t->path, c.path) << c.name;
  }
}

TEST_F(BundleTest, BundlesThatAreNotOursAreRefused) {
  struct Case {
    const char* name;
    std::string bundle;
    const char* want;
  };
  const Case cases[] = {
      {"text", "just text", "open bundle (not a valid zip?)"},
      {"no manifest", makeZip({{"app-settings.json", "{}"}}), "bundle has no manifest.json"},
      {"schema 2", makeZip({{"manifest.json", R"({"schemaVersion":2,"components":[]})"}}),
       "unsupported bundle schema v2 (this build understands v1)"},
      {"bad manifest", makeZip({{"manifest.json", "{"}}), "parse manifest: "},
  };
  for (const Case& c : cases) {
    auto p = Preview(c.bundle, dirs());
    ASSERT_FALSE(p) << c.name;
    // Compares the start of the message only, since "parse manifest: " is followed by the parser's
    // own text.
    EXPECT_EQ(p.error().message().rfind(c.want, 0), 0u) << c.name << ": " << p.error().message();
    EXPECT_FALSE(Apply(c.bundle, dirs(), {{"app-settings", true}})) << c.name;
  }
  // The bundle without a manifest does carry app-settings.json, so this shows that the refusal
  // came before anything was written.
  EXPECT_FALSE(Exists(data() + "/app-settings.json"));
}

// custom-providers.json is packed and selected, yet the manifest doesn't list it, so it must stay
// unwritten. The two "evil" entries check that names pointing outside their folder are passed over
// without failing the import.
TEST_F(BundleTest, OnlyListedAndSelectedComponentsAreWrittenAndTheHookHearsOfThem) {
  const std::string bundle = makeZip({{"prompts/a.md", "p"},
                                      {"app-settings.json", "{}"},
                                      {"prompts/../app-settings.json", "evil"},
                                      {"/etc/x", "evil"},
                                      {"custom-providers.json", "[]"},
                                      {"manifest.json", R"({"schemaVersion":1,"components":["app-settings","prompts"]})"}});
  Ids heard;
  OnWritten = [&](const std::string& p) { heard.push_back(p); };
  auto written = Apply(bundle, dirs(), {{"prompts", true}, {"app-settings", true}, {"custom-providers", true}});
  // The hook holds a reference to the local list, so it must be gone before the test returns.
  OnWritten = nullptr;
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, (Ids{"app-settings", "prompts"}));
  // The hook hears of files in archive order, prompts first, while the result above lists
  // components in component order.
  EXPECT_EQ(heard, (Ids{data() + "/prompts/a.md", data() + "/app-settings.json"}));
  EXPECT_EQ(get(data() + "/app-settings.json"), "{}");
  EXPECT_FALSE(Exists(data() + "/custom-providers.json"));
  EXPECT_EQ(mode(data() + "/prompts/a.md"), 0600u);
}

// The imports are stamped :00 to :06 and each saves the current file, even though the bundle
// carries the same bytes. Of the seven backups the newest five, :02 to :06, remain, so :01 must be
// gone and :06 present.
TEST_F(BundleTest, ASeventhImportKeepsFiveBackups) {
  put(claude(), R"({"model":"a"})");
  const std::string bundle = exportBundle(true);
  for (int i = 0; i < 7; ++i) {
    const Time at = *ParseRFC3339("2026-12-15T10:00:0" + std::to_string(i) + "Z");
    ASSERT_TRUE(Apply(bundle, dirs(), {{"tool-configs", true}}, at));
  }
  int backups = 0;
  for (const auto& e : std::filesystem::directory_iterator(home() + "/.claude")) {
    if (e.path().filename().string().find(".before-import-") != std::string::npos) ++backups;
  }
  EXPECT_EQ(backups, 5);
  EXPECT_FALSE(Exists(claude() + ".before-import-" + StampLocal(*ParseRFC3339("2026-12-15T10:00:01Z"))));
  EXPECT_TRUE(Exists(claude() + ".before-import-" + StampLocal(*ParseRFC3339("2026-12-15T10:00:06Z"))));
}

}  // namespace
}  // namespace deck::configsync

namespace deck::configsync {
namespace {

TEST_F(BundleTest, KeysSealedElsewhereLeaveThisMachinesValueAndAreFlagged) {
  // The sealing key lives under these folders; keep it out of the real home.
  EnvLookupRestore env = SetEnvLookupForTest(EnvFromMap({{"HOME", home()},
                                                         {"APPDATA", dir_.path() + "/roam"},
                                                         {"XDG_CONFIG_HOME", dir_.path() + "/config"},
                                                         {"XDG_DATA_HOME", dir_.path() + "/share"}}));
  // The key is in sealed form but can't be opened with this machine's sealing key, while the model
  // is plain text.
  const std::string bundle = makeZip(
      {{"tool-configs/claude-settings.json", R"({"apiKey":"sbx1:bm90LWEtc2VhbGVkLXZhbHVl","model":"m2"})"},
       {"manifest.json", R"({"schemaVersion":1,"includesKeys":true,"components":["tool-configs"]})"}});
  put(claude(), R"({"apiKey":"sk-mine","model":"m1"})");
  auto p = Preview(bundle, dirs());
  ASSERT_TRUE(p) << p.error().message();
  // Sealed keys and markers are reported by separate flags: this bundle claims to include keys and
  // holds no marker, so redacted stays false.
  EXPECT_TRUE(p->components[2].foreignKeys);
  EXPECT_FALSE(p->components[2].redacted);
  ASSERT_TRUE(Apply(bundle, dirs(), {{"tool-configs", true}}));
  const Json c = Json::parse(get(claude()));
  // The sealed key gives way to the local value, and the rest of the file is still imported.
  EXPECT_EQ(c["apiKey"], "sk-mine");
  EXPECT_EQ(c["model"], "m2");
}

}  // namespace
}  // namespace deck::configsync

#include "skillsmgr/export.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <map>

#include "base/json.h"
#include "skillsmgr/internal.h"
#include "skillsmgr/test_util.h"

namespace deck::skillsmgr {
namespace {

using skilltest::readAll;
using skilltest::writeFile;
namespace fs = std::filesystem;

uint32_t le(const std::string& s, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

struct ZipEntry {
  std::string content;
  uint32_t dos_time = 0, dos_date = 0, local_time = 0, local_date = 0, extra = 0, local_extra = 0, method = 0,
           flags = 0, external = 0;
};

// Entries in central-directory order, read back with zlib.
std::vector<std::pair<std::string, ZipEntry>> readZip(const std::string& path) {
  const std::string z = readAll(path);
  std::vector<std::pair<std::string, ZipEntry>> out;
  if (z.size() < 22) return out;
  const size_t eocd = z.size() - 22;
  EXPECT_EQ(le(z, eocd, 4), 0x06054b50u);
  const uint32_t count = le(z, eocd + 10, 2);
  size_t at = le(z, eocd + 16, 4);
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(le(z, at, 4), 0x02014b50u);
    ZipEntry e;
    e.flags = le(z, at + 8, 2);
    e.method = le(z, at + 10, 2);
    e.dos_time = le(z, at + 12, 2);
    e.dos_date = le(z, at + 14, 2);
    const uint32_t csize = le(z, at + 20, 4);
    const uint32_t usize = le(z, at + 24, 4);
    const uint32_t nlen = le(z, at + 28, 2);
    e.extra = le(z, at + 30, 2);
    const uint32_t clen = le(z, at + 32, 2);
    e.external = le(z, at + 38, 4);
    const uint32_t off = le(z, at + 42, 4);
    const std::string name = z.substr(at + 46, nlen);
    e.local_time = le(z, off + 10, 2);
    e.local_date = le(z, off + 12, 2);
    e.local_extra = le(z, off + 28, 2);
    const size_t data = off + 30 + le(z, off + 26, 2) + e.local_extra;
    e.content.resize(usize);
    z_stream zs{};
    inflateInit2(&zs, -MAX_WBITS);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data() + data));
    zs.avail_in = csize;
    zs.next_out = reinterpret_cast<Bytef*>(e.content.data());
    zs.avail_out = usize;
    inflate(&zs, Z_FINISH);
    inflateEnd(&zs);
    out.emplace_back(name, std::move(e));
    at += 46 + nlen + e.extra + clen;
  }
  return out;
}

class ExportTest : public skilltest::HomeTest {};

TEST_F(ExportTest, LayoutManifestAndNoTimes) {
  const std::string demo = skill(".claude/skills/demo", "demo", "d");
  writeFile(JoinPath(demo, "scripts/run.sh"), "echo run\n");
  fs::create_directories(JoinPath(demo, "empty"));
  writeFile(at(".ssh/id_rsa"), "secret");
  ASSERT_EQ(::symlink(at(".ssh/id_rsa").c_str(), JoinPath(demo, "key").c_str()), 0);
  const std::string proj_demo = skill("proj/.claude/skills/demo", "demo", "project copy");
  writeFile(at(".gemini/commands/ship.toml"), "prompt = 'ship'");
  fs::create_directories(at(".cursor/skills/bare"));
  const std::string out = JoinPath(tmp_.path(), "out");

  const std::vector<ExportRequest> items = {
      {demo, "skill", "claude", "user", "demo"},
      {proj_demo, "skill", "claude", "project", "demo"},
      {at(".gemini/commands/ship.toml"), "command", "gemini", "user", "ship"},
      {at(".cursor/skills/bare"), "skill", "cursor", "user", "   "},
      {demo, "skill", "../x", "user", "a/b\\..c"},
  };
  auto zip = Export(items, out, data_);
  ASSERT_TRUE(zip) << zip.error().message();
  EXPECT_EQ(ParentDir(*zip), out);
  const std::string base = zip->substr(out.size() + 1);
  EXPECT_TRUE(base.starts_with("deck-skills-") && base.ends_with(".zip") && base.size() == 31) << base;

  std::map<std::string, std::string> files;
  for (const auto& [name, e] : readZip(*zip)) {
    files[name] = e.content;
    EXPECT_EQ(e.method, 8u) << name;
    EXPECT_EQ(e.dos_time + e.dos_date + e.local_time + e.local_date, 0u) << name;
    EXPECT_EQ(e.extra + e.local_extra + e.external, 0u) << name;
  }
  std::vector<std::string> names;
  for (const auto& [n, _] : files) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"command/gemini/ship/ship.toml", "manifest.json",
                                             "skill/__x/a_b__c/SKILL.md", "skill/__x/a_b__c/scripts/run.sh",
                                             "skill/claude/demo-1/SKILL.md", "skill/claude/demo/SKILL.md",
                                             "skill/claude/demo/scripts/run.sh"}));
  EXPECT_EQ(files["skill/claude/demo/scripts/run.sh"], "echo run\n");
  EXPECT_EQ(files["skill/claude/demo-1/SKILL.md"], readAll(JoinPath(proj_demo, "SKILL.md")));

  auto manifest = json::Unmarshal(files["manifest.json"]);
  ASSERT_TRUE(manifest);
  EXPECT_TRUE(ParseRFC3339((*manifest)["exportedAt"].get<std::string>()));
  (*manifest).erase("exportedAt");
  EXPECT_EQ(manifest->dump(),
            R"({"items":[{"zipPath":"skill/claude/demo","kind":"skill","toolId":"claude","scope":"user","name":"demo"},)"
            R"({"zipPath":"skill/claude/demo-1","kind":"skill","toolId":"claude","scope":"project","name":"demo"},)"
            R"({"zipPath":"command/gemini/ship","kind":"command","toolId":"gemini","scope":"user","name":"ship"},)"
            R"({"zipPath":"skill/cursor/item","kind":"skill","toolId":"cursor","scope":"user","name":"   "},)"
            R"({"zipPath":"skill/__x/a_b__c","kind":"skill","toolId":"../x","scope":"user","name":"a/b\\..c"}]})");

  // A second export in the same second keeps the first.
  auto second = Export({items[2]}, out, data_);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *zip);
  EXPECT_TRUE(fs::exists(*zip));
}

TEST_F(ExportTest, RefusalsLeaveNoZip) {
  const std::string out = JoinPath(tmp_.path(), "out");
  const std::string demo = skill(".claude/skills/demo", "demo", "d");
  EXPECT_EQ(Export({}, out, data_).error().message(), "invalid: 没有选中任何条目");
  EXPECT_EQ(Export({{demo, "../../etc", "claude", "user", "demo"}}, out, data_).error().message(),
            "invalid: 不支持的条目类型: ../../etc");
  auto missing = Export({{demo, "skill", "claude", "user", "demo"}, {at("gone"), "agent", "claude", "user", "g"}},
                        out, data_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("not-found: 找不到: " + at("gone"))) << missing.error().message();
  EXPECT_TRUE(fs::is_empty(out));
}

TEST_F(ExportTest, DefaultFolders) {
  const std::string demo = skill(".claude/skills/demo", "demo", "d");
  auto to_data = Export({{demo, "skill", "claude", "user", "demo"}}, " ", data_);
  ASSERT_TRUE(to_data);
  EXPECT_EQ(ParentDir(*to_data), JoinPath(data_, "exports"));
  fs::create_directories(at("Downloads"));
  auto to_downloads = Export({{demo, "skill", "claude", "user", "demo"}}, "", data_);
  ASSERT_TRUE(to_downloads);
  EXPECT_EQ(ParentDir(*to_downloads), at("Downloads"));
}

TEST(ExportSegments, Sanitize) {
  EXPECT_EQ(sanitizeZipSegment("  "), "item");
  EXPECT_EQ(sanitizeZipSegment(" a/b "), "a_b");
  EXPECT_EQ(sanitizeZipSegment("..."), "_.");
  EXPECT_EQ(sanitizeZipSegment("a\\..\\b"), "a___b");
}

}  // namespace
}  // namespace deck::skillsmgr

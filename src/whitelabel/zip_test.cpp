#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include <zlib.h>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/testutil.h"
#include "whitelabel/zip.h"

namespace deck::whitelabel {
namespace {

uint32_t Rd32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}
uint16_t Rd16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

struct ZipEntry {
  uint16_t method = 0, time = 0, date = 0, local_time = 0, local_date = 0;
  std::string data;  // inflated
  uint32_t crc = 0;
};

// Reads the archive through its central directory and inflates each entry.
std::map<std::string, ZipEntry> ReadZip(const std::string& z) {
  std::map<std::string, ZipEntry> out;
  const size_t eocd = z.rfind(std::string("PK\x05\x06", 4));
  EXPECT_NE(eocd, std::string::npos);
  if (eocd == std::string::npos) return out;
  const uint16_t count = Rd16(z, eocd + 10);
  size_t at = Rd32(z, eocd + 16);
  for (uint16_t i = 0; i < count; ++i) {
    EXPECT_EQ(Rd32(z, at), 0x02014b50u);
    ZipEntry e;
    e.method = Rd16(z, at + 10);
    e.time = Rd16(z, at + 12);
    e.date = Rd16(z, at + 14);
    e.crc = Rd32(z, at + 16);
    const uint32_t csize = Rd32(z, at + 20);
    const uint32_t usize = Rd32(z, at + 24);
    const uint16_t nlen = Rd16(z, at + 28), xlen = Rd16(z, at + 30), clen = Rd16(z, at + 32);
    const uint32_t local = Rd32(z, at + 42);
    std::string name = z.substr(at + 46, nlen);
    at += 46 + nlen + xlen + clen;
    EXPECT_EQ(Rd32(z, local), 0x04034b50u);
    e.local_time = Rd16(z, local + 10);
    e.local_date = Rd16(z, local + 12);
    const size_t data_at = local + 30 + Rd16(z, local + 26) + Rd16(z, local + 28);
    e.data.resize(usize);
    z_stream zs{};
    inflateInit2(&zs, -MAX_WBITS);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data() + data_at));
    zs.avail_in = csize;
    zs.next_out = reinterpret_cast<Bytef*>(e.data.data());
    zs.avail_out = usize;
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END) << name;
    inflateEnd(&zs);
    out[name] = e;
  }
  return out;
}

void ExpectNoTemporary(const std::string& dir) {
  auto list = ListDir(dir);
  ASSERT_TRUE(list);
  for (const auto& ent : *list) EXPECT_FALSE(ent.name.ends_with(".tmp")) << ent.name;
}

class ZipTest : public ::testing::Test {
 protected:
  void Put(const std::string& rel, std::string_view data) {
    ASSERT_TRUE(atomicfile::WriteFile(dir_.path() + "/pkg/" + rel, data, 0644));
  }
  std::string Pkg() const { return dir_.path() + "/pkg"; }
  std::string Zip() const { return dir_.path() + "/pkg.zip"; }
  testutil::TempDir dir_{"wl-zip"};
};

TEST_F(ZipTest, PacksFilesWithRelativeNamesZeroTimesAndNoLeftovers) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i % 97) + "\n";
  Put("acme-Deck", big);
  Put("whitelabel.json", "{}");
  Put("sub/deeper/libkavra-deck-core.so", "lib");
  Put("whitelabel.json.tmp", "leftover");
  Put("whitelabel.json.bak", "leftover");
  Put("sub/notes.txt.corrupt", "leftover");
  ASSERT_TRUE(MkdirAll(Pkg() + "/empty"));

  ASSERT_TRUE(writeZipAtomic(Zip(), Pkg()));
  const std::string z = *ReadFile(Zip());
  EXPECT_EQ(Stat(Zip())->mode & 0777, 0644u);
  auto entries = ReadZip(z);
  std::vector<std::string> names;
  for (const auto& [n, _] : entries) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"acme-Deck", "sub/deeper/libkavra-deck-core.so", "whitelabel.json"}));
  for (const auto& [n, e] : entries) {
    EXPECT_EQ(e.method, 8) << n;
    EXPECT_EQ(e.time | e.date | e.local_time | e.local_date, 0) << n;
    EXPECT_EQ(e.crc, crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
  }
  EXPECT_EQ(entries["acme-Deck"].data, big);
  EXPECT_LT(z.size(), big.size() / 4) << "deflated";
  EXPECT_EQ(entries["sub/deeper/libkavra-deck-core.so"].data, "lib");
  ExpectNoTemporary(dir_.path());

  // A second zip of the changed folder replaces the first.
  Put("whitelabel.json", "{\"v\":2}");
  ASSERT_TRUE(writeZipAtomic(Zip(), Pkg()));
  EXPECT_EQ(ReadZip(*ReadFile(Zip()))["whitelabel.json"].data, "{\"v\":2}");
}

TEST_F(ZipTest, AFailedWalkKeepsTheEarlierZipAndLeavesNoTemporary) {
  Put("a", "1");
  ASSERT_TRUE(writeZipAtomic(Zip(), Pkg()));
  const std::string before = *ReadFile(Zip());
  ZipWalkFn saved = zipWalkDir();
  zipWalkDir() = [](ZipWriter&, const std::string&) -> Result<void> { return Fail(Error("disk on fire")); };
  auto r = writeZipAtomic(Zip(), Pkg());
  zipWalkDir() = saved;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "walk: disk on fire");
  EXPECT_EQ(*ReadFile(Zip()), before);
  ExpectNoTemporary(dir_.path());
}

}  // namespace
}  // namespace deck::whitelabel

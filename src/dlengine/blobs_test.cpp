// The check of a file the user hands the engine, as a table over real files,
// and the bounded read that catches a file grown after the check.
#include "dlengine/blobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/testutil.h"
#include "dlengine/errors.h"
#include "dlengine/logs.h"

namespace deck::dlengine {
namespace {

void writeSized(const std::string& path, int64_t size) {
  std::ofstream f(path, std::ios::binary);
  f << std::string(static_cast<size_t>(size), 'd');
}

TEST(BlobsTest, ValidateBlobFileTable) {
  testutil::TempDir dir;
  const std::string d = dir.path();
  writeSized(d + "/a.torrent", 10);
  writeSized(d + "/UPPER.TORRENT", 10);
  writeSized(d + "/limit.torrent", kMaxBlobBytes);
  writeSized(d + "/over.torrent", kMaxBlobBytes + 1);
  writeSized(d + "/p.fxplug", 10);
  writeSized(d + "/p.zip", 10);
  writeSized(d + "/notes.txt", 10);
  ASSERT_EQ(::mkdir((d + "/folder.torrent").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((d + "/v1.2").c_str(), 0700), 0);
  writeSized(d + "/v1.2/README", 10);
  ASSERT_EQ(::symlink((d + "/a.torrent").c_str(), (d + "/link.torrent").c_str()), 0);

  struct Case {
    std::string kind, path, want;  // want: "" for accepted, else the error's text
  } cases[] = {
      {"torrents", d + "/a.torrent", ""},
      {"torrents", "  " + d + "/a.torrent\n", ""},
      {"torrents", d + "/UPPER.TORRENT", ""},
      {"torrents", d + "/limit.torrent", ""},
      {"plugins", d + "/p.fxplug", ""},
      {"plugins", d + "/p.zip", ""},
      {"icons", d + "/a.torrent", "dl-file: 不支持的上传类型: icons"},
      {"torrents", "   ", "dl-file: 没有选择文件"},
      {"torrents", d + "/notes.txt", "dl-file: 文件类型不对,需要 .torrent 文件"},
      {"plugins", d + "/a.torrent", "dl-file: 文件类型不对,需要 .fxplug / .zip 文件"},
      {"torrents", d + "/v1.2/README", "dl-file: 文件类型不对,需要 .torrent 文件"},
      {"torrents", d + "/over.torrent", "dl-file: 文件超过 4 MB 上限"},
      {"torrents", d + "/folder.torrent", "dl-file: 所选路径不是一个文件"},
      {"torrents", d + "/link.torrent", "dl-file: 所选路径不是一个文件"},
  };
  for (const auto& c : cases) {
    auto r = ValidateBlobFile(c.kind, c.path);
    EXPECT_EQ(r ? "" : r.error().message(), c.want) << c.kind << " " << c.path;
  }
  auto gone = ValidateBlobFile("torrents", d + "/gone.torrent");
  ASSERT_FALSE(gone);
  EXPECT_EQ(ErrorKind(gone.error()), kKindFile);
  EXPECT_NE(gone.error().message().find("无法读取所选文件,请确认它还在原位置"), std::string::npos);
}

TEST(BlobsTest, TheReadStopsPastTheLimit) {
  testutil::TempDir dir;
  const std::string ok = dir.path() + "/ok.torrent", grown = dir.path() + "/grown.torrent";
  writeSized(ok, kMaxBlobBytes);
  writeSized(grown, kMaxBlobBytes + 70'000);
  auto data = readBlobFile(" " + ok + " ");
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(static_cast<int64_t>(data->size()), kMaxBlobBytes);
  auto big = readBlobFile(grown);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "dl-file: 文件超过 4 MB 上限");
  auto missing = readBlobFile(dir.path() + "/missing.torrent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(ErrorKind(missing.error()), kKindFile);
}

TEST(BlobsTest, SanitizeErrMasksEverySecret) {
  const auto e = sanitizeErr(deck::Error("POST failed with key AbC123xyz: AbC123xyz refused"), {"", "AbC123xyz"});
  EXPECT_EQ(e.message(), "POST failed with key ***: *** refused");
}

}  // namespace
}  // namespace deck::dlengine

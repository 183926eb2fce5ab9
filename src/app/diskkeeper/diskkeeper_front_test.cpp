#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "app/diskkeeper/register.h"
#include "base/files.h"
#include "base/testutil.h"

namespace deck::app {
namespace {

TEST(DiskKeeperFront, ScanSendsProgressAndOpenFindsTheLocation) {
  testutil::TempDir tmp("dk-front");
  auto savedLocs = diskKeeperLocations();
  auto savedEmit = diskKeeperProgressEmitter();
  auto savedStart = diskkeeper::Keeper::startHook();
  std::vector<diskkeeper::Location> locs(2);
  locs[0].ID = "one";
  locs[0].Category = "caches";
  locs[0].Path = tmp.path() + "/one";
  locs[1].ID = "two";
  locs[1].Category = "logs";
  locs[1].Path = tmp.path() + "/two";
  ASSERT_TRUE(MkdirAll(locs[0].Path));
  diskKeeperLocations() = [&] { return locs; };
  std::vector<std::tuple<int, int, std::string>> events;
  diskKeeperProgressEmitter() = [&](int d, int t, const std::string& id) { events.emplace_back(d, t, id); };
  std::vector<std::string> opened;
  diskkeeper::Keeper::startHook() = [&](const std::string& prog, const std::vector<std::string>& args) -> Result<void> {
    opened.push_back(prog + " " + args.at(0));
    return {};
  };

  auto r = DiskKeeperScan(true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Checked, 2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<0>(events[1]), 2);
  EXPECT_EQ(std::get<1>(events[1]), 2);
  auto again = DiskKeeperScan(false);
  EXPECT_EQ(again->ScannedAt, r->ScannedAt);
  EXPECT_EQ(events.size(), 2u);

  ASSERT_TRUE(DiskKeeperOpen("one"));
  EXPECT_EQ(opened, std::vector<std::string>{"xdg-open " + tmp.path() + "/one"});
  EXPECT_EQ(DiskKeeperOpen("x").error().message(), "location-not-found: 没有这个位置:x");
  EXPECT_EQ(DiskKeeperOpen("two").error().message(), "location-not-found: 这个位置在磁盘上不存在了,重新扫描一下看看: " +
                                                         DiskKeeperOpen("two").error().Unwrap().at(0).message());

  diskKeeper().Invalidate();
  diskKeeperLocations() = savedLocs;
  diskKeeperProgressEmitter() = savedEmit;
  diskkeeper::Keeper::startHook() = savedStart;
}

}  // namespace
}  // namespace deck::app

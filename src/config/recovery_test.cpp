/*
 * Checks the wording, IDs and order of the recovery notices against a temporary directory and a
 * fixed time zone. Most tests use the event time 1772331600, which is 02:20:00 UTC and 10:20:00
 * local, so expected texts can be literal. Bad copies are simulated by creating files with stamped
 * names, and the warnings mostly come from the real UnreadableError text, which ties its wording
 * to the parser in recovery.cpp.
 */
#include "config/recovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/testutil.h"

namespace deck::config {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;

class RecoveryTest : public ::testing::Test {
 protected:
  // POSIX zone strings count hours west of Greenwich as positive, hence the minus sign for a zone
  // ahead of UTC. The zone must be fixed because ages are printed, and file stamps read, in local
  // time.
  RecoveryTest() : tz_("UTC-8") {}  // local time is UTC+8
  // The content is irrelevant, as latestBad looks only at names.
  void Touch(std::string_view name) { std::ofstream(JoinPath(dir_.path(), name)) << "x"; }
  std::string Path(std::string_view name) { return JoinPath(dir_.path(), name); }

  testutil::ScopedTZ tz_;
  testutil::TempDir dir_;
};

TEST_F(RecoveryTest, RestoredNoticeTexts) {
  // 2026-03-01 10:20:00 +08:00
  Time at = Time::FromUnix(1772331600);
  // The last-good copy is dated one hour before the event, which gives the 09:20 in the message.
  atomicfile::Note note{"relay-endpoints.json", Path("relay-endpoints.json"), "文件是空的", at - std::chrono::hours(1),
                        at};
  auto out = DescribeRecovered({note});
  ASSERT_THAT(out, SizeIs(1));
  const auto& n = out[0];
  EXPECT_EQ(n.Kind, "restored");
  EXPECT_EQ(n.File, "relay-endpoints.json");
  EXPECT_EQ(n.Backup, "relay-endpoints.json.bak");
  // Nothing has been created in the directory yet, so the message must promise a later copy
  // instead of naming one.
  EXPECT_EQ(n.Saved, "");
  EXPECT_EQ(n.At, "2026-03-01T02:20:00Z");
  EXPECT_EQ(n.ID, "restored:" + Path("relay-endpoints.json") + ":1772331600000000000");
  EXPECT_EQ(n.Message,
            "「relay-endpoints.json」损坏(文件是空的),已改用上一份好版本(保存于 2026-03-01 09:20)继续工作。"
            "原损坏文件暂留在原处,下次保存时会另存为「relay-endpoints.json.bad-<时间>」,不会被直接覆盖。");
  EXPECT_EQ(n.NextStep, "最近改动的渠道或工具线路可能没有保存:请到「渠道」页核对,缺的重新添加。");

  // A bad copy made right at the fallback is named; one older than 10 minutes is not.
  Touch("relay-endpoints.json.bad-20260301-101500");
  EXPECT_EQ(DescribeRecovered({note})[0].Saved, "relay-endpoints.json.bad-20260301-101500");
  EXPECT_THAT(DescribeRecovered({note})[0].Message,
              HasSubstr("原损坏文件已另存为「relay-endpoints.json.bad-20260301-101500」。"));
  // Removed first, because the 10:15 copy would otherwise still match and hide the result for the
  // older one.
  std::filesystem::remove(Path("relay-endpoints.json.bad-20260301-101500"));
  Touch("relay-endpoints.json.bad-20260301-100500");
  EXPECT_EQ(DescribeRecovered({note})[0].Saved, "");
  // The copy just rejected as 15 minutes too early is found here, since a zero time switches the
  // age check off.
  EXPECT_EQ(latestBad(Path("relay-endpoints.json"), Time()), "relay-endpoints.json.bad-20260301-100500");

  // Zero last-good time: no age text; blank reason: "原因不明".
  atomicfile::Note bare{"", Path("gateway.json"), " ", Time(), at};
  auto b = DescribeRecovered({bare})[0];
  EXPECT_EQ(b.File, "gateway.json");
  EXPECT_EQ(b.Reason, " ");
  EXPECT_THAT(b.Message, ::testing::StartsWith("「gateway.json」损坏(原因不明),已改用上一份好版本继续工作。"));
  EXPECT_EQ(b.NextStep, "最近一次改动可能没有保存:请打开对应设置核对内容,缺的重新填写。");
}

TEST_F(RecoveryTest, WarningsBecomeUnreadableNotices) {
  Time at = Time::FromUnix(1772331600);
  atomicfile::UnreadableError ue{Path("relay-endpoints.json"), Error("文件是空的")};
  // The text before the error's own message must not disturb finding the file name or the reason.
  auto n = DescribeWarning(dir_.path(), "relay store: " + ue.Error(), at);
  EXPECT_EQ(n.Kind, "unreadable");
  EXPECT_EQ(n.File, "relay-endpoints.json");
  EXPECT_EQ(n.Reason, "文件是空的");
  EXPECT_EQ(n.Backup, "");
  EXPECT_THAT(n.NextStep, ::testing::StartsWith("自建渠道与工具线路设置已按空处理"));
  EXPECT_EQ(n.Message,
            "「relay-endpoints.json」损坏(文件是空的)且没有可用的备份,Deck 只能按空状态启动。"
            "原损坏文件原样保留,下次保存时会另存为「relay-endpoints.json.bad-<时间>」,不会被直接覆盖。");

  // Parentheses inside the description are kept; full-width ones balance too.
  atomicfile::UnreadableError cut{Path("app-registry.json"), Error("内容无法解析(可能被截断)")};
  EXPECT_EQ(DescribeWarning(dir_.path(), cut.Error(), at).Reason, "内容无法解析(可能被截断)");
  // The reason ends at the parenthesis that balances the first one, so the inner pair is kept and
  // the trailing character is dropped.
  EXPECT_EQ(DescribeWarning(dir_.path(), "x 无法读取（坏了（真的））尾", at).Reason, "坏了（真的）");

  // A warning that names no known file.
  auto other = DescribeWarning(dir_.path(), "  custom providers: bad things  ", at);
  EXPECT_EQ(other.File, "状态文件");
  EXPECT_EQ(other.Saved, "");
  EXPECT_EQ(other.Reason, "custom providers: bad things");
  // The ID keeps the spaces around the warning, while Reason above is trimmed.
  EXPECT_EQ(other.ID, "unreadable:  custom providers: bad things  :1772331600000000000");
  EXPECT_EQ(other.NextStep, "请从导出的配置或快照还原,或重新填写相关设置;不要手动删除该文件。");

  auto reg = DescribeUnreadable(Path("app-registry.json"), "boom", Time());
  EXPECT_EQ(reg.At, "");
  EXPECT_THAT(reg.NextStep, ::testing::StartsWith("各工具的接入令牌已作废"));
}

TEST_F(RecoveryTest, SortPutsUnreadableFirstAndKeeps32) {
  std::vector<atomicfile::Note> notes;
  // The events are one second apart, from 02:20:00 to 02:20:39, so the cap of 32 has to drop the
  // eight oldest.
  for (int i = 0; i < 40; ++i) {
    notes.push_back({"f.json", Path("f.json"), "bad", Time(), Time::FromUnix(1772331600 + i)});
  }
  auto restored = DescribeRecovered(notes);
  ASSERT_THAT(restored, SizeIs(32));
  EXPECT_EQ(restored[0].At, "2026-03-01T02:20:39Z");
  // Time 1 is far older than every restored notice, so reaching the front proves that kind
  // outranks age.
  restored.push_back(DescribeUnreadable(Path("app-registry.json"), "x", Time::FromUnix(1)));
  restored.push_back(DescribeUnreadable(Path("relay-mapping.json"), "x", Time()));
  auto sorted = SortRecoveryNotices(restored);
  ASSERT_THAT(sorted, SizeIs(32));
  EXPECT_EQ(sorted[0].File, "app-registry.json");
  EXPECT_EQ(sorted[1].File, "relay-mapping.json");  // empty At comes last within its kind
  EXPECT_EQ(sorted[2].At, "2026-03-01T02:20:39Z");
  // The two unreadable notices leave 30 places, filled by seconds 39 down to 10.
  EXPECT_EQ(sorted[31].At, "2026-03-01T02:20:10Z");
}

}  // namespace
}  // namespace deck::config

/*
 * Checks the recorder through a bus and by direct calls: what it holds in memory, what reaches the
 * file and with which mode, and that the two are independent when the file cannot be opened.
 */
#include "notify/recorder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/testutil.h"

namespace deck::notify {
namespace {

// Severity and time keep the defaults of Event.
Event Notice(std::string id, std::string kind, std::string title, std::string cwd = {}) {
  Event e;
  e.ID = std::move(id);
  e.Kind = std::move(kind);
  e.Title = std::move(title);
  e.Cwd = std::move(cwd);
  return e;
}

TEST(RecorderTransport, KeepsEveryNoticeAndWritesOnePrivateLineEach) {
  testutil::TempDir tmp;
  const std::string path = tmp.path() + "/notices.jsonl";
  auto rec = std::make_shared<RecorderTransport>(path);
  Bus bus(30);
  bus.Register(rec);
  EXPECT_EQ(bus.Publish(Context(), Notice("a", "session_done", "shop · 任务完成")), 1);
  EXPECT_EQ(bus.Publish(Context(), Notice("b", "api_error", "t2", "/w")), 1);
  ASSERT_EQ(rec->Events().size(), 2u);
  EXPECT_EQ(rec->Events()[1].Cwd, "/w");

  // The recorder is still alive here; its lines can be read because each delivery writes straight
  // to the descriptor and closes it.
  std::ifstream in(path);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["title"], "shop · 任务完成");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["kind"], "api_error");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST(RecorderTransport, AnUnwritableFileFailsTheDeliveryButKeepsTheNotice) {
  testutil::TempDir tmp;
  // O_CREAT makes the file but no parent directory, so open fails, after the notice was already
  // stored.
  RecorderTransport rec(tmp.path() + "/missing/notices.jsonl");
  auto r = rec.Deliver(Context(), Notice("a", "", ""));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("notify: recorder: open"), std::string::npos);
  EXPECT_EQ(rec.Events().size(), 1u);
  // With no path Deliver returns before open, so nothing can fail on the file side.
  RecorderTransport memory;
  EXPECT_TRUE(memory.Deliver(Context(), Notice("b", "", "")));
  EXPECT_EQ(memory.Name(), "recorder");
}

}  // namespace
}  // namespace deck::notify

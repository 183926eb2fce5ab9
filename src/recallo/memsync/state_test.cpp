#include "recallo/memsync/state.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/testutil.h"

namespace deck::recallo::memsync {
namespace {

using testutil::TempDir;

TEST(SyncStateFile, NamesPerUser) {
  struct Case {
    std::string user, want;
  };
  const Case cases[] = {
      {"", "sync-state.json"},
      {"local", "sync-state.json"},
      {"u-0123abcd", "sync-state-u-0123abcd.json"},
      {"a@b c.d", "sync-state-a_b_c.d.json"},
      {"x/y\xE4\xB8\xAD", "sync-state-x_y_.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(syncStateFileName(c.user), c.want) << c.user;
}

TEST(SyncStateFile, DamageIsAnEmptyStateAndAReadErrorIsReturned) {
  TempDir tmp;
  const std::string path = tmp.path() + "/sync-state.json";
  const char* damaged[] = {"{}", R"({"version":1,"files":null})", R"({"version":1,"files":{"a":{"offset":)",
                           "not json", R"({"files":{"a":{"offset":"12"}}})"};
  for (const char* text : damaged) {
    ASSERT_TRUE(atomicfile::WriteFile(path, text, 0600));
    auto st = LoadSyncState(tmp.path(), "local");
    ASSERT_TRUE(st) << text;
    EXPECT_TRUE(st->Files.empty()) << text;
  }
  auto missing = LoadSyncState(tmp.path() + "/none", "u1");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->Files.empty());
  ASSERT_TRUE(MkdirAll(tmp.path() + "/sync-state-u2.json"));
  EXPECT_FALSE(LoadSyncState(tmp.path(), "u2")) << "a folder in the way is a read error";
}

TEST(SyncStateFile, RoundTripFormAndMode) {
  TempDir tmp;
  SyncState s;
  FileState& a = s.Entry("/h/.claude/projects/p/abc def.jsonl");
  EXPECT_EQ(a.ConversationID, "abc_def");
  a.Offset = 10;
  a.Size = 20;
  a.Project = "/w/app";
  a.Resolved = true;
  FileState& g = s.Entry("/h/.gemini/tmp/x/chats/session-1.jsonl");
  g.Ignored = true;
  g.NoteUploaded({"m1", "m2"});
  ASSERT_TRUE(SaveSyncState(tmp.path(), "u1", s));
  const std::string path = tmp.path() + "/sync-state-u1.json";
  EXPECT_EQ(*ReadFile(path), R"({
  "version": 1,
  "files": {
    "/h/.claude/projects/p/abc def.jsonl": {
      "path": "/h/.claude/projects/p/abc def.jsonl",
      "offset": 10,
      "size": 20,
      "conversation_id": "abc_def",
      "project": "/w/app",
      "resolved": true,
      "deleted": false
    },
    "/h/.gemini/tmp/x/chats/session-1.jsonl": {
      "path": "/h/.gemini/tmp/x/chats/session-1.jsonl",
      "offset": 0,
      "size": 0,
      "conversation_id": "session-1",
      "project": null,
      "resolved": false,
      "deleted": false,
      "ignored": true,
      "last_message_id": "m2",
      "uploaded_ids": [
        "m1",
        "m2"
      ]
    }
  }
})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = LoadSyncState(tmp.path(), "u1");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Files, s.Files);
  EXPECT_EQ(back->Projects(), std::vector<std::string>{"/w/app"});
}

TEST(SyncState, KeysAreCleanedPathsAndCaseSensitive) {
  SyncState s;
  s.Entry("/h/p//a.jsonl").Offset = 5;
  ASSERT_NE(s.Lookup("/h/./p/a.jsonl"), nullptr);
  EXPECT_EQ(s.Lookup("/h/./p/a.jsonl")->Offset, 5);
  EXPECT_EQ(s.Lookup("/h/p/A.jsonl"), nullptr) << "two files that differ in case are two files";
  s.Entry("/h/p/A.jsonl");
  EXPECT_EQ(s.Files.size(), 2u);
}

TEST(FileState, NoteUploadedKeepsTheLast256) {
  FileState f;
  f.NoteUploaded({});
  EXPECT_EQ(f.LastMessageID, "");
  std::vector<std::string> ids;
  for (int i = 1; i <= 300; ++i) ids.push_back("id" + std::to_string(i));
  f.NoteUploaded(ids);
  ASSERT_EQ(f.UploadedIDs.size(), 256u);
  EXPECT_EQ(f.UploadedIDs.front(), "id45");
  EXPECT_EQ(f.LastMessageID, "id300");
  EXPECT_TRUE(f.Uploaded("id300"));
  EXPECT_FALSE(f.Uploaded("id44"));

  SyncState s;
  FileState& e = s.Entry("/a.jsonl");
  e = f;
  e.Offset = 9;
  e.Deleted = true;
  s.ResetOffsets();
  EXPECT_EQ(e.Offset, 0);
  EXPECT_TRUE(e.UploadedIDs.empty());
  EXPECT_EQ(e.LastMessageID, "");
  EXPECT_TRUE(e.Deleted) << "a reset keeps what is known of the file";
}

}  // namespace
}  // namespace deck::recallo::memsync

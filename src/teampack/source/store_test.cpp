#include "teampack/source/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/fmt.h"
#include "base/testutil.h"

namespace deck::teampack::source {
namespace {

namespace fs = std::filesystem;

std::string readAll(const std::string& path) { return ReadFile(path).value_or(""); }

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    path_ = tmp_.path() + "/teampack/sources.json";
  }
  std::shared_ptr<Store> store(LockQuery q = [] { return false; }) {
    return std::make_shared<Store>(path_, std::move(q), [] { return Time::FromUnix(1760000000).WithOffset(8 * 3600); });
  }
  void write(const std::string& text) {
    fs::create_directories(fs::path(path_).parent_path());
    std::ofstream(path_, std::ios::binary) << text;
  }

  testutil::TempDir tmp_{"teampack-sources"};
  std::string path_;
};

Source git(std::string repo, std::string ref = "") { return Source{.Kind = "git", .Repo = repo, .Ref = ref}; }
Source local(std::string path) { return Source{.Kind = "local", .Path = path}; }

TEST_F(Registry, FileBytesAfterAddUpdateAndAddSystem) {
  auto s = store();
  auto added = s->Add(Source{.ID = "ignored", .Kind = "local", .Label = "团队", .Path = "/srv//pack/",
                             .Roles = {"dev"}, .AddedAt = "ignored", .LastRev = "ignored"});
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_TRUE(added->ID.starts_with("ts-"));
  EXPECT_EQ(added->ID.size(), 11u);
  Source done = *added;
  done.Label = "not copied";
  done.Roles = {"dev", "ops"};
  done.LastRev = "abc";
  done.LastFetchedAt = "2025-10-09T16:53:20+08:00";
  done.LastPackName = "demo";
  done.LastPackVersion = "1.0.0";
  ASSERT_TRUE(s->Update(done));
  const std::string key(64, 'a');
  auto sys = s->AddSystem(Source{.ID = "reseller", .Kind = "http", .Label = "经销商资料包",
                                 .URL = "https://hub.example.com/a<b>&c", .PubKey = key, .Roles = {"dropped"}});
  ASSERT_TRUE(sys) << sys.error().message();
  const std::string want = Sprintf(R"({
  "version": 1,
  "sources": [
    {
      "id": "%s",
      "kind": "local",
      "label": "团队",
      "path": "/srv/pack",
      "roles": [
        "dev",
        "ops"
      ],
      "addedAt": "2025-10-09T16:53:20+08:00",
      "lastRev": "abc",
      "lastFetchedAt": "2025-10-09T16:53:20+08:00",
      "lastPackName": "demo",
      "lastPackVersion": "1.0.0"
    },
    {
      "id": "reseller",
      "kind": "http",
      "label": "经销商资料包",
      "url": "https://hub.example.com/a\u003cb\u003e\u0026c",
      "pubKey": "%s",
      "system": true,
      "addedAt": "2025-10-09T16:53:20+08:00"
    }
  ]
})",
                                   added->ID, key);
  EXPECT_EQ(readAll(path_), want);
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto got = s->Get(added->ID);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Label, "团队");
  EXPECT_FALSE(*s->Get("ts-none"));
}

TEST_F(Registry, EmptyFilesAndTheSizeBound) {
  auto s = store();
  for (const std::string text : {"", "  \n\t "}) {
    write(text);
    auto list = s->List();
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_TRUE(list->empty());
  }
  fs::remove(path_);
  EXPECT_TRUE(s->List()->empty());
  ASSERT_TRUE(s->Add(local("/a")));
  EXPECT_TRUE(readAll(path_).starts_with("{\n  \"version\": 1,"));

  // Exactly 1 MiB is read (padded with blanks); one byte more is refused.
  std::string doc = readAll(path_);
  doc += std::string((1 << 20) - doc.size(), ' ');
  write(doc);
  ASSERT_EQ(fs::file_size(path_), 1u << 20);
  auto list = s->List();
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->size(), 1u);
  write(doc + " ");
  auto over = s->List();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "来源登记文件过大,已拒绝读取");
  EXPECT_FALSE(s->Add(local("/b")));
  EXPECT_EQ(readAll(path_), doc + " ") << "an oversized file is never overwritten";
}

TEST_F(Registry, DamagedFileBlocksEverythingAndStays) {
  auto s = store();
  for (const std::string text : {"{", "[1]", R"({"sources": {"a": 1}})", R"({"sources": [{"system": "yes"}]})"}) {
    SCOPED_TRACE(text);
    write(text);
    auto list = s->List();
    ASSERT_FALSE(list);
    EXPECT_TRUE(list.error().message().starts_with("来源登记文件损坏: ")) << list.error().message();
    EXPECT_FALSE(s->Get("x"));
    EXPECT_FALSE(s->Add(local("/a")));
    EXPECT_FALSE(s->AddSystem(Source{.ID = "reseller", .Kind = "local", .Path = "/r"}));
    EXPECT_FALSE(s->Update(Source{.ID = "x"}));
    auto removed = s->Remove("x");
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().message().starts_with("来源登记文件损坏: "));
    EXPECT_EQ(readAll(path_), text);
  }
  // While locked, a damaged file answers a removal with the lock.
  EXPECT_EQ(store([] { return true; })->Remove("x").error(), ErrLocked());
  // Unknown keys are ignored, missing ones read as empty.
  write(R"({"version": 7, "extra": true, "sources": [{"id": "a", "kind": "local", "path": "/a", "future": 1}]})");
  auto list = s->List();
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ((*list)[0].ID, "a");
}

TEST_F(Registry, LockCountAndDuplicates) {
  EXPECT_EQ(std::make_shared<Store>(path_, nullptr, nullptr)->Add(local("/a")).error(), ErrLocked())
      << "no lock query fails closed";
  EXPECT_EQ(store([] { return true; })->Add(local("/a")).error(), ErrLocked());
  EXPECT_FALSE(fs::exists(path_));

  auto s = store();
  ASSERT_TRUE(s->Add(git("git@h:team/pack.git", "main")));
  EXPECT_EQ(s->Add(git("git@h:team/pack.git", "main")).error(), ErrDuplicateSource());
  EXPECT_TRUE(s->Add(git("git@h:team/pack.git", "dev")));
  const std::string key(64, 'b');
  ASSERT_TRUE(s->Add(Source{.Kind = "http", .URL = "https://h/p.tgz", .PubKey = key}));
  EXPECT_TRUE(s->Add(Source{.Kind = "http", .URL = "https://H/p.tgz", .PubKey = key})) << "letter case counts";
  ASSERT_TRUE(s->Add(local("/srv/pack")));
  EXPECT_EQ(s->Add(local("/srv//pack/")).error(), ErrDuplicateSource());
  EXPECT_TRUE(s->Add(local("/srv/Pack"))) << "paths compare exactly";
  auto bad = s->Add(local("relative"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrInvalidSource()));

  for (int i = static_cast<int>(s->List()->size()); i < 64; ++i) ASSERT_TRUE(s->Add(local(Sprintf("/p/%d", i))));
  auto full = s->Add(local("/p/65"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "teampack source: 来源字段无效: 来源数量已达上限 64");
  EXPECT_TRUE(full.error().Is(ErrInvalidSource()));
  auto full_system = s->AddSystem(Source{.ID = "reseller", .Kind = "local", .Path = "/r"});
  ASSERT_FALSE(full_system);
  EXPECT_EQ(full_system.error().message(), "teampack source: 来源字段无效: 来源数量已达上限 64");
}

TEST_F(Registry, SystemSourcesRemovalAndUpdates) {
  bool locked = false;
  auto s = store([&] { return locked; });
  const std::string key(64, 'c');
  auto user = s->Add(local("/u"));
  ASSERT_TRUE(user);
  ASSERT_TRUE(s->AddSystem(Source{.ID = "reseller", .Kind = "http", .Label = "old", .URL = "https://a/p", .PubKey = key}));
  Source chosen{.ID = "reseller", .Roles = {"dev"}, .LastRev = "r1"};
  ASSERT_TRUE(s->Update(chosen));
  const std::string added_at = (*s->Get("reseller"))->AddedAt;

  // A refresh replaces address, key and label, keeps roles, time and bookkeeping.
  locked = true;
  auto again = s->AddSystem(Source{.ID = "reseller", .Kind = "http", .Label = "new", .URL = "https://b/p",
                                   .PubKey = std::string(64, 'd'), .Roles = {"ignored"}});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Label, "new");
  EXPECT_EQ(again->URL, "https://b/p");
  EXPECT_EQ(again->Roles, std::vector<std::string>{"dev"});
  EXPECT_EQ(again->LastRev, "r1");
  EXPECT_EQ(again->AddedAt, added_at);
  EXPECT_TRUE(again->System);

  auto bad_id = s->AddSystem(Source{.ID = "-reseller", .Kind = "local", .Path = "/x"});
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().message(), "teampack source: 来源字段无效: 系统来源 ID 不合法");

  // Removal: the system source never; others only while unlocked.
  EXPECT_EQ(s->Remove("reseller").error(), ErrSystemSource());
  EXPECT_EQ(s->Remove(user->ID).error(), ErrLocked());
  EXPECT_EQ(s->Remove("ts-nothere").error(), ErrLocked());
  locked = false;
  EXPECT_EQ(s->Remove("reseller").error(), ErrSystemSource());
  EXPECT_EQ(s->Remove("ts-nothere").error(), ErrSourceNotFound());
  ASSERT_TRUE(s->Remove(user->ID));
  EXPECT_EQ(s->List()->size(), 1u);

  // Update touches roles and bookkeeping only, and only of a registered id.
  EXPECT_EQ(s->Update(Source{.ID = "ts-nothere"}).error(), ErrSourceNotFound());
  Source changed = *again;
  changed.Kind = "local";
  changed.Label = "x";
  changed.URL = "https://evil/p";
  changed.System = false;
  changed.AddedAt = "2000-01-01T00:00:00Z";
  changed.Roles = {"ops"};
  ASSERT_TRUE(s->Update(changed));
  Source now = **s->Get("reseller");
  EXPECT_EQ(now.Kind, "http");
  EXPECT_EQ(now.Label, "new");
  EXPECT_EQ(now.URL, "https://b/p");
  EXPECT_TRUE(now.System);
  EXPECT_EQ(now.AddedAt, added_at);
  EXPECT_EQ(now.Roles, std::vector<std::string>{"ops"});
  auto bad_roles = s->Update(Source{.ID = "reseller", .Roles = {"a", "a"}});
  ASSERT_FALSE(bad_roles);
  EXPECT_TRUE(bad_roles.error().Is(ErrInvalidSource()));
}

}  // namespace
}  // namespace deck::teampack::source

/*
 * Checks where a keyring store keeps its values: in the credential ring it was opened with, or in
 * sealed files in a fallback folder. The fixture gives each test a temporary root and an
 * environment lookup that points into it, so that keys and files stay under that root. Tests
 * without a ring exercise the files alone; others pass a FakeRing whose behaviour they can change
 * between calls, then compare the ring's entries, the folder and what Get returns. A FakeRing has
 * to outlive the store bound to it.
 */
#include "keyringref/keyringref.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "base/files.h"
#include "platform/credstore/credstore.h"
#include "platform/dpapi/dpapi.h"
#include "secretbox/secretbox.h"

namespace deck::keyringref {
namespace {

// An in-memory credential store that can refuse writes, by name or when a
// value is too long for it, and remembers what it was asked.
struct FakeRing {
  std::map<std::string, std::string, std::less<>> entries;
  std::set<std::string, std::less<>> refuse;  // names whose writes fail
  bool refuse_all = false;
  int sets = 0;

  // The three callbacks capture `this`, so the object must neither move nor die while a store
  // holds the Ring. Tests declare the ring before the store, which makes the store go first.
  Ring Bind() {
    Ring r;
    r.set = [this](std::string_view name, std::string_view value) -> Result<void> {
      // Counted before the refusal check, so refused attempts show up too.
      ++sets;
      if (refuse_all || refuse.contains(name) || value.size() > platform::credstore::kMaxSecretBytes) {
        return Fail("fake ring: write refused");
      }
      entries[std::string(name)] = value;
      return {};
    };
    r.get = [this](std::string_view name) -> Result<std::string> {
      auto it = entries.find(name);
      if (it == entries.end()) return Fail(platform::credstore::ErrNotFound());
      return it->second;
    };
    r.del = [this](std::string_view name) -> Result<void> {
      if (entries.erase(std::string(name)) == 0) return Fail(platform::credstore::ErrNotFound());
      return {};
    };
    return r;
  }
};

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/keyringref-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // AppKeyring arrives at this same path through the APPDATA value below; the last test depends
    // on the two agreeing.
    folder_ = root_ + "/data/kavra-deck/keyring-fallback";
    // No session bus: the system ring is unavailable, as on a headless machine.
    restore_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest(EnvFromMap({
        {"HOME", root_ + "/home"},
        {"APPDATA", root_ + "/data"},
        {"XDG_DATA_HOME", root_ + "/home/.local/share"},
    })));
  }
  void TearDown() override {
    // Ends the override before the directories it points into are removed.
    restore_.reset();
    std::filesystem::remove_all(root_);
  }

  std::string root_;
  std::string folder_;
  std::unique_ptr<EnvLookupRestore> restore_;
};

TEST_F(KeyringTest, WithoutCredentialStoreValuesGoToSealedFiles) {
  auto store = Open(folder_);
  EXPECT_FALSE(store->UsesRing());
  auto dir = Lstat(folder_);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->mode & 0777, 0700u);

  ASSERT_TRUE(store->Set("gateway", "sk-secret-1"));
  const std::string file = folder_ + "/gateway.secret";
  EXPECT_EQ(store->File("gateway"), file);
  auto info = Lstat(file);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode & 0777, 0600u);
  auto content = ReadFile(file);
  ASSERT_TRUE(content);
  EXPECT_TRUE(content->starts_with("sbx1:"));
  EXPECT_EQ(content->find("sk-secret-1"), std::string::npos);
  EXPECT_EQ(store->Get("gateway").value_or(""), "sk-secret-1");

  // Overwriting keeps one file and no temporary leftovers.
  ASSERT_TRUE(store->Set("gateway", "sk-secret-2"));
  EXPECT_EQ(store->Get("gateway").value_or(""), "sk-secret-2");
  auto entries = ListDir(folder_);
  ASSERT_TRUE(entries);
  // A count of one also shows that opening the store left no file of its own behind.
  EXPECT_EQ(entries->size(), 1u);

  ASSERT_TRUE(store->Delete("gateway"));
  EXPECT_FALSE(Exists(file));
  auto gone = store->Get("gateway");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("keyringref: ")) << gone.error().message();
  // The prefix is added around the cause, so callers can still match the not-exist error.
  EXPECT_TRUE(gone.error().Is(ErrNotExist()));
}

TEST_F(KeyringTest, MissingEntriesAndPlainFiles) {
  auto store = Open(folder_);
  auto never = store->Get("never-set");
  ASSERT_FALSE(never);
  EXPECT_TRUE(never.error().message().starts_with("keyringref: "));
  EXPECT_TRUE(store->Delete("never-set"));

  // Written before sealing existed: read as it is.
  FILE* f = std::fopen(store->File("legacy").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("plain-value\n", f);
  std::fclose(f);
  // Content without the sealed prefix comes back byte for byte, with its final line feed.
  EXPECT_EQ(store->Get("legacy").value_or(""), "plain-value\n");
}

TEST_F(KeyringTest, UnopenableSealedFileIsWrappedError) {
  auto store = Open(folder_);
  ASSERT_TRUE(store->Set("token", "v"));
  // Another user's key: point the key folder elsewhere.
  auto other = SetEnvLookupForTest(EnvFromMap({{"HOME", root_ + "/other"}}));
  // `other` must stay alive across this call, because the key is looked up under the HOME in force
  // now. It is destroyed before TearDown resets restore_, so the two overrides end in reverse
  // order.
  auto got = store->Get("token");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "keyringref: Key not valid for use in specified state.");
  EXPECT_TRUE(got.error().Is(platform::dpapi::ErrBadKeyState()));
}

TEST_F(KeyringTest, NamesNeverShareOrLeaveTheFallbackFolder) {
  struct Case {
    std::string name;
    std::string file;
  };
  // A separator, a NUL or a leading percent sign makes the whole name encoded: a % goes in front,
  // and each such byte and each % becomes % plus two hex digits. So %a%5Cb turns into % + %25 + a
  // + %25 + 5Cb and does not collide with the file for a\b. A percent sign further in, as in the
  // second case, needs nothing. The NUL case passes its length, as the literal would otherwise end
  // at the NUL.
  const Case cases[] = {
      {"plain", "plain.secret"},
      {"with space%sign", "with space%sign.secret"},
      {"a\\b", "%a%5Cb.secret"},
      {"c\\b", "%c%5Cb.secret"},
      {"a/b", "%a%2Fb.secret"},
      {"../escape", "%..%2Fescape.secret"},
      {"%a%5Cb", "%%25a%255Cb.secret"},
      {std::string("nul\0byte", 8), "%nul%00byte.secret"},
      {"..", "...secret"},
  };
  auto store = Open(folder_);
  std::set<std::string> files;
  for (const auto& c : cases) {
    EXPECT_EQ(store->File(c.name), folder_ + "/" + c.file) << c.name;
    EXPECT_TRUE(files.insert(store->File(c.name)).second) << c.name;
    ASSERT_TRUE(store->Set(c.name, "value of " + c.name)) << c.name;
  }
  // Reading starts after the last write, so a name that overwrote another's file would show here.
  for (const auto& c : cases) EXPECT_EQ(store->Get(c.name).value_or("?"), "value of " + c.name) << c.name;
  auto entries = ListDir(folder_);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), std::size(cases));
  // This is where an unencoded ../escape would have landed, one level above folder_.
  EXPECT_FALSE(Exists(root_ + "/data/kavra-deck/escape.secret"));
}

TEST_F(KeyringTest, ProbeDecidesWhetherTheRingIsUsed) {
  FakeRing working;
  auto store = Open(folder_, working.Bind());
  EXPECT_TRUE(store->UsesRing());
  EXPECT_TRUE(working.entries.empty()) << "probe entry left behind";

  FakeRing broken;
  broken.refuse_all = true;
  auto fallback = Open(folder_, broken.Bind());
  EXPECT_FALSE(fallback->UsesRing());
  ASSERT_TRUE(fallback->Set("a", "1"));
  // The single attempt is the probe made by Open; the Set above adds none.
  EXPECT_EQ(broken.sets, 1) << "a store whose probe failed must not try the ring again";
  EXPECT_TRUE(Exists(folder_ + "/a.secret"));
}

TEST_F(KeyringTest, RefusedValueFallsBackAloneAndRingStaysInUse) {
  FakeRing ring;
  auto store = Open(folder_, ring.Bind());
  const std::string big(platform::credstore::kMaxSecretBytes + 1, 'x');
  ASSERT_TRUE(store->Set("big", big));
  ASSERT_TRUE(store->Set("small", "s"));
  EXPECT_TRUE(store->UsesRing());
  EXPECT_TRUE(Exists(store->File("big")));
  EXPECT_FALSE(Exists(store->File("small")));
  EXPECT_EQ(ring.entries.count("small"), 1u);
  EXPECT_EQ(ring.entries.count("big"), 0u);
  EXPECT_EQ(store->Get("big").value_or(""), big);
  EXPECT_EQ(store->Get("small").value_or(""), "s");
}

TEST_F(KeyringTest, EveryWriteRemovesTheOtherCopy) {
  FakeRing ring;
  auto store = Open(folder_, ring.Bind());
  ASSERT_TRUE(store->Set("k", "in-ring"));
  ASSERT_EQ(ring.entries["k"], "in-ring");

  // The ring refuses the update: the file takes it and the old ring copy
  // must not shadow it.
  ring.refuse.insert("k");
  ASSERT_TRUE(store->Set("k", "in-file"));
  // The fake refuses only writes for k, so the store's removal of the old entry goes through.
  EXPECT_EQ(ring.entries.count("k"), 0u);
  EXPECT_EQ(store->Get("k").value_or(""), "in-file");

  // The ring takes it again: the file copy goes.
  ring.refuse.clear();
  ASSERT_TRUE(store->Set("k", "back-in-ring"));
  EXPECT_FALSE(Exists(store->File("k")));
  EXPECT_EQ(store->Get("k").value_or(""), "back-in-ring");

  ASSERT_TRUE(store->Delete("k"));
  EXPECT_TRUE(ring.entries.empty());
  EXPECT_FALSE(store->Get("k"));
}

TEST_F(KeyringTest, GetFallsThroughToFileWhenRingLacksEntry) {
  FakeRing ring;
  auto store = Open(folder_, ring.Bind());
  // Sealed by hand, because Set would put the value in the ring and leave no file.
  auto sealed = secretbox::Seal("from-file");
  ASSERT_TRUE(sealed);
  FILE* f = std::fopen(store->File("only-file").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(sealed->c_str(), f);
  std::fclose(f);
  EXPECT_EQ(store->Get("only-file").value_or(""), "from-file");

  // Both copies present (written by an older run): the ring's wins.
  ring.entries["only-file"] = "from-ring";
  EXPECT_EQ(store->Get("only-file").value_or(""), "from-ring");
}

TEST_F(KeyringTest, ConcurrentWritersKeepTheirOwnValues) {
  auto store = Open(folder_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value since the loop changes it; the store is shared by reference and
    // outlives the joins.
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string name = "n" + std::to_string(t) + "-" + std::to_string(i);
        (void)store->Set(name, "v" + name);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 10; ++i) {
      const std::string name = "n" + std::to_string(t) + "-" + std::to_string(i);
      // Set's result is dropped in the threads, so a failed write surfaces here as an empty value.
      EXPECT_EQ(store->Get(name).value_or(""), "v" + name);
    }
  }
  auto entries = ListDir(folder_);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 40u);
}

// The only test touching the process-wide keyring: its folder is fixed by the
// first call.
TEST_F(KeyringTest, AppKeyringUsesTheDataFolderAndOpensOnce) {
  // The first call has to come after SetUp has installed the environment, or the folder would be
  // taken from the real one.
  Store& ring = AppKeyring();
  EXPECT_EQ(&ring, &AppKeyring());
  ASSERT_TRUE(ring.Set("fleet", "credential"));
  auto content = ReadFile(folder_ + "/fleet.secret");
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_TRUE(content->starts_with("sbx1:"));
  EXPECT_EQ(ring.Get("fleet").value_or(""), "credential");
  ASSERT_TRUE(ring.Delete("fleet"));
  EXPECT_FALSE(Exists(folder_ + "/fleet.secret"));
  EXPECT_FALSE(ring.Get("fleet"));
}

}  // namespace
}  // namespace deck::keyringref

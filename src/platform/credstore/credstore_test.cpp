#include "platform/credstore/credstore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace deck::platform::credstore {
namespace {

TEST(Credstore, TargetCarriesServiceName) { EXPECT_EQ(TargetName("gateway/token"), "kavra-deck:gateway/token"); }

TEST(Credstore, WithoutSessionBusEveryCallIsUnavailableAtOnce) {
  const std::map<std::string, std::string, std::less<>> envs[] = {
      {{"HOME", "/nonexistent"}},
      {{"HOME", "/nonexistent"}, {"DBUS_SESSION_BUS_ADDRESS", "  "}},
  };
  for (const auto& env : envs) {
    auto restore = SetEnvLookupForTest(EnvFromMap(env));
    EXPECT_FALSE(HaveSessionBus());
    const auto start = std::chrono::steady_clock::now();
    auto set = Set("n", "v");
    ASSERT_FALSE(set);
    EXPECT_TRUE(set.error().Is(ErrUnavailable())) << set.error().message();
    auto got = Get("n");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrUnavailable()));
    EXPECT_FALSE(got.error().Is(ErrNotFound()));
    auto del = Delete("n");
    ASSERT_FALSE(del);
    EXPECT_TRUE(del.error().Is(ErrUnavailable()));
    // Generous: the point is that nothing waits on a bus that is not there.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
}

TEST(Credstore, RefusesOverlongSecretWithoutEchoingIt) {
  auto restore = SetEnvLookupForTest(EnvFromMap({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}}));
  const std::string secret(kMaxSecretBytes + 1, 'S');
  auto set = Set("big", secret);
  ASSERT_FALSE(set);
  EXPECT_FALSE(set.error().Is(ErrUnavailable()));
  EXPECT_EQ(set.error().message(), "credstore: write \"kavra-deck:big\": secret of 2561 bytes is longer than 2560 bytes");
}

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  for (const auto& dir : Split(path, ":")) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Starts this test binary again inside a private session bus (with a
// throwaway home), running only `test`, and returns its exit status. With
// `keyring` a gnome-keyring-daemon serves the Secret Service on that bus.
int RunOnPrivateBus(const std::string& test, bool keyring) {
  char tmpl[] = "/tmp/credstore-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return -1;
  const std::string home = tmpl;
  char self[PATH_MAX] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return -1;
  const std::string daemon =
      keyring ? "printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && " : "";
  const std::string cmd = Sprintf(
      "cd '%s' && HOME='%s' XDG_DATA_HOME='%s/data' XDG_RUNTIME_DIR='%s' KAVRA_TEST_PRIVATE_BUS=1 "
      "timeout 120 dbus-run-session -- sh -c '%sexec \"$0\" --gtest_filter=%s' '%s'",
      home, home, home, home, daemon, test, self);
  const int rc = std::system(cmd.c_str());
  std::filesystem::remove_all(home);
  return rc;
}

bool InsidePrivateBus() { return std::getenv("KAVRA_TEST_PRIVATE_BUS") != nullptr; }

TEST(CredstoreSecretService, RoundTripOnPrivateSession) {
  if (InsidePrivateBus()) {
    ASSERT_TRUE(HaveSessionBus());
    const std::string value("a\0b\xff", 4);
    auto set = Set("private-bus-test", value);
    ASSERT_TRUE(set) << set.error().message();
    auto got = Get("private-bus-test");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, value);
    ASSERT_TRUE(Delete("private-bus-test"));
    auto gone = Get("private-bus-test");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().Is(ErrNotFound())) << gone.error().message();
    auto again = Delete("private-bus-test");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(ErrNotFound()));
    return;
  }
  if (!OnPath("dbus-run-session") || !OnPath("gnome-keyring-daemon") || !OnPath("timeout")) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon not installed";
  }
  EXPECT_EQ(RunOnPrivateBus("CredstoreSecretService.RoundTripOnPrivateSession", true), 0);
}

// A session bus on which nothing provides the Secret Service: libsecret is
// called and its failure reads as unavailable rather than as a missing entry.
TEST(CredstoreSecretService, BusWithoutServiceIsUnavailable) {
  if (InsidePrivateBus()) {
    ASSERT_TRUE(HaveSessionBus());
    auto set = Set("n", "v");
    ASSERT_FALSE(set);
    EXPECT_TRUE(set.error().Is(ErrUnavailable())) << set.error().message();
    EXPECT_EQ(set.error().message().find("v\""), std::string::npos);
    auto got = Get("n");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrUnavailable())) << got.error().message();
    auto del = Delete("n");
    ASSERT_FALSE(del);
    EXPECT_TRUE(del.error().Is(ErrUnavailable())) << del.error().message();
    return;
  }
  // Where a keyring daemon is installed the bus could start one on demand.
  if (!OnPath("dbus-run-session") || !OnPath("timeout") || OnPath("gnome-keyring-daemon")) {
    GTEST_SKIP() << "needs dbus-run-session and no installed keyring daemon";
  }
  EXPECT_EQ(RunOnPrivateBus("CredstoreSecretService.BusWithoutServiceIsUnavailable", false), 0);
}

}  // namespace
}  // namespace deck::platform::credstore

#include "deeplink/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace deck::deeplink {
namespace {

namespace fs = std::filesystem;

struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> valid, invalid;

  bool waitFor(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(5), [&] { return valid.size() + invalid.size() >= n; });
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/deeplink_server_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(::mkdir((root_ + "/run").c_str(), 0700), 0);
    ::setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(root_);
  }
  void start(Server& s) {
    s.OnInvalid = [this](std::string_view raw, const Error&) {
      std::lock_guard lk(seen_.mu);
      seen_.invalid.emplace_back(raw);
      seen_.cv.notify_all();
    };
    s.Start([this](const Payload& p) {
      std::lock_guard lk(seen_.mu);
      seen_.valid.push_back(p.Raw);
      seen_.cv.notify_all();
    });
  }
  std::string root_;
  Seen seen_;
};

TEST(Username, DomainPartAndFallback) {
  auto saved = accountName;
  struct Case {
    std::optional<std::string> account;
    std::string want;
  } cases[] = {{"alice", "alice"}, {"CORP\\bob", "bob"}, {"a/b\\carol", "carol"}, {"", "default"},
               {std::nullopt, "default"}, {"CORP\\", "default"}};
  for (const auto& c : cases) {
    accountName = [&] { return c.account; };
    EXPECT_EQ(currentUsername(), c.want) << c.account.value_or("<none>");
  }
  accountName = [] { return std::optional<std::string>("CORP\\dave"); };
  EXPECT_EQ(pipeName(), "kavra-deck-dave");
  accountName = saved;
}

TEST_F(ServerTest, SecondInstanceHandsItsLinkOver) {
  auto first = Server::NewServer(root_);
  ASSERT_TRUE(first) << first.error().what();
  auto second = Server::NewServer(root_);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error() == ErrAnotherInstance());
  start(**first);

  ASSERT_TRUE(SendToExisting(root_, "deck://show\r\n"));
  ASSERT_TRUE(seen_.waitFor(1));
  ASSERT_TRUE(SendToExisting(root_, "deck://nonsense"));
  ASSERT_TRUE(seen_.waitFor(2));
  std::string longest = "deck://show?" + std::string(kMaxLinkBytes - 12, 'a');
  ASSERT_TRUE(SendToExisting(root_, longest));
  ASSERT_TRUE(seen_.waitFor(3));
  {
    std::lock_guard lk(seen_.mu);
    EXPECT_EQ(seen_.valid.front(), "deck://show");  // the line break is not part of the link
    ASSERT_EQ(seen_.invalid.size(), 2u);  // the longest link arrives whole (and is refused by the parser)
    EXPECT_EQ(seen_.invalid[0], "deck://nonsense");
    EXPECT_EQ(seen_.invalid[1], longest);
  }

  EXPECT_TRUE((*first)->Stop());
  EXPECT_TRUE((*first)->Stop());
  auto gone = SendToExisting(root_, "deck://show");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("deeplink: open pipe: ")) << gone.error().what();
  auto next = Server::NewServer(root_);
  EXPECT_TRUE(next) << next.error().what();
}

TEST_F(ServerTest, TooLongLinkFailsBeforeConnecting) {
  auto r = SendToExisting(root_, std::string(kMaxLinkBytes + 1, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "deeplink: URL too long (8193 bytes)");
}

// Drives readAndDispatch over a socket pair, as if accepted from `uid`.
struct Pair {
  int ours = -1;
  std::unique_ptr<platform::pipe::Conn> conn;
  explicit Pair(uid_t uid) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ours = fds[0];
    conn = std::make_unique<platform::pipe::Conn>(fds[1], uid);
  }
  ~Pair() {
    if (ours >= 0) ::close(ours);
  }
  void write(std::string_view s) { ASSERT_EQ(::write(ours, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void close() {
    ::close(ours);
    ours = -1;
  }
};

TEST(ReadAndDispatch, OnlyWholeLinksFromThisUser) {
  struct Case {
    std::string name;
    uid_t uid;
    std::string data;
    bool closed;
    int wantValid;
  } cases[] = {
      {"whole link", ::getuid(), "deck://show", true, 1},
      {"another user", ::getuid() + 1, "deck://show", true, 0},
      {"empty", ::getuid(), "", true, 0},
      {"only white space", ::getuid(), " \r\n\t ", true, 0},
      {"longer than the limit", ::getuid(), "deck://show?" + std::string(kMaxLinkBytes, 'a'), true, 0},
      {"never finished", ::getuid(), "deck://show", false, 0},
  };
  for (auto& c : cases) {
    Pair p(c.uid);
    std::thread writer([&] {
      p.write(c.data);
      if (c.closed) p.close();
    });
    int valid = 0, invalid = 0;
    readAndDispatch(
        *p.conn, [&](const Payload&) { ++valid; }, [&](std::string_view, const Error&) { ++invalid; });
    writer.join();
    EXPECT_EQ(valid, c.wantValid) << c.name;
    EXPECT_EQ(invalid, 0) << c.name;
  }
}

TEST_F(ServerTest, BusyServerTimesOut) {
  auto s = Server::NewServer(root_);
  ASSERT_TRUE(s);
  // Nothing accepts: fill the queue until a connection would wait.
  std::string path = root_ + "/run/" + pipeName() + ".sock";
  std::vector<int> held;
  while (held.size() < 1000) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      break;
    }
    held.push_back(fd);
  }
  ASSERT_LT(held.size(), 1000u);
  auto began = std::chrono::steady_clock::now();
  auto r = SendToExisting(root_, "deck://show");
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "deeplink: timeout waiting for pipe");
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace deck::deeplink

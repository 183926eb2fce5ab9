#include "platform/pipe/pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace deck::platform::pipe {
namespace {

namespace fs = std::filesystem;

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pipe_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    run_ = root_ + "/run";
    ASSERT_EQ(::mkdir(run_.c_str(), 0700), 0);
    ::setenv("XDG_RUNTIME_DIR", run_.c_str(), 1);
    ::setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
    fs::create_directories(root_ + "/tmp");
  }
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("TMPDIR");
    fs::remove_all(root_);
  }
  std::string root_, run_;
};

TEST_F(PipeTest, PrivateFolderChoice) {
  EXPECT_EQ(PrivateDir().value(), run_);
  // A runtime folder open to others is passed over for a private temporary one.
  ::chmod(run_.c_str(), 0755);
  std::string want = root_ + "/tmp/kavra-deck-" + std::to_string(::getuid());
  EXPECT_EQ(PrivateDir().value(), want);
  struct stat st {};
  ASSERT_EQ(::stat(want.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A fallback folder that is not private fails closed, as does a link in its place.
  ::chmod(want.c_str(), 0750);
  EXPECT_FALSE(PrivateDir());
  fs::remove(want);
  fs::create_directories(root_ + "/elsewhere");
  ::chmod((root_ + "/elsewhere").c_str(), 0700);
  fs::create_directory_symlink(root_ + "/elsewhere", want);
  EXPECT_FALSE(PrivateDir());
}

TEST_F(PipeTest, LongNamesAreHashed) {
  Endpoint shortEp = ResolveIn(run_, "kavra-deck-alice");
  EXPECT_EQ(shortEp.socket_path, run_ + "/kavra-deck-alice.sock");
  EXPECT_EQ(shortEp.lock_path, run_ + "/kavra-deck-alice.lock");
  Endpoint longEp = ResolveIn(run_, "kavra-deck-" + std::string(200, 'x'));
  EXPECT_LE(longEp.socket_path.size(), 107u);
  EXPECT_NE(longEp.socket_path, ResolveIn(run_, "kavra-deck-" + std::string(200, 'y')).socket_path);
  auto l = Listener::Listen(longEp);
  ASSERT_TRUE(l) << l.error().what();
}

TEST_F(PipeTest, FirstInstanceHoldsTheLockAndServes) {
  Endpoint ep = Resolve("kavra-deck-t").value();
  EXPECT_TRUE(Send(ep, "x").error().Is(ErrNoServer()));
  auto first = Listener::Listen(ep);
  ASSERT_TRUE(first) << first.error().what();
  struct stat st {};
  ASSERT_EQ(::stat(ep.socket_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto second = Listener::Listen(ep);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrInUse()));

  std::string big(20000, 'b');
  std::thread sender([&] {
    EXPECT_TRUE(Send(ep, "deck://show\n"));
    EXPECT_TRUE(Send(ep, big));
  });
  auto c = (*first)->Accept();
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->uid(), ::getuid());
  auto r = (*c)->ReadAll(8192, std::chrono::seconds(2));
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.data, "deck://show\n");
  auto c2 = (*first)->Accept();
  ASSERT_TRUE(c2);
  auto r2 = (*c2)->ReadAll(8192, std::chrono::seconds(2));
  EXPECT_FALSE(r2.complete);  // past the limit: not a whole message
  c2->reset();
  sender.join();

  // Close wakes a waiting Accept, removes the socket and frees the name.
  std::thread closer([&] { (*first)->Close(); });
  auto after = (*first)->Accept();
  closer.join();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(Listener::ErrClosed()));
  (*first)->Close();
  EXPECT_FALSE(fs::exists(ep.socket_path));
  auto again = Listener::Listen(ep);
  EXPECT_TRUE(again) << again.error().what();
}

TEST_F(PipeTest, UnfinishedMessageTimesOut) {
  Endpoint ep = Resolve("kavra-deck-t").value();
  auto l = Listener::Listen(ep).value();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, ep.socket_path.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::write(fd, "deck://op", 9), 9);
  auto c = l->Accept().value();
  auto r = c->ReadAll(8192, std::chrono::milliseconds(200));
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.data, "deck://op");
  ::close(fd);
}

TEST_F(PipeTest, LockDiesWithItsProcess) {
  Endpoint ep = Resolve("kavra-deck-t").value();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto l = Listener::Listen(ep);
    char c = l ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  EXPECT_TRUE(Listener::Listen(ep).error().Is(ErrInUse()));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The socket file stays behind; the next first instance replaces it.
  EXPECT_TRUE(fs::exists(ep.socket_path));
  auto l = Listener::Listen(ep);
  ASSERT_TRUE(l) << l.error().what();
  std::thread sender([&] { EXPECT_TRUE(Send(ep, "hi")); });
  auto conn = (*l)->Accept().value();
  EXPECT_EQ(conn->ReadAll(100, std::chrono::seconds(2)).data, "hi");
  sender.join();
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(PipeTest, PipeNamesMapToSocketsOfThePrivateFolder) {
  struct Case {
    const char* pipe;
    const char* socket;  // "" when refused
  };
  const Case cases[] = {
      {R"(\\.\pipe\kavra-deck-dl-zo_c3_ab)", "/kavra-deck-dl-zo_c3_ab.sock"},
      {R"(\\.\pipe\)", ""},
      {R"(\\.\pipe\a\b)", ""},
      {R"(\\.\pipe\a/b)", ""},
      {R"(\\.\pipe\..)", ""},
      {"kavra-deck-dl-x", ""},
      {R"(\\?\pipe\x)", ""},
  };
  for (const auto& c : cases) {
    auto ep = ResolvePipeName(c.pipe);
    if (*c.socket == '\0') {
      EXPECT_FALSE(ep) << c.pipe;
      continue;
    }
    ASSERT_TRUE(ep) << c.pipe;
    EXPECT_EQ(ep->socket_path, run_ + c.socket);
  }
}

TEST_F(PipeTest, DialedConnectionsTalkBothWays) {
  Endpoint ep = ResolvePipeName(R"(\\.\pipe\kavra-deck-dl-t)").value();
  EXPECT_TRUE(Dial(ep).error().Is(ErrNoServer()));
  auto l = Listener::Listen(ep).value();
  std::thread server([&] {
    auto c = l->Accept().value();
    char buf[16];
    ssize_t n = ::read(c->fd(), buf, sizeof buf);
    ASSERT_EQ(n, 4);
    ASSERT_EQ(::write(c->fd(), "pong", 4), 4);
  });
  auto c = Dial(ep);
  ASSERT_TRUE(c) << c.error().what();
  EXPECT_EQ((*c)->uid(), ::getuid());
  ASSERT_EQ(::write((*c)->fd(), "ping", 4), 4);
  char buf[16];
  EXPECT_EQ(::read((*c)->fd(), buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");
  server.join();
}

}  // namespace
}  // namespace deck::platform::pipe

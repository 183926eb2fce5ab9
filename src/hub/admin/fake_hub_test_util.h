// The loopback fake hub of the end-to-end tests (tests/e2e/hub/fake_hub.py)
// as a child process of a unit test, with its request log and its controls.
// Test code only: the test target passes the script's path as DECK_FAKE_HUB.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/testutil.h"
#include "hub/admin/admin.h"

namespace deck::hub::admin::testing {

class FakeHub {
 public:
  explicit FakeHub(const char* script = DECK_FAKE_HUB) {
    char dir[] = "/tmp/fakehub-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    log_ = dir_ + "/requests.log";
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execlp("python3", "python3", script, log_.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    // The fake prints its address once it listens.
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    url_ = line;
  }
  ~FakeHub() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  // Empty when the fake did not start.
  const std::string& url() const { return url_; }

  // Every /api/ request since the last ClearLog, oldest first.
  std::vector<Json> Requests() const {
    std::vector<Json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      if (auto j = json::Unmarshal(line)) out.push_back(*j);
    }
    return out;
  }
  void ClearLog() const { std::ofstream(log_, std::ios::trunc); }

  // The first records and normal answers again.
  void Reset() const { control("/__fake/reset", nullptr); }
  // Steers later answers (see the fake's mode control).
  void Mode(const Json& mode) const { control("/__fake/mode", &mode); }
  // The stored channels, tokens and users.
  Json State() const {
    Json data;
    auto c = New(url_, "");
    EXPECT_TRUE(c);
    if (c) {
      EXPECT_TRUE((*c)->requestFull(Context(), "GET", "/__fake/state", nullptr, nullptr, &data));
    }
    return data;
  }

 private:
  void control(const char* path, const Json* body) const {
    auto c = New(url_, "");
    ASSERT_TRUE(c);
    auto r = (*c)->requestFull(Context(), "POST", path, nullptr, body, nullptr);
    ASSERT_TRUE(r) << r.error().message();
  }

  std::string dir_, log_, url_;
  pid_t pid_ = -1;
};

// A suite over one fake hub: each test starts from its first records, an
// empty log and a client holding the token "admin-tok".
class FakeHubSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hub_ = new FakeHub(); }
  static void TearDownTestSuite() {
    delete hub_;
    hub_ = nullptr;
  }
  void SetUp() override {
    ASSERT_FALSE(hub_->url().empty()) << "the fake hub did not start";
    hub_->Reset();
    hub_->ClearLog();
    auto c = New(hub_->url(), "admin-tok");
    ASSERT_TRUE(c);
    client_ = *c;
  }
  static inline FakeHub* hub_ = nullptr;
  std::shared_ptr<const Client> client_;
  Context ctx_;
};

// One operation and the request it must make.
struct Want {
  std::string name;
  std::function<Result<void>(const Client&, const Context&)> call;
  std::string method, path, query;
  std::string body;  // "" for none; else the exact text sent
  bool ok = true;    // whether the hub's answer is a success
};

template <class T>
Result<void> drop(Result<T> r) {
  if (!r) return Fail(r.error());
  return {};
}

// Each operation's last request is the one it must make, with the client's headers.
inline void RunTable(const FakeHub& hub, const Client& client, const std::vector<Want>& table) {
  for (const auto& w : table) {
    hub.ClearLog();
    auto r = w.call(client, Context());
    EXPECT_EQ(bool(r), w.ok) << w.name << ": " << (r ? "" : r.error().message());
    auto reqs = hub.Requests();
    ASSERT_FALSE(reqs.empty()) << w.name;
    const Json& got = reqs.back();
    EXPECT_EQ(got["method"], w.method) << w.name;
    EXPECT_EQ(got["path"], w.path) << w.name;
    EXPECT_EQ(got["query"], w.query) << w.name;
    EXPECT_EQ(got["body"], w.body) << w.name;
    EXPECT_EQ(got["authorization"], "admin-tok") << w.name;
    EXPECT_EQ(got["accept"], "application/json") << w.name;
    EXPECT_EQ(got["content_type"], w.body.empty() ? Json(nullptr) : Json("application/json")) << w.name;
    EXPECT_TRUE(got["new_api_user"].is_null()) << w.name;
  }
}

}  // namespace deck::hub::admin::testing

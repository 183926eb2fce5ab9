#include "presetfeed/presetfeed.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/testutil.h"

namespace deck::presetfeed {
namespace {

namespace http = platform::http;
using Json = nlohmann::ordered_json;

// A fresh Ed25519 key pair made for the test.
struct Signer {
  Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    size_t n = 32;
    pub.resize(32);
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &n);
  }
  ~Signer() { EVP_PKEY_free(key); }
  std::string Sign(std::string_view msg) const {
    std::string sig(64, '\0');
    size_t n = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }
  EVP_PKEY* key = nullptr;
  std::string pub;
};

// The carried provider table with another version number: always valid.
std::string DocWithVersion(int64_t version) {
  auto j = json::Unmarshal(provider::BuiltinPresetJSON());
  (*j)["version"] = version;
  return json::Marshal(*j);
}

int64_t BuiltinVersion() { return json::Unmarshal(provider::BuiltinPresetJSON())->at("version").get<int64_t>(); }

// Canned answers by URL; every request is recorded.
class FakeHost : public http::Transport {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string location;
  };
  Result<std::unique_ptr<http::ClientResponse>> RoundTrip(const http::ClientRequest& req) override {
    std::lock_guard lock(mu);
    asked.push_back(req.url);
    EXPECT_FALSE(req.follow_redirects) << "redirects are judged by the feed, not the transport";
    auto it = answers.find(req.url);
    if (it == answers.end()) return Fail(Error("connection refused"));
    auto resp = std::make_unique<http::ClientResponse>(http::NewStringBody(it->second.body));
    resp->status = it->second.status;
    if (!it->second.location.empty()) resp->header.Set("Location", it->second.location);
    resp->url = req.url;
    return resp;
  }
  void Publish(const std::string& base, const std::string& doc, const std::string& sig) {
    answers[base + "feed-v1.json"] = {200, doc, ""};
    answers[base + "feed-v1.json.sig"] = {200, sig, ""};
  }
  std::mutex mu;
  std::map<std::string, Answer> answers;
  std::vector<std::string> asked;
};

constexpr const char* kBase = "https://feed.test/presets/";

class FeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provider::InitPresets());
    provider::ClearPresetOverlay();
    builtin_ = BuiltinVersion();
    host_ = std::make_shared<FakeHost>();
  }
  void TearDown() override { provider::ClearPresetOverlay(); }

  std::unique_ptr<Service> Make(std::function<void(Options&)> tweak = {}) {
    Options o;
    o.BaseURL = "https://feed.test/presets";
    o.CacheDir = dir_.path() + "/presets";
    o.PublicKey = signer_.pub;
    o.Client = host_;
    o.Now = [this] { return clock_.Now(); };
    if (tweak) tweak(o);
    auto s = New(std::move(o));
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  void Publish(int64_t version) {
    std::string doc = DocWithVersion(version);
    host_->Publish(kBase, doc, signer_.Sign(doc));
  }
  Status Refresh(Service& s, bool force, std::string* err_text = nullptr) {
    std::optional<Error> err;
    Status st = s.Refresh(Context(), force, &err);
    if (err_text) *err_text = err ? err->message() : "";
    return st;
  }
  uint32_t ModeOf(const std::string& name) {
    struct stat st {};
    if (::stat((dir_.path() + "/presets/" + name).c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }

  testutil::TempDir dir_;
  Signer signer_;
  FakeClock clock_;
  std::shared_ptr<FakeHost> host_;
  int64_t builtin_ = 0;
};

TEST(CheckBase, HttpsAnywherePlainHttpOnlyToLoopback) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"https://dl.example.com/presets/", ""},
      {"http://127.0.0.1:8080/presets/", ""},
      {"http://localhost:9/p/", ""},
      {"http://[::1]:9/p/", ""},
      {"http://127.9.9.9/p/", ""},
      {"http://example.com/presets/", "预设 feed 地址必须是 https: \"http://example.com/presets/\""},
      {"http://localhost.evil.com/p/", "预设 feed 地址必须是 https: \"http://localhost.evil.com/p/\""},
      {"http://10.0.0.1/p/", "预设 feed 地址必须是 https: \"http://10.0.0.1/p/\""},
      {"ftp://127.0.0.1/p/", "预设 feed 地址必须是 https: \"ftp://127.0.0.1/p/\""},
      {"/presets/", "预设 feed 地址无效: \"/presets/\""},
      {"https://", "预设 feed 地址无效: \"https://\""},
  };
  for (const auto& c : cases) {
    auto r = checkBase(c.url);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.want) << c.url;
  }
  Options plain;
  plain.BaseURL = "http://example.com/presets/";
  auto svc = New(std::move(plain));
  ASSERT_FALSE(svc) << "the service is not built over a plain-http host";
}

TEST(DecodeSig, RawOrFirstFieldAsHex) {
  std::string raw(64, 'x');  // 64 bytes are raw even when they read as text
  EXPECT_EQ(*decodeSig(raw), raw);
  std::string bytes;
  for (int i = 0; i < 64; ++i) bytes.push_back(static_cast<char>(i * 3));
  std::string hex = HexEncode(bytes);
  EXPECT_EQ(*decodeSig(hex + "  feed-v1.json\n"), bytes);
  EXPECT_EQ(*decodeSig("\n" + hex), bytes);
  struct Case {
    std::string body, want_prefix;
  };
  const Case bad[] = {
      {hex.substr(0, 127), "签名格式不对"},
      {hex + "a", "签名格式不对"},
      {"", "签名格式不对"},
      {std::string(128, 'g'), "签名不是合法十六进制: "},
  };
  for (const auto& c : bad) {
    auto r = decodeSig(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message().rfind(c.want_prefix, 0), 0u) << r.error().message();
  }
}

TEST(ReadBounded, LimitIsInclusive) {
  testutil::TempDir dir;
  std::string path = dir.path() + "/feed-v1.json";
  std::ofstream(path, std::ios::binary) << std::string(kDocLimit, 'a');
  auto ok = readBounded(path, kDocLimit);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), kDocLimit);
  std::ofstream(path, std::ios::binary | std::ios::app) << "b";
  auto big = readBounded(path, kDocLimit);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "feed-v1.json 超过 524288 字节上限");
  EXPECT_TRUE(Is(readBounded(dir.path() + "/none", 10).error(), ErrNotExist()));
}

TEST_F(FeedTest, RemoteThenUpToDateThenThrottled) {
  auto svc = Make();
  Publish(builtin_ + 5);
  std::string err;
  Status st = Refresh(*svc, true, &err);
  EXPECT_EQ(st.State, "remote") << st.Message << " / " << err;
  EXPECT_TRUE(st.Updated);
  EXPECT_EQ(st.Version, builtin_ + 5);
  EXPECT_EQ(st.Message, Sprintf("预设已更新到版本 %d", builtin_ + 5));
  EXPECT_EQ(provider::PresetVersion(), builtin_ + 5);
  EXPECT_EQ(ModeOf("feed-v1.json"), 0644u);
  EXPECT_EQ(ModeOf("feed-v1.json.sig"), 0644u);
  EXPECT_EQ(*ReadFile(dir_.path() + "/presets/feed-v1.json"), DocWithVersion(builtin_ + 5));

  // The same version again rewrites nothing.
  std::filesystem::remove(dir_.path() + "/presets/feed-v1.json");
  st = Refresh(*svc, true);
  EXPECT_EQ(st.State, "up-to-date");
  EXPECT_EQ(st.Message, "预设已是最新");
  EXPECT_FALSE(st.Updated);
  EXPECT_FALSE(Exists(dir_.path() + "/presets/feed-v1.json"));

  size_t asked = host_->asked.size();
  clock_.Advance(std::chrono::hours(5));
  st = Refresh(*svc, false);
  EXPECT_EQ(st.State, "throttled");
  EXPECT_EQ(st.Message, "近期已检查过预设更新");
  EXPECT_EQ(host_->asked.size(), asked) << "a fresh check asks nothing";
  clock_.Advance(std::chrono::hours(1));
  EXPECT_EQ(Refresh(*svc, false).State, "up-to-date") << "six hours later the host is asked again";
}

TEST_F(FeedTest, FailuresKeepTheTableAndStartTheCooldown) {
  auto svc = Make();
  Publish(builtin_ + 5);
  ASSERT_EQ(Refresh(*svc, true).State, "remote");

  const std::string failed = "预设更新暂不可用,继续使用现有预设。可稍后重试,或检查网络与上游代理设置";
  struct Case {
    std::string name;
    std::function<void()> publish;
    std::string err;
  };
  const Case cases[] = {
      {"rollback", [&] { Publish(builtin_ + 2); },
       Sprintf("预设 feed 版本 %d 低于当前 %d,按回滚拒绝", builtin_ + 2, builtin_ + 5)},
      {"bad signature",
       [&] {
         std::string doc = DocWithVersion(builtin_ + 9);
         host_->Publish(kBase, doc, signer_.Sign(doc + " "));
       },
       "预设 feed 签名无效"},
      {"signed by another key",
       [&] {
         Signer other;
         std::string doc = DocWithVersion(builtin_ + 9);
         host_->Publish(kBase, doc, HexEncode(other.Sign(doc)) + "  feed-v1.json\n");
       },
       "预设 feed 签名无效"},
      {"not found", [&] { host_->answers[std::string(kBase) + "feed-v1.json"] = {404, "", ""}; },
       "取 feed-v1.json 失败: HTTP 404"},
      {"oversized document",
       [&] { host_->answers[std::string(kBase) + "feed-v1.json"] = {200, std::string(kDocLimit + 1, ' '), ""}; },
       "feed-v1.json 超过 524288 字节上限"},
      {"oversized signature",
       [&] {
         Publish(builtin_ + 9);
         host_->answers[std::string(kBase) + "feed-v1.json.sig"] = {200, std::string(kSigLimit + 1, 'a'), ""};
       },
       "feed-v1.json.sig 超过 4096 字节上限"},
      {"unreachable", [&] { host_->answers.clear(); }, "取 feed-v1.json 失败: connection refused"},
  };
  for (const auto& c : cases) {
    c.publish();
    std::string err;
    Status st = Refresh(*svc, true, &err);
    EXPECT_EQ(st.State, "offline-use") << c.name;
    EXPECT_EQ(st.Message, failed) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
    EXPECT_EQ(provider::PresetVersion(), builtin_ + 5) << c.name << ": the table in effect stays";
    EXPECT_EQ(*ReadFile(dir_.path() + "/presets/feed-v1.json"), DocWithVersion(builtin_ + 5)) << c.name;
  }

  // Past the freshness window of the first success, a failure starts the
  // cool-down: unforced checks wait it out without asking; a forced one asks at once.
  clock_.Advance(std::chrono::hours(7));
  host_->answers.clear();
  ASSERT_EQ(Refresh(*svc, false).State, "offline-use");
  Publish(builtin_ + 7);
  size_t asked = host_->asked.size();
  clock_.Advance(std::chrono::minutes(9));
  std::string err = "unset";
  Status st = Refresh(*svc, false, &err);
  EXPECT_EQ(st.State, "offline-use");
  EXPECT_EQ(st.Message, failed);
  EXPECT_EQ(err, "") << "a cooling-down answer carries no error";
  EXPECT_EQ(host_->asked.size(), asked);
  clock_.Advance(std::chrono::minutes(2));
  EXPECT_EQ(Refresh(*svc, false).State, "remote") << "the cool-down is over";
}

TEST_F(FeedTest, CacheIsAppliedAtTheNextStart) {
  auto svc = Make();
  Status st = svc->LoadCache();
  EXPECT_EQ(st.State, "baseline");
  EXPECT_EQ(st.Message, "使用内置预设");

  Publish(builtin_ + 3);
  ASSERT_EQ(Refresh(*svc, true).State, "remote");
  provider::ClearPresetOverlay();  // a restart begins with the carried table

  auto again = Make();
  st = again->LoadCache();
  EXPECT_EQ(st.State, "cache");
  EXPECT_TRUE(st.Updated);
  EXPECT_EQ(st.Version, builtin_ + 3);
  EXPECT_EQ(st.Message, Sprintf("已加载本地缓存的预设表(版本 %d)", builtin_ + 3));
  EXPECT_EQ(again->LoadCache().State, "cache") << "the same version as the one in effect is accepted";
  EXPECT_TRUE(host_->asked.size() == 2) << "loading the cache makes no request";
}

TEST_F(FeedTest, DamagedCacheIsIgnored) {
  auto svc = Make();
  Publish(builtin_ + 3);
  ASSERT_EQ(Refresh(*svc, true).State, "remote");
  provider::ClearPresetOverlay();
  const std::string dir = dir_.path() + "/presets/";

  // A newer signature written over the old document no longer verifies.
  std::string newer = DocWithVersion(builtin_ + 4);
  std::ofstream(dir + "feed-v1.json.sig", std::ios::binary) << signer_.Sign(newer);
  Status st = svc->LoadCache();
  EXPECT_EQ(st.State, "baseline");
  EXPECT_EQ(st.Message, "预设缓存校验未通过,已忽略,使用内置预设");
  EXPECT_EQ(provider::PresetVersion(), builtin_);

  std::filesystem::remove(dir + "feed-v1.json.sig");
  EXPECT_EQ(svc->LoadCache().Message, "预设缓存缺少签名,已忽略,使用内置预设");

  // A cached table older than the one in effect is not applied.
  std::string old = DocWithVersion(builtin_ + 1);
  std::ofstream(dir + "feed-v1.json", std::ios::binary) << old;
  std::ofstream(dir + "feed-v1.json.sig", std::ios::binary) << signer_.Sign(old);
  Publish(builtin_ + 6);
  ASSERT_EQ(Refresh(*svc, true).State, "remote");
  std::ofstream(dir + "feed-v1.json", std::ios::binary) << old;
  std::ofstream(dir + "feed-v1.json.sig", std::ios::binary) << signer_.Sign(old);
  st = svc->LoadCache();
  EXPECT_EQ(st.State, "baseline");
  EXPECT_EQ(st.Message, "预设缓存不比当前生效的预设新,已忽略");
  EXPECT_EQ(st.Version, builtin_ + 6);
}

TEST_F(FeedTest, LockedKeyAndUnsignedStates) {
  Publish(builtin_ + 3);
  auto svc = Make();
  ASSERT_EQ(Refresh(*svc, true).State, "remote");

  bool locked = true;
  auto lockedSvc = Make([&](Options& o) { o.Locked = [&] { return locked; }; });
  Status st = lockedSvc->LoadCache();
  EXPECT_EQ(st.State, "locked");
  EXPECT_EQ(st.Message, "白标模式使用内置预设,不加载更新");
  EXPECT_EQ(st.Version, builtin_) << "the overlay is dropped";
  ASSERT_EQ(Refresh(*svc, true).State, "remote");
  size_t asked = host_->asked.size();
  st = Refresh(*lockedSvc, true);
  EXPECT_EQ(st.State, "locked");
  EXPECT_EQ(st.Message, "白标模式使用内置预设,不联网更新");
  EXPECT_EQ(provider::PresetVersion(), builtin_);
  EXPECT_EQ(host_->asked.size(), asked);

  auto unsignedSvc = Make([](Options& o) {
    o.PublicKey.clear();
    o.ReleaseKey = [] { return Result<std::string>(std::string()); };
  });
  std::string err;
  st = Refresh(*unsignedSvc, true, &err);
  EXPECT_EQ(st.State, "unsigned");
  EXPECT_EQ(st.Message, "此构建没有内置发布公钥,不拉取预设更新,使用内置预设");
  EXPECT_EQ(err, "");
  EXPECT_EQ(unsignedSvc->LoadCache().State, "baseline");

  auto badKey = Make([](Options& o) { o.PublicKey = "short"; });
  st = Refresh(*badKey, true, &err);
  EXPECT_EQ(st.State, "offline-use");
  EXPECT_EQ(st.Message, "发布公钥配置有误,继续使用现有预设");
  EXPECT_EQ(err, "发布公钥长度不对");
  EXPECT_EQ(host_->asked.size(), asked) << "no key state asks the host";
}

TEST_F(FeedTest, RedirectRule) {
  const std::string doc = DocWithVersion(builtin_ + 3);
  const std::string sig = signer_.Sign(doc);
  const std::string d = std::string(kBase) + "feed-v1.json";
  auto chain = [&](int hops, const std::string& last_target) {
    host_->answers.clear();
    std::string from = d;
    for (int i = 1; i <= hops; ++i) {
      std::string to = i == hops ? last_target : "https://feed.test/hop" + std::to_string(i);
      host_->answers[from] = {302, "", to};
      from = to;
    }
    host_->answers[last_target] = {200, doc, ""};
    host_->answers[d + ".sig"] = {200, sig, ""};
  };
  struct Case {
    std::string name;
    int hops;
    std::string target;
    std::string err;  // empty: the update goes through
  };
  const Case cases[] = {
      {"three hops on one host", 3, "https://feed.test/real/feed-v1.json", ""},
      {"relative target", 1, "/elsewhere/feed-v1.json", ""},
      {"a fourth hop", 4, "https://feed.test/real/feed-v1.json", "取 feed-v1.json 失败: 重定向过多"},
      {"another host", 1, "https://mirror.test/feed-v1.json", "取 feed-v1.json 失败: 预设 feed 不允许跨主机重定向"},
      {"down to plain http", 1, "http://feed.test/feed-v1.json",
       "取 feed-v1.json 失败: 预设 feed 地址必须是 https: \"http://feed.test/\""},
  };
  for (const auto& c : cases) {
    provider::ClearPresetOverlay();
    chain(c.hops, c.target);
    if (c.target.starts_with("/")) {
      host_->answers.erase(c.target);
      host_->answers["https://feed.test" + c.target] = {200, doc, ""};
    }
    auto svc = Make();
    std::string err;
    Status st = Refresh(*svc, true, &err);
    EXPECT_EQ(err, c.err) << c.name;
    EXPECT_EQ(st.State, c.err.empty() ? "remote" : "offline-use") << c.name;
  }
}

TEST(StatusJSON, KeysAndOrder) {
  Json j = Status{"remote", 7, true, "m"};
  EXPECT_EQ(j.dump(), R"({"state":"remote","version":7,"updated":true,"message":"m"})");
}

}  // namespace
}  // namespace deck::presetfeed

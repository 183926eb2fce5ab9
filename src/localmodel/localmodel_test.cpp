#include "localmodel/localmodel.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "base/fmt.h"

namespace deck::localmodel {
namespace {

namespace http = platform::http;
using Json = nlohmann::ordered_json;

// Answers by URL: a status and body, or a transport error.
struct Answer {
  int status = 200;
  std::string body{};
  std::optional<Error> err{};
};

class FakeTransport final : public http::Transport {
 public:
  explicit FakeTransport(std::map<std::string, Answer> answers) : answers_(std::move(answers)) {}
  Result<std::unique_ptr<http::ClientResponse>> RoundTrip(const http::ClientRequest& req) override {
    auto it = answers_.find(req.url);
    if (it == answers_.end()) {
      return Fail(Errorf("http: GET %s: %w", req.url, Error("Couldn't connect to server", http::ErrConnRefused)));
    }
    if (it->second.err) return Fail(*it->second.err);
    auto resp = std::make_unique<http::ClientResponse>(http::NewStringBody(it->second.body));
    resp->status = it->second.status;
    return resp;
  }

 private:
  std::map<std::string, Answer> answers_{};
};

Report DetectWith(std::map<std::string, Answer> answers) {
  DetectOptions o;
  o.ollamaURL = "http://ollama.test";
  o.lmStudioURL = "http://lms.test/";
  o.transport = std::make_shared<FakeTransport>(std::move(answers));
  return Detect(Context(), o);
}

// A socket bound to a free loopback port (listening when asked) and its
// address; -1 when the machine refuses.
std::pair<int, std::string> LoopbackSocket(bool listening) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listening && ::listen(fd, 8) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return {-1, ""};
  }
  return {fd, "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port))};
}

TEST(Detect, ReadsBothServersAndTheirModels) {
  Report r = DetectWith({
      {"http://ollama.test/api/version", {200, R"({"version":"0.14.2"})"}},
      {"http://ollama.test/api/tags",
       {200, R"({"models":[{"name":"qwen3:8b","size":5200000000,"modified_at":"2026-01-02T03:04:05Z"},{"name":"tiny"}]})"}},
      {"http://lms.test/v1/models", {200, R"({"data":[{"id":"google/gemma-3"},{"id":"qwen/qwen3-4b"}]})"}},
  });
  Json j = r;
  EXPECT_EQ(j["ollama"].dump(),
            R"({"kind":"ollama","running":true,"version":"0.14.2","endpoint":"http://ollama.test","anthropicCompatible":true,)"
            R"("models":[{"name":"qwen3:8b","sizeByte":5200000000,"modified":"2026-01-02T03:04:05Z"},{"name":"tiny"}]})");
  EXPECT_EQ(j["lmStudio"].dump(),
            R"({"kind":"lmstudio","running":true,"endpoint":"http://lms.test","anthropicCompatible":false,)"
            R"("models":[{"name":"google/gemma-3"},{"name":"qwen/qwen3-4b"}]})");
  EXPECT_FALSE(r.generatedAt.empty());

  auto hints = AutoMountHints(r);
  ASSERT_EQ(hints.size(), 2u);
  EXPECT_EQ(Json(hints[0]).dump(),
            R"({"name":"local-ollama","baseUrl":"http://ollama.test","exclusive":true,"reason":"detected ollama at http://ollama.test"})");
  EXPECT_EQ(hints[1].name, "local-lmstudio");
  EXPECT_EQ(hints[1].reason, "detected lmstudio at http://lms.test");
}

TEST(Detect, OllamaVersionDecidesTheAnthropicDialect) {
  struct Case {
    std::string version{};
    bool compatible{}, unknown{};
  } cases[] = {
      {"0.13.5", false, false}, {"0.14.0", true, false},  {"1.0.0", true, false},   {" v0.14.1-rc1 ", true, false},
      {"0.9+build", false, false}, {"1", false, true},   {"0.x.1", false, true},   {"", false, true},
  };
  for (const auto& c : cases) {
    Report r = DetectWith({{"http://ollama.test/api/version", {200, Json{{"version", c.version}}.dump()}},
                           {"http://ollama.test/api/tags", {200, R"({"models":[]})"}}});
    EXPECT_TRUE(r.ollama.running) << c.version;
    EXPECT_EQ(r.ollama.anthropicCompatible, c.compatible) << c.version;
    EXPECT_EQ(r.ollama.versionUnknown, c.unknown) << c.version;
  }
}

TEST(Detect, FailuresOtherThanARefusalAreReported) {
  // The model list fails: still running, the version kept, the list's error shown.
  Report r = DetectWith({{"http://ollama.test/api/version", {200, R"({"version":"0.15.0"})"}},
                         {"http://ollama.test/api/tags", {500, "boom"}},
                         {"http://lms.test/v1/models", {503, ""}}});
  EXPECT_TRUE(r.ollama.running);
  EXPECT_EQ(r.ollama.version, "0.15.0");
  EXPECT_TRUE(r.ollama.models.empty());
  EXPECT_EQ(r.ollama.probeError, "unexpected status 500");
  // LM Studio's failures are silent.
  EXPECT_FALSE(r.lmStudio.running);
  EXPECT_EQ(Json(r.lmStudio).dump(),
            R"({"kind":"lmstudio","running":false,"endpoint":"http://lms.test","anthropicCompatible":false})");
  EXPECT_EQ(AutoMountHints(r).size(), 1u);

  r = DetectWith({{"http://ollama.test/api/version", {200, "not json"}}});
  EXPECT_FALSE(r.ollama.running);
  EXPECT_NE(r.ollama.probeError.find("invalid JSON"), std::string::npos);

  r = DetectWith({{"http://ollama.test/api/version", {0, "", Error("timed out", http::ErrTimeout)}}});
  EXPECT_FALSE(r.ollama.running);
  EXPECT_EQ(r.ollama.probeError, "timed out");
}

TEST(Detect, NothingListeningIsNotAnError) {
  // A real refused connection on loopback, through the real client.
  auto [fd, closed] = LoopbackSocket(false);
  ::close(fd);

  DetectOptions o;
  o.ollamaURL = closed;
  o.lmStudioURL = closed;
  Report r = Detect(Context(), o);
  EXPECT_FALSE(r.ollama.running);
  EXPECT_EQ(r.ollama.probeError, "");
  EXPECT_FALSE(r.lmStudio.running);
  EXPECT_TRUE(AutoMountHints(r).empty());
}

TEST(Detect, AServerThatNeverAnswersIsAFailureNotAbsence) {
  // Listening but never accepting: the connection is made, no answer comes.
  auto [fd, silent] = LoopbackSocket(true);
  ASSERT_GE(fd, 0);

  DetectOptions o;
  o.ollamaURL = silent;
  o.lmStudioURL = silent;
  o.perRequest = std::chrono::milliseconds(200);
  Report r = Detect(Context(), o);
  ::close(fd);
  EXPECT_FALSE(r.ollama.running);
  EXPECT_FALSE(r.ollama.probeError.empty());
  EXPECT_EQ(r.ollama.probeError.find("refused"), std::string::npos) << r.ollama.probeError;
  EXPECT_FALSE(r.lmStudio.running);
  EXPECT_EQ(r.lmStudio.probeError, "");
}

TEST(IsConnRefused, KnowsTheRefusalTexts) {
  EXPECT_TRUE(isConnRefused(Error("dial tcp 127.0.0.1:11434: connect: connection refused")));
  EXPECT_TRUE(isConnRefused(Error("dial tcp: connectex: No connection could be made")));
  EXPECT_TRUE(isConnRefused(Error("the target machine actively refused it")));
  EXPECT_TRUE(isConnRefused(Errorf("http: %w", Error("Couldn't connect", http::ErrConnRefused))));
  EXPECT_FALSE(isConnRefused(Error("context deadline exceeded")));
}

TEST(ModelName, IsSafeAndShort) {
  struct Case {
    std::string path{}, want{};
  } cases[] = {
      {"C:\\Models\\Qwen3 8B.Q4_K_M.gguf", "qwen3-8b.q4_k_m"},
      {"/data/llama.safetensors", "llama"},
      {"/x/__Weird  Name!!.gguf", "weird-name"},
      {"/x/.gguf", "my-model"},
      {"/x/" + std::string(70, 'a') + ".gguf", std::string(60, 'a')},
      {"/x/" + std::string(59, 'b') + "_cc.gguf", std::string(59, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(modelNameFor(c.path), c.want) << c.path;
}

TEST(ImportHint, MatchesTheGoldenTexts) {
  struct Case {
    std::string engine{}, path{}, want{};
  } cases[] = {
      {"all", "C:\\Models\\Qwen3 8B.Q4_K_M.gguf",
       "## Ollama\n"
       "# 新建文本文件 Modelfile，内容如下：\n"
       "FROM \"C:/Models/Qwen3 8B.Q4_K_M.gguf\"\n"
       "# 在 PowerShell 中运行：\n"
       "ollama create qwen3-8b.q4_k_m -f Modelfile\n"
       "# 在 PowerShell 中运行：\n"
       "ollama run qwen3-8b.q4_k_m\n"
       "\n"
       "## LM Studio\n"
       "# 在 PowerShell 中运行：\n"
       "lms import 'C:\\Models\\Qwen3 8B.Q4_K_M.gguf'\n"
       "# lms import 可能会把文件移进 LM Studio 的模型目录；想保留原文件可加 --copy（以 lms import --help 为准）。\n"
       "# 也可以在 LM Studio 的「我的模型」里打开模型目录，把文件放进 发布者/模型名/ 子文件夹。\n"},
      {"ollama", "/data/llama.safetensors",
       "## Ollama\n"
       "# 这个文件看起来不是 GGUF；Ollama 直接导入 GGUF，其他格式（如 safetensors）请先查 Ollama 文档。\n"
       "# 新建文本文件 Modelfile，内容如下：\n"
       "FROM /data/llama.safetensors\n"
       "# 在 终端 中运行：\n"
       "ollama create llama -f Modelfile\n"
       "# 在 终端 中运行：\n"
       "ollama run llama\n"},
      {"ollama", "  ",
       "## Ollama\n"
       "# 新建文本文件 Modelfile，内容如下：\n"
       "FROM <模型文件路径>\n"
       "# 在 终端 中运行：\n"
       "ollama create my-model -f Modelfile\n"
       "# 在 终端 中运行：\n"
       "ollama run my-model\n"},
      {"lmstudio", "/home/me/it's.gguf",
       "## LM Studio\n"
       "# 在 终端 中运行：\n"
       "lms import '/home/me/it'\\''s.gguf'\n"
       "# lms import 可能会把文件移进 LM Studio 的模型目录；想保留原文件可加 --copy（以 lms import --help 为准）。\n"
       "# 也可以在 LM Studio 的「我的模型」里打开模型目录，把文件放进 发布者/模型名/ 子文件夹。\n"},
      {"lmstudio", "D:\\it's \xE2\x80\x99q.gguf",
       "## LM Studio\n"
       "# 在 PowerShell 中运行：\n"
       "lms import 'D:\\it''s \xE2\x80\x99\xE2\x80\x99q.gguf'\n"
       "# lms import 可能会把文件移进 LM Studio 的模型目录；想保留原文件可加 --copy（以 lms import --help 为准）。\n"
       "# 也可以在 LM Studio 的「我的模型」里打开模型目录，把文件放进 发布者/模型名/ 子文件夹。\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ImportHint(c.engine, c.path), c.want) << c.path;
}

TEST(ImportSteps, UnusablePathsBecomeThePlaceholder) {
  // A control character, and a double quote inside the Modelfile argument.
  auto steps = ImportSteps("ollama", "/x/a\tb\x01.gguf");
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].text, "FROM <模型文件路径>");
  EXPECT_EQ(steps[1].text, "ollama create my-model -f Modelfile");

  steps = ImportSteps("ollama", "/x/say \"hi\".gguf");
  EXPECT_EQ(steps[0].text, "FROM <模型文件路径>");
  EXPECT_EQ(steps[1].text, "ollama create say-hi -f Modelfile");

  steps = ImportSteps("other", "/m/a.GGUF");
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_EQ(steps[0].id, "ollamaModelfile");
  EXPECT_EQ(steps[3].id, "lmsImport");
  EXPECT_EQ(Json(steps[4]).dump(), R"({"id":"lmsImportMoves","kind":"note"})");
  EXPECT_EQ(Json(steps[0]).dump(), R"({"id":"ollamaModelfile","kind":"file","target":"Modelfile","text":"FROM /m/a.GGUF"})");
}

// The English hint has no Chinese in it: comments, notes and the path placeholder.
TEST(ImportHint, InEnglish) {
  const std::string en = ImportHint("", "", "en");
  EXPECT_NE(en.find("# Create the text file Modelfile with this content:\nFROM <model file path>"), std::string::npos) << en;
  EXPECT_NE(en.find("# Run in a terminal:\n"), std::string::npos) << en;
  EXPECT_NE(en.find("lms import"), std::string::npos) << en;
  for (unsigned char c : en) EXPECT_LT(c, 0xE3) << en;  // no CJK lead byte
  EXPECT_NE(ImportHint("ollama", "/m/x.bin", "en").find("does not look like GGUF"), std::string::npos);
}

}  // namespace
}  // namespace deck::localmodel

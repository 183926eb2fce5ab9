#include "resellerpack/resellerpack.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "hub/admin/admin.h"
#include "hub/admin/fake_hub_test_util.h"
#include "teampack/source/archive.h"

namespace deck::resellerpack {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A pack with two secret slots, one MCP server started by npx and one hook.
std::map<std::string, std::string> kitFiles() {
  return {
      {"teampack.yaml", "name: Team Kit\nversion: 1.0.0\n"},
      {"skills/review/SKILL.md", "# review\nRead the diff first.\n"},
      {"rules/style.md", "Use tabs.\n"},
      {"mcp/mcp.yaml",
       "servers:\n  - name: docs\n    command: npx\n    args: [\"-y\", \"@acme/docs-mcp\"]\n"
       "    env: {DOCS_TOKEN: \"${DOCS_TOKEN}\", WIKI_TOKEN: \"${WIKI_TOKEN}\"}\n"},
      {"env/secrets.yaml", "secrets:\n  - key: DOCS_TOKEN\n    description: docs\n  - key: WIKI_TOKEN\n"},
      {"hooks/hooks.yaml", "hooks:\n  - id: mark\n    event: user-prompt-submit\n    command: hooks/mark.sh\n"},
      {"hooks/mark.sh", "#!/bin/sh\necho marked\n"},
  };
}

void writeTree(const std::string& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [rel, text] : files) writeFile(dir + "/" + rel, text);
}

std::string gunzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// One header of the tar stream as a reader sees it.
struct Hdr {
  std::string name;  // the PAX path when one came first
  char type;
  std::string mode, uid, gid, uname, gname, mtime, prefix, rawName;
  std::string pax;   // the extended header's records, if any
  std::string paxName;
};

std::string field(const char* h, size_t off, size_t len) { return std::string(h + off, strnlen(h + off, len)); }

std::vector<Hdr> readTar(const std::string& tar) {
  std::vector<Hdr> out;
  std::string pending, pendingName;
  for (size_t off = 0; off + 512 <= tar.size();) {
    const char* h = tar.data() + off;
    if (std::all_of(h, h + 512, [](char c) { return c == 0; })) break;
    Hdr e;
    e.rawName = field(h, 0, 100);
    e.mode = field(h, 100, 8);
    e.uid = field(h, 108, 8);
    e.gid = field(h, 116, 8);
    const uint64_t size = std::stoull(field(h, 124, 12), nullptr, 8);
    e.mtime = field(h, 136, 12);
    e.type = h[156];
    e.uname = field(h, 265, 32);
    e.gname = field(h, 297, 32);
    e.prefix = field(h, 345, 155);
    const std::string data = tar.substr(off + 512, size);
    off += 512 + (size + 511) / 512 * 512;
    if (e.type == 'x') {
      pending = data;
      pendingName = e.rawName;
      continue;
    }
    e.name = e.prefix.empty() ? e.rawName : e.prefix + "/" + e.rawName;
    if (!pending.empty()) {
      e.pax = pending;
      e.paxName = pendingName;
      const size_t at = pending.find(" path=");
      e.name = pending.substr(at + 6, pending.size() - at - 7);
      pending.clear();
    }
    out.push_back(e);
  }
  return out;
}

class ResellerPackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    pack_ = root_ + "/pack";
    keys_ = root_ + "/data/resellerpack";
    UseUser("alice");
  }
  void TearDown() override { restore_.reset(); }
  void UseUser(const std::string& user) {
    restore_.reset();
    restore_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest(EnvFromMap({
        {"HOME", root_ + "/" + user},
        {"XDG_DATA_HOME", root_ + "/" + user + "/data"},
    })));
  }
  BuildOutcome build(const std::string& dir) {
    auto r = Build(dir);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : BuildOutcome{};
  }

  testutil::TempDir dir_{"resellerpack-test"};
  std::string root_, pack_, keys_;
  std::unique_ptr<EnvLookupRestore> restore_;
};

TEST_F(ResellerPackTest, TheArchiveDependsOnlyOnPathsAndContents) {
  writeTree(pack_, kitFiles());
  const BuildOutcome first = build(pack_);
  ASSERT_TRUE(first.built) << (first.view.Blocked.empty() ? "" : first.view.Blocked[0]);
  EXPECT_EQ(first.built->SHA256, Sha256Hex(first.built->Archive));
  EXPECT_EQ(first.built->SHA256.size(), 64u);

  // A copy with other times and modes, written in another order.
  const std::string copy = root_ + "/copy";
  auto files = kitFiles();
  for (auto it = files.rbegin(); it != files.rend(); ++it) writeFile(copy + "/" + it->first, it->second);
  for (const auto& [rel, _] : files) {
    const std::string p = copy + "/" + rel;
    struct utimbuf t{123456789, 987654321};
    ASSERT_EQ(::utime(p.c_str(), &t), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  }
  ASSERT_EQ(::chmod((copy + "/hooks/mark.sh").c_str(), 0755), 0);
  const BuildOutcome second = build(copy);
  ASSERT_TRUE(second.built);
  EXPECT_EQ(second.built->Archive, first.built->Archive);
  EXPECT_EQ(second.built->SHA256, first.built->SHA256);
  EXPECT_EQ(build(pack_).built->Archive, first.built->Archive);

  // The gzip header: no name or other field, time 0, best-compression flag, OS 0.
  const std::string& a = first.built->Archive;
  ASSERT_GT(a.size(), 10u);
  EXPECT_EQ(a.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x00", 10));
}

TEST_F(ResellerPackTest, TarEntriesAreFixedUstarHeadersInByteOrder) {
  const std::string longDir = std::string(120, 'd');
  const std::string longName = std::string(120, 'd') + "/" + std::string(90, 'f') + ".md";  // split over prefix
  const std::string tooLong = std::string(200, 'x') + "/" + std::string(120, 'y') + ".md";   // PAX
  auto files = teampack::MakeFiles({
      {"a/b/c.md", "deep\n"},
      {"文档/说明.md", "中文\n"},
      {longName, "long\n"},
      {tooLong, "longer\n"},
      {"Z.md", "upper\n"},
  });
  auto gz = deterministicTarGz(files);
  ASSERT_TRUE(gz) << gz.error().message();
  const std::vector<Hdr> entries = readTar(gunzip(*gz));

  std::vector<std::string> names;
  for (const Hdr& e : entries) names.push_back(e.name);
  const std::vector<std::string> want = {"Z.md", "a/", "a/b/", "a/b/c.md", longDir + "/", longName,
                                         std::string(200, 'x') + "/", tooLong, "文档/", "文档/说明.md"};
  EXPECT_EQ(names, want);
  for (const Hdr& e : entries) {
    const bool dir = e.name.back() == '/';
    EXPECT_EQ(e.type, dir ? '5' : '0') << e.name;
    EXPECT_EQ(e.mode, dir ? "0000755" : "0000644") << e.name;
    EXPECT_EQ(e.uid, "0000000");
    EXPECT_EQ(e.gid, "0000000");
    EXPECT_EQ(e.uname, "");
    EXPECT_EQ(e.gname, "");
    EXPECT_EQ(e.mtime, "00000000000");
    // A lone folder name over 100 bytes has no slash to split at either.
    const bool needsPax = e.name == tooLong || e.name.starts_with("文档") || e.name == std::string(200, 'x') + "/" ||
                          e.name == longDir + "/";
    EXPECT_EQ(!e.pax.empty(), needsPax) << e.name;
    if (needsPax) {
      // Only the path record, with its own length in front.
      const std::string rec = " path=" + e.name + "\n";
      EXPECT_EQ(e.pax, std::to_string(e.pax.size()) + rec) << e.name;
    }
  }
  const auto split = std::find_if(entries.begin(), entries.end(), [&](const Hdr& e) { return e.name == longName; });
  ASSERT_NE(split, entries.end());
  EXPECT_EQ(split->prefix, longDir);

  // The pack readers take it back whole.
  auto back = teampack::source::Untar(*gz, 0, 0, 0);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), files.size());
  for (const auto& [p, data] : files) {
    ASSERT_TRUE(back->count(p)) << p;
    EXPECT_EQ(*back->at(p), *data) << p;
  }
}

TEST_F(ResellerPackTest, OneFileTwoFoldersDeepMakesThreeEntries) {
  auto gz = deterministicTarGz(teampack::MakeFiles({{"outer/inner/file.md", "x"}}));
  ASSERT_TRUE(gz);
  const auto entries = readTar(gunzip(*gz));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "outer/");
  EXPECT_EQ(entries[1].name, "outer/inner/");
  EXPECT_EQ(entries[2].name, "outer/inner/file.md");
}

TEST_F(ResellerPackTest, ThePreviewCountsAndRiskLines) {
  writeTree(pack_, kitFiles());
  const BuildOutcome out = build(pack_);
  ASSERT_TRUE(out.built);
  const BuildView& v = out.view;
  EXPECT_EQ(v.Name, "Team Kit");
  EXPECT_EQ(v.Version, "1.0.0");
  EXPECT_EQ(v.Files, 7);
  int64_t bytes = 0;
  for (const auto& [_, t] : kitFiles()) bytes += static_cast<int64_t>(t.size());
  EXPECT_EQ(v.Bytes, bytes);
  EXPECT_EQ(v.Resources, (std::map<std::string, int64_t>{
                             {"skills", 1}, {"rules", 1}, {"agents", 0}, {"mcp", 1}, {"hooks", 1}, {"env", 2}}));
  ASSERT_GE(v.Risks.size(), 4u);
  EXPECT_EQ(v.Risks[0], "声明了 2 个密钥槽:终端用户需要在自己机器上填写个人密钥,资料包里不会带任何密钥值。");
  EXPECT_EQ(v.Risks[1], "含 1 个 MCP 服务:终端应用后会写入其已装工具的配置,如需密钥请在密钥槽里声明。");
  EXPECT_TRUE(v.Risks[2].starts_with("[提示] mark:事件触发时在本机执行:")) << v.Risks[2];
  EXPECT_TRUE(v.Risks[3].starts_with("[高风险] docs:按名字从网络拉取程序并执行")) << v.Risks[3];
  EXPECT_TRUE(v.Blocked.empty());

  ordered_json j = v;
  EXPECT_FALSE(j.contains("blocked"));
  EXPECT_EQ(j.begin().key(), "name");
  EXPECT_EQ(j["resources"].dump(), R"({"skills":1,"rules":1,"agents":0,"mcp":1,"hooks":1,"env":2})");
}

TEST_F(ResellerPackTest, PackProblemsAreBlockedLinesWithoutAnArchive) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> prepare;
    std::string wantPrefix;
  } cases[] = {
      {"case clash",
       [](const std::string& d) {
         writeFile(d + "/rules/Style.md", "x\n");
       },
       "路径只有大小写不同,终端会拒绝这样的包:rules/Style.md / rules/style.md。请重命名其中一个。"},
      {".git folder", [](const std::string& d) { writeFile(d + "/.git/HEAD", "ref: main\n"); },
       "目录里含有不安全的内容(符号链接、.git 目录或特殊文件)。请导出一份干净副本再发布。详情:"},
      {"symbolic link",
       [](const std::string& d) { ASSERT_EQ(::symlink("/etc/passwd", (d + "/rules/link.md").c_str()), 0); },
       "目录里含有不安全的内容(符号链接、.git 目录或特殊文件)。请导出一份干净副本再发布。详情:"},
      {"2,001 files",
       [](const std::string& d) {
         for (int i = 0; i < 1994; i++) writeFile(d + "/docs/f" + std::to_string(i) + ".md", "x");
       },
       "目录超过资料包体积或文件数上限(2000 个文件 / 单文件 1 MiB / 总计 8 MiB)。请删减内容。详情:"},
      {"a file over 1 MiB", [](const std::string& d) { writeFile(d + "/docs/big.md", std::string((1 << 20) + 1, 'x')); },
       "目录超过资料包体积或文件数上限(2000 个文件 / 单文件 1 MiB / 总计 8 MiB)。请删减内容。详情:"},
      {"no manifest", [](const std::string& d) { fs::remove(d + "/teampack.yaml"); }, "teampack: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string d = root_ + "/case" + std::to_string(n++);
    writeTree(d, kitFiles());
    c.prepare(d);
    const BuildOutcome out = build(d);
    EXPECT_FALSE(out.built) << c.name;
    ASSERT_FALSE(out.view.Blocked.empty()) << c.name;
    EXPECT_TRUE(out.view.Blocked[0].starts_with(c.wantPrefix)) << c.name << ": " << out.view.Blocked[0];
    EXPECT_EQ(out.view.Resources.size(), 6u) << c.name;
    EXPECT_TRUE(out.view.Risks.empty()) << c.name;
  }
  // Exactly 2,000 files still build.
  const std::string full = root_ + "/full";
  writeTree(full, kitFiles());
  for (int i = 0; i < 1993; i++) writeFile(full + "/docs/f" + std::to_string(i) + ".md", "x");
  EXPECT_TRUE(build(full).built);
}

TEST_F(ResellerPackTest, AFailingValidationGivesOneLinePerProblem) {
  auto files = kitFiles();
  files["agents/a.md"] = "---\nname: a\n---\napi_key: sk-ant-0123456789abcdefghijklmnop\n";
  files["mcp/mcp.yaml"] = "servers:\n  - name: docs\n    command: npx\n    env: {DOCS_TOKEN: sk-live-0123456789abcdefghij}\n";
  writeTree(pack_, files);
  const BuildOutcome out = build(pack_);
  EXPECT_FALSE(out.built);
  EXPECT_EQ(out.view.Name, "Team Kit");
  ASSERT_FALSE(out.view.Blocked.empty());
  for (const std::string& line : out.view.Blocked) {
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(std::string(TrimSpace(line)), line);
  }
}

TEST_F(ResellerPackTest, TheFolderMustBeUsable) {
  writeFile(root_ + "/plain.txt", "x");
  struct Case {
    std::string folder, want;
  } cases[] = {
      {"  ", "请先选择资料包目录"},
      {root_ + "/missing", "读取资料包目录失败,请确认目录存在且有权限: "},
      {root_ + "/plain.txt", "所选路径不是目录,请选择资料包所在的文件夹"},
  };
  for (const auto& c : cases) {
    auto r = Build(c.folder);
    ASSERT_FALSE(r) << c.folder;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
  }
}

bool verifies(const std::string& pubHex, std::string_view message, const std::string& sigHex) {
  auto pub = HexDecode(pubHex);
  auto sig = HexDecode(sigHex);
  if (!pub || !sig) return false;
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(pub->data()), pub->size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = k && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, k) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(k);
  return ok;
}

TEST_F(ResellerPackTest, AGeneratedKeySignsAndIsNeverReplaced) {
  auto none = LoadKey(keys_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Exists);
  EXPECT_EQ(ordered_json(*none).dump(), R"({"exists":false})");
  auto unsigned_ = SignWithKey(keys_, "x");
  ASSERT_FALSE(unsigned_);
  EXPECT_EQ(unsigned_.error().message(), "还没有签名密钥,请先在「资料包发布」里生成密钥");

  auto key = GenerateKey(keys_, false);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_TRUE(key->Exists);
  EXPECT_EQ(key->PubKeyHex.size(), 64u);
  const std::string path = keys_ + "/key.json";
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = ReadFile(path);
  ASSERT_TRUE(text);
  const ordered_json j = ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pubHex", "privSealed", "createdAt"}));
  EXPECT_EQ(j["pubHex"], key->PubKeyHex);
  EXPECT_TRUE(j["privSealed"].get<std::string>().starts_with("sbx1:"));
  EXPECT_EQ(j["createdAt"], key->CreatedAt);
  EXPECT_NE(text->find("\n  \"pubHex\""), std::string::npos);

  auto again = GenerateKey(keys_, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "resellerpack: 本机已有签名密钥;覆盖会让已发出的白标安装包验不过新资料包,如确需更换请先确认并显式强制重新生成");
  EXPECT_EQ(*ReadFile(path), *text);

  auto loaded = LoadKey(keys_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->PubKeyHex, key->PubKeyHex);
  EXPECT_EQ(loaded->CreatedAt, key->CreatedAt);

  const std::string message("archive bytes \0 with a NUL", 26);
  auto sig = SignWithKey(keys_, message);
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_EQ(sig->size(), 128u);
  EXPECT_EQ(*sig, ToLowerASCII(*sig));
  EXPECT_TRUE(verifies(key->PubKeyHex, message, *sig));
  EXPECT_FALSE(verifies(key->PubKeyHex, "other", *sig));

  // Overwrite makes a new key.
  auto fresh = GenerateKey(keys_, true);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->PubKeyHex, key->PubKeyHex);

  // Another account cannot open the seed.
  UseUser("bob");
  auto foreign = SignWithKey(keys_, message);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().message().starts_with("无法解密签名私钥(可能换了系统账户或设备),请重新生成密钥: "))
      << foreign.error().message();
}

TEST_F(ResellerPackTest, DamagedKeyFilesAreRefused) {
  auto key = GenerateKey(keys_, false);
  ASSERT_TRUE(key);
  const std::string path = keys_ + "/key.json";
  const ordered_json good = ordered_json::parse(*ReadFile(path));
  auto with = [&](const std::string& field, const std::string& value) {
    ordered_json j = good;
    j[field] = value;
    return j.dump(2);
  };
  struct Case {
    std::string name, content, loadErr, signErr;
  } cases[] = {
      {"too big", std::string(65537, ' '), "签名密钥文件异常过大", "签名密钥文件异常过大"},
      {"not JSON", "{", "签名密钥文件已损坏: ", "签名密钥文件已损坏: "},
      {"short public key", with("pubHex", key->PubKeyHex.substr(0, 62)), "签名密钥文件中的公钥不合法",
       "签名密钥文件中的公钥不合法"},
      {"seed in the clear", with("privSealed", std::string(64, 'a')), "签名密钥文件中的私钥不是密文,已拒绝使用",
       "签名密钥文件中的私钥不是密文,已拒绝使用"},
      {"upper-case public key", with("pubHex", ToUpperASCII(key->PubKeyHex)), "",
       "签名私钥与记录的公钥不匹配,密钥文件可能被改动,请重新生成密钥"},
      {"another key's public half", with("pubHex", std::string(64, '0')), "",
       "签名私钥与记录的公钥不匹配,密钥文件可能被改动,请重新生成密钥"},
  };
  for (const auto& c : cases) {
    writeFile(path, c.content);
    auto loaded = LoadKey(keys_);
    if (c.loadErr.empty()) {
      EXPECT_TRUE(loaded) << c.name;
    } else {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_TRUE(loaded.error().message().starts_with(c.loadErr)) << c.name << ": " << loaded.error().message();
      EXPECT_TRUE(loaded.error().message().ends_with(
          ";如无法修复,可备份后删除 key.json 并重新生成(会使已发出的白标安装包验不过新资料包)"))
          << loaded.error().message();
    }
    auto sig = SignWithKey(keys_, "m");
    ASSERT_FALSE(sig) << c.name;
    EXPECT_TRUE(sig.error().message().starts_with(c.signErr)) << c.name << ": " << sig.error().message();
  }
  // 65,536 bytes is still read (and then judged as JSON).
  writeFile(path, good.dump(2) + std::string(65536 - good.dump(2).size(), ' '));
  EXPECT_TRUE(LoadKey(keys_));
}

TEST_F(ResellerPackTest, TheVersionGrammar) {
  struct Case {
    std::string v;
    bool ok;
  } cases[] = {{"1.0.0", true},        {"v2_beta+build-7", true}, {std::string(64, '9'), true},
               {"", false},            {std::string(65, '9'), false}, {"1.0 beta", false},
               {"a/b", false},         {"版本1", false}};
  for (const auto& c : cases) EXPECT_EQ(!ValidateVersion(c.v, false), c.ok) << c.v;
  auto typed = ValidateVersion("a b", false);
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->message(), "版本号只能含字母、数字和 . _ + -(1-64 位),当前填写的是 \"a b\";请改写后再发布");
  EXPECT_TRUE(typed->Is(ErrVersionGrammar()));
  auto manifest = ValidateVersion("a/b", true);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->message(),
            "版本号只能含字母、数字和 . _ + -(1-64 位)。资料包 teampack.yaml 里的版本 \"a/b\" 不符合,请在「发布版本号」里填一个合规的版本(如 1.0.0),或修改 teampack.yaml");
}

TEST_F(ResellerPackTest, PublishChecksBeforeAndAfterTheUpload) {
  Built b;
  b.Name = "Team Kit";
  b.Version = "1.0.0";
  b.Archive = "archive";
  b.SHA256 = Sha256Hex(b.Archive);
  struct Sent {
    std::string slug, version, archive, sig;
    int calls = 0;
  };
  auto uploader = [](Sent& sent, Result<hub::admin::TeamPackMeta> answer) {
    return UploadFunc([&sent, answer](const Context&, std::string_view slug, std::string_view version,
                                      std::string_view archive, std::string_view sig) {
      sent = {std::string(slug), std::string(version), std::string(archive), std::string(sig), sent.calls + 1};
      return answer;
    });
  };
  const SignFunc signer = [](std::string_view a) -> Result<std::string> { return "sig:" + std::string(a); };
  const hub::admin::TeamPackMeta echoed{"2.0.0", "\"" + ToUpperASCII(b.SHA256) + "\"", 7, 1735776000};
  Built manifestBad = b;
  manifestBad.Version = "1.0 beta";
  Built huge = b;
  huge.Archive = std::string(kMaxArchiveBytes + 1, 'x');
  Built edge = b;
  edge.Archive = std::string(kMaxArchiveBytes, 'x');
  edge.SHA256 = Sha256Hex(edge.Archive);

  struct Case {
    std::string name;
    const Built* built;
    bool noSign;
    std::string slug, version;
    Result<hub::admin::TeamPackMeta> answer;
    std::string want;  // "" for success
    bool uploads;
  } cases[] = {
      {"no build", nullptr, false, "acme", "", echoed, "没有可发布的资料包,请先预览并修正阻断项", false},
      {"no signer", &b, true, "acme", "", echoed, "发布通道未配置", false},
      {"blank slug", &b, false, "  ", "", echoed, "未配置租户标识(slug),请先在经销商设置里补全", false},
      {"manifest version refused", &manifestBad, false, "acme", " ", echoed,
       "版本号只能含字母、数字和 . _ + -(1-64 位)。资料包 teampack.yaml 里的版本 \"1.0 beta\" 不符合", false},
      {"typed version refused", &b, false, "acme", std::string(65, '1'), echoed, "版本号只能含字母", false},
      {"too big", &huge, false, "acme", "", echoed, "资料包超过 Hub 上限,请删减内容", false},
      {"rejected", &b, false, "acme", "", Fail(hub::admin::MakeHubError(400, "version exists")),
       "Hub 拒绝了这份资料包,请按原因修正后重新发布: hub admin: version exists (HTTP 400)", true},
      {"denied", &b, false, "acme", "", Fail(hub::admin::MakeHubError(401, "bad token")),
       "上传到 Hub 失败,请检查网络与管理员令牌后重试: hub admin: bad token (HTTP 401)", true},
      {"no answer", &b, false, "acme", "", hub::admin::TeamPackMeta{},
       "Hub 没有返回发布结果,请稍后用「查看线上版本」确认", true},
      {"other digest", &b, false, "acme", "", hub::admin::TeamPackMeta{"1.0.0", std::string(64, 'a'), 7, 1},
       "已上传,但 Hub 回传的校验值与本地不一致,线上内容可能不完整。请重新发布一次", true},
      {"quoted upper-case digest", &b, false, " acme ", "", echoed, "", true},
      {"exactly the limit", &edge, false, "acme", "3.0",
       hub::admin::TeamPackMeta{"3.0", edge.SHA256, kMaxArchiveBytes, 1}, "", true},
  };
  for (const auto& c : cases) {
    Sent sent;
    auto r = Publish(Context(), uploader(sent, c.answer), c.noSign ? SignFunc() : signer, c.slug, c.version, c.built);
    EXPECT_EQ(sent.calls, c.uploads ? 1 : 0) << c.name;
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(sent.slug, "acme");
      EXPECT_EQ(sent.archive, c.built->Archive);
      EXPECT_EQ(sent.sig, "sig:" + c.built->Archive);
      EXPECT_EQ(r->SHA256, c.answer->SHA256) << "the hub's text, as sent";
      EXPECT_EQ(r->Version, c.answer->Version);
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.name << ": " << r.error().message();
  }
  // An empty version takes the manifest's; a 401 stays reachable for the caller.
  Sent sent;
  ASSERT_TRUE(Publish(Context(), uploader(sent, echoed), signer, "acme", "", &b));
  EXPECT_EQ(sent.version, "1.0.0");
  auto denied = Publish(Context(), uploader(sent, Fail(hub::admin::MakeHubError(401, "x"))), signer, "acme", "", &b);
  ASSERT_FALSE(denied);
  ASSERT_NE(denied.error().As<hub::admin::HubError>(), nullptr);
  EXPECT_EQ(denied.error().As<hub::admin::HubError>()->HTTPStatus, 401);
  auto signFails = Publish(Context(), uploader(sent, echoed), [](std::string_view) -> Result<std::string> {
    return Fail(Error("签名自检失败,已中止"));
  }, "acme", "", &b);
  ASSERT_FALSE(signFails);
  EXPECT_EQ(signFails.error().message(), "签名自检失败,已中止");
}

TEST_F(ResellerPackTest, PublishToALoopbackHub) {
  hub::admin::testing::FakeHub hub;
  ASSERT_FALSE(hub.url().empty());
  auto client = hub::admin::New(hub.url(), "admin-tok");
  ASSERT_TRUE(client);
  writeTree(pack_, kitFiles());
  const BuildOutcome out = build(pack_);
  ASSERT_TRUE(out.built);
  auto key = GenerateKey(keys_, false);
  ASSERT_TRUE(key);
  const auto c = *client;
  const UploadFunc upload = [c](const Context& ctx, std::string_view slug, std::string_view version,
                                std::string_view archive, std::string_view sig) {
    return c->PutDeckTeamPack(ctx, slug, version, archive, sig);
  };
  const SignFunc sign = [this](std::string_view a) { return SignWithKey(keys_, a); };
  auto r = Publish(Context(), upload, sign, "beta", "", &*out.built);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Version, "1.0.0");
  EXPECT_EQ(r->SHA256, out.built->SHA256);
  EXPECT_EQ(r->Size, static_cast<int64_t>(out.built->Archive.size()));

  const auto reqs = hub.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "PUT");
  EXPECT_EQ(reqs[0]["path"], "/api/v2/admin/tenants/beta/deck-teampack");
  const ordered_json body = ordered_json::parse(reqs[0]["body"].get<std::string>());
  EXPECT_EQ(body["version"], "1.0.0");
  auto blob = StdEncoding.Decode(body["blob_base64"].get<std::string>());
  ASSERT_TRUE(blob);
  EXPECT_EQ(*blob, out.built->Archive);
  EXPECT_TRUE(verifies(key->PubKeyHex, *blob, body["sig_hex"].get<std::string>()));
  EXPECT_EQ(teampack::source::VerifySig(*HexDecode(key->PubKeyHex), *blob, body["sig_hex"].get<std::string>()), std::nullopt);

  hub.Mode(ordered_json{{"pack_sha256", std::string(64, 'e')}});
  auto mismatch = Publish(Context(), upload, sign, "beta", "", &*out.built);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().message().starts_with("已上传,但 Hub 回传的校验值与本地不一致"));
  hub.Mode(ordered_json{{"pack_sha256", ""}, {"pack_status", 400}});
  auto rejected = Publish(Context(), upload, sign, "beta", "", &*out.built);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message(),
            "Hub 拒绝了这份资料包,请按原因修正后重新发布: hub admin: version already published (HTTP 400)");
}

}  // namespace
}  // namespace deck::resellerpack

// The reseller's Ed25519 signing key: the seed sealed for the current user in
// key.json, never stored or left in memory in the clear longer than a call.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/time.h"
#include "resellerpack/resellerpack.h"
#include "secretbox/secretbox.h"

namespace deck::resellerpack {

using nlohmann::ordered_json;

namespace {

constexpr size_t kSeedBytes = 32;

// One lock for the process: a key is never read while it is being written.
std::mutex& keyMu() {
  static std::mutex mu;
  return mu;
}

// Clears what it guards when the scope ends, on every path.
struct Wipe {
  std::string& s;
  ~Wipe() { zero(s); }
};

struct KeyPair {
  EVP_PKEY* pkey = nullptr;
  ~KeyPair() { EVP_PKEY_free(pkey); }  // OpenSSL clears the private half on free
};

Result<void> derive(const std::string& seed, KeyPair& kp, std::string& pub) {
  kp.pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  if (kp.pkey == nullptr) return Fail(Error("ed25519: cannot derive the key pair"));
  unsigned char raw[32];
  size_t n = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(kp.pkey, raw, &n) != 1 || n != sizeof raw) {
    return Fail(Error("ed25519: cannot read the public key"));
  }
  pub = HexEncode(std::string_view(reinterpret_cast<const char*>(raw), n));
  return {};
}

Result<std::string> signRaw(EVP_PKEY* pkey, std::string_view message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return Fail(Error("ed25519: no signing context"));
  std::string sig(64, '\0');
  size_t len = sig.size();
  const bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                                 reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || len != 64) return Fail(Error("ed25519: signing failed"));
  return sig;
}

bool verifyRaw(EVP_PKEY* pkey, std::string_view message, const std::string& sig) {
  unsigned char raw[32];
  size_t n = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(pkey, raw, &n) != 1) return false;
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, n);
  if (pub == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pub) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pub);
  return ok;
}

std::string keyPath(const std::string& folder) { return JoinPath(folder, kKeyFileName); }

}  // namespace

void zero(std::string& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void to_json(ordered_json& j, const KeyInfo& v) {
  j = ordered_json::object();
  j["exists"] = v.Exists;
  if (!v.PubKeyHex.empty()) j["pubKeyHex"] = v.PubKeyHex;
  if (!v.CreatedAt.empty()) j["createdAt"] = v.CreatedAt;
}

Result<KeyFile> readKeyFile(const std::string& folder) {
  const std::string path = keyPath(folder);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  std::string data;
  char buf[8192];
  while (data.size() <= static_cast<size_t>(kMaxKeyFileBytes)) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return Fail(ErrnoError("read " + path, code));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (data.size() > static_cast<size_t>(kMaxKeyFileBytes)) return Fail(Error("签名密钥文件异常过大"));
  KeyFile kf;
  try {
    const ordered_json j = ordered_json::parse(data);
    if (!j.is_object()) throw std::runtime_error("json: cannot unmarshal " + std::string(j.type_name()) + " into key file");
    if (auto it = j.find("pubHex"); it != j.end() && !it->is_null()) kf.PubHex = it->get<std::string>();
    if (auto it = j.find("privSealed"); it != j.end() && !it->is_null()) kf.PrivSealed = it->get<std::string>();
    if (auto it = j.find("createdAt"); it != j.end() && !it->is_null()) kf.CreatedAt = it->get<std::string>();
  } catch (const std::exception& e) {
    return Fail(Errorf("签名密钥文件已损坏: %w", Error(e.what())));
  }
  auto pub = HexDecode(kf.PubHex);
  if (!pub || pub->size() != 32) return Fail(Error("签名密钥文件中的公钥不合法"));
  if (!kf.PrivSealed.starts_with(secretbox::kPrefix)) return Fail(Error("签名密钥文件中的私钥不是密文,已拒绝使用"));
  return kf;
}

Result<KeyInfo> GenerateKey(const std::string& folder, bool overwrite) {
  std::lock_guard lock(keyMu());
  const std::string path = keyPath(folder);
  auto st = Lstat(path);
  if (!st && !st.error().Is(ErrNotExist())) {
    return Fail(Errorf("无法检查签名密钥文件,请确认目录可写后重试: %w", st.error()));
  }
  if (st && !overwrite) {
    return Fail(Error("resellerpack: 本机已有签名密钥;覆盖会让已发出的白标安装包验不过新资料包,如确需更换请先确认并显式强制重新生成"));
  }
  std::string seed(kSeedBytes, '\0');
  Wipe wipeSeed{seed};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), static_cast<int>(seed.size())) != 1) {
    return Fail(Errorf("生成随机数失败,请稍后重试: %w", Error("crypto/rand: RAND_bytes failed")));
  }
  KeyPair kp;
  std::string pub;
  if (auto r = derive(seed, kp, pub); !r) return Fail(r.error());
  auto sealed = secretbox::Seal(seed);
  if (!sealed) return Fail(Errorf("无法加密保存签名私钥(系统凭据保护不可用),未生成密钥: %w", sealed.error()));
  if (!sealed->starts_with(secretbox::kPrefix)) return Fail(Error("封存结果不是密文,已中止,未生成密钥"));
  const std::string created = FormatRFC3339(Now());
  ordered_json j = ordered_json::object();
  j["pubHex"] = pub;
  j["privSealed"] = *sealed;
  j["createdAt"] = created;
  auto write = [&]() -> Result<void> {
    if (auto r = MkdirAll(folder, 0700); !r) return r;
    return atomicfile::WriteFile(path, j.dump(2) + "\n", 0600);
  };
  if (auto r = write(); !r) return Fail(Errorf("保存签名密钥失败,请检查磁盘空间与目录权限: %w", r.error()));
  return KeyInfo{true, pub, created};
}

Result<KeyInfo> LoadKey(const std::string& folder) {
  std::lock_guard lock(keyMu());
  auto kf = readKeyFile(folder);
  if (!kf) {
    if (kf.error().Is(ErrNotExist())) return KeyInfo{};
    return Fail(Errorf("%w;如无法修复,可备份后删除 %s 并重新生成(会使已发出的白标安装包验不过新资料包)", kf.error(),
                       kKeyFileName));
  }
  return KeyInfo{true, kf->PubHex, kf->CreatedAt};
}

Result<std::string> SignWithKey(const std::string& folder, std::string_view message) {
  std::lock_guard lock(keyMu());
  auto kf = readKeyFile(folder);
  if (!kf) {
    if (kf.error().Is(ErrNotExist())) return Fail(Error("还没有签名密钥,请先在「资料包发布」里生成密钥"));
    return Fail(kf.error());
  }
  auto opened = secretbox::Open(kf->PrivSealed);
  if (!opened) return Fail(Errorf("无法解密签名私钥(可能换了系统账户或设备),请重新生成密钥: %w", opened.error()));
  std::string seed = std::move(*opened);
  Wipe wipeSeed{seed};
  zero(*opened);
  if (seed.size() != kSeedBytes) return Fail(Error("签名私钥长度不对,请重新生成密钥"));
  KeyPair kp;
  std::string pub;
  if (auto r = derive(seed, kp, pub); !r) return Fail(r.error());
  if (pub != kf->PubHex) return Fail(Error("签名私钥与记录的公钥不匹配,密钥文件可能被改动,请重新生成密钥"));
  auto sig = signRaw(kp.pkey, message);
  if (!sig) return Fail(sig.error());
  if (!verifyRaw(kp.pkey, message, *sig)) return Fail(Error("签名自检失败,已中止"));
  return HexEncode(*sig);
}

}  // namespace deck::resellerpack

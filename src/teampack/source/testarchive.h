// For the package's tests: tar archives written entry by entry (links, pipes,
// extended headers and lying sizes included), gzip members, and Ed25519 keys
// that sign. Nothing is checked in as a blob.
#pragma once

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"

namespace deck::teampack::source::testarchive {

// A table row's outcome: success when want is empty, else that error of kind.
template <class R>
void ExpectOutcome(const R& got, const std::string& what, const std::string& want, const Error& kind) {
  if (want.empty()) {
    EXPECT_TRUE(got) << what << ": " << got.error().message();
    return;
  }
  ASSERT_FALSE(got) << what;
  EXPECT_EQ(got.error().message(), want) << what;
  EXPECT_TRUE(got.error().Is(kind)) << what;
}

struct TarEntry {
  TarEntry(std::string n, char t = '0', std::string d = {}, std::string l = {},
           std::map<std::string, std::string> p = {})
      : name(std::move(n)), type(t), data(std::move(d)), link(std::move(l)), pax(std::move(p)) {}
  std::string name;
  char type;
  std::string data;
  std::string link;
  std::map<std::string, std::string> pax;  // written as an 'x' header before the entry
};

inline void putOctal(char* field, size_t width, uint64_t v) {
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(v));
}

inline std::string header(const std::string& name, char type, uint64_t size, const std::string& link) {
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  putOctal(h.data() + 100, 8, 0644);
  putOctal(h.data() + 108, 8, 0);
  putOctal(h.data() + 116, 8, 0);
  putOctal(h.data() + 124, 12, size);
  putOctal(h.data() + 136, 12, 1700000000);
  h[156] = type;
  std::memcpy(h.data() + 157, link.data(), std::min<size_t>(link.size(), 100));
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

inline std::string padded(std::string data) {
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

inline std::string paxRecords(const std::map<std::string, std::string>& kv) {
  std::string out;
  for (const auto& [k, v] : kv) {
    const std::string body = " " + k + "=" + v + "\n";
    size_t len = body.size() + 1;
    while (std::to_string(len).size() + body.size() != len) ++len;
    out += std::to_string(len) + body;
  }
  return out;
}

inline std::string tar(const std::vector<TarEntry>& entries, bool end = true) {
  std::string out;
  for (const auto& e : entries) {
    if (!e.pax.empty()) {
      const std::string rec = paxRecords(e.pax);
      out += header("PaxHeaders/x", 'x', rec.size(), "") + padded(rec);
    }
    out += header(e.name, e.type, e.data.size(), e.link) + padded(e.data);
  }
  if (end) out += std::string(1024, '\0');
  return out;
}

// One gzip member.
inline std::string gzip(const std::string& data, int level = 6) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string tgz(const std::vector<TarEntry>& entries) { return gzip(tar(entries)); }

// An Ed25519 key pair made for one test.
class Signer {
 public:
  Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~Signer() { EVP_PKEY_free(key_); }
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  std::string publicKey() const {
    std::string out(32, '\0');
    size_t n = out.size();
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(out.data()), &n);
    return out;
  }
  std::string sign(const std::string& msg) const {
    std::string sig(64, '\0');
    size_t n = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

}  // namespace deck::teampack::source::testarchive

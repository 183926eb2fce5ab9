// The tar.gz reader of published packs and their signature check. The
// archive is inflated on demand into a bounded stream and read entry by entry
// with a tar reader of our own, so every size is judged before it is read.
#include "teampack/source/archive.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "teampack/source/source.h"

namespace deck::teampack::source {

namespace {

// The stream bound was reached and more bytes followed.
const Error& errBound() {
  static const Error& e = *new Error("decompressed stream over its bound");
  return e;
}
const Error& errUnexpectedEOF() {
  static const Error& e = *new Error("unexpected EOF");
  return e;
}
const Error& errHeader() {
  static const Error& e = *new Error("archive/tar: invalid tar header");
  return e;
}

// Concatenated gzip members as one stream, each member's checksum verified.
class gzipReader {
 public:
  explicit gzipReader(std::string_view in) : in_(in) {}
  gzipReader(const gzipReader&) = delete;
  gzipReader& operator=(const gzipReader&) = delete;
  ~gzipReader() {
    if (started_) inflateEnd(&z_);
  }

  std::optional<Error> open() {
    if (in_.empty()) return Error("EOF");
    if (in_.size() < 10) return errUnexpectedEOF();
    if (static_cast<unsigned char>(in_[0]) != 0x1f || static_cast<unsigned char>(in_[1]) != 0x8b || in_[2] != 8) {
      return Error("gzip: invalid header");
    }
    std::memset(&z_, 0, sizeof z_);
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return Error("gzip: cannot start the decompressor");
    started_ = true;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in_.data()));
    z_.avail_in = static_cast<uInt>(in_.size());
    return std::nullopt;
  }

  // 0 at the end of the last member.
  Result<size_t> read(char* buf, size_t n) {
    if (done_) return size_t{0};
    while (true) {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = static_cast<uInt>(n);
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const size_t got = n - z_.avail_out;
      if (rc == Z_STREAM_END) {
        if (z_.avail_in == 0) {
          done_ = true;
        } else if (inflateReset(&z_) != Z_OK) {
          return Fail("gzip: cannot restart the decompressor");
        }
        if (got > 0 || done_) return got;
        continue;
      }
      if (rc == Z_OK) {
        if (got > 0) return got;
        continue;
      }
      if (rc == Z_BUF_ERROR && z_.avail_in == 0) return Fail(errUnexpectedEOF());
      if (rc == Z_DATA_ERROR && z_.msg && std::string_view(z_.msg) == "incorrect data check") {
        return Fail("gzip: invalid checksum");
      }
      return Fail(Sprintf("gzip: %s", z_.msg ? z_.msg : "corrupt input"));
    }
  }

 private:
  std::string_view in_;
  z_stream z_{};
  bool started_ = false;
  bool done_ = false;
};

// Hands out bytes until its count is used up; then one probe byte tells a
// stream of exactly the allowed length from a longer one.
class limitedReader {
 public:
  limitedReader(gzipReader& src, int64_t remaining) : src_(src), remaining_(remaining) {}

  Result<size_t> read(char* buf, size_t n) {
    if (remaining_ <= 0) {
      char probe;
      auto got = src_.read(&probe, 1);
      if (!got) return Fail(got.error());
      if (*got == 0) return size_t{0};
      return Fail(errBound());
    }
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), remaining_));
    auto got = src_.read(buf, want);
    if (!got) return Fail(got.error());
    remaining_ -= static_cast<int64_t>(*got);
    return got;
  }

  // Exactly n bytes, or how many came before the end (0 at a clean end).
  Result<size_t> readFull(char* buf, size_t n) {
    size_t have = 0;
    while (have < n) {
      auto got = read(buf + have, n - have);
      if (!got) return Fail(got.error());
      if (*got == 0) break;
      have += *got;
    }
    return have;
  }

 private:
  gzipReader& src_;
  int64_t remaining_;
};

constexpr size_t kBlock = 512;

struct tarHeader {
  std::string name;
  char type = 0;
  int64_t size = 0;
};

std::string cstr(const char* p, size_t n) {
  const char* end = static_cast<const char*>(std::memchr(p, 0, n));
  return std::string(p, end ? static_cast<size_t>(end - p) : n);
}

// Octal (with blanks and NULs around) or the base-256 form of large values.
std::optional<int64_t> parseNumber(const char* p, size_t n) {
  if (n > 0 && (static_cast<unsigned char>(p[0]) & 0x80)) {
    if (static_cast<unsigned char>(p[0]) & 0x40) return std::nullopt;  // negative
    uint64_t v = static_cast<unsigned char>(p[0]) & 0x7f;
    for (size_t i = 1; i < n; ++i) {
      if (v >> 55) return std::nullopt;
      v = (v << 8) | static_cast<unsigned char>(p[i]);
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  std::string_view s = TrimSpace(std::string_view(p, n));
  s = Trim(s, std::string_view("\0 ", 2));
  if (s.empty()) return 0;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '7' || v > (INT64_MAX >> 3)) return std::nullopt;
    v = v * 8 + (c - '0');
  }
  return v;
}

bool checksumOK(const char* blk) {
  auto want = parseNumber(blk + 148, 8);
  if (!want) return false;
  int64_t unsigned_sum = 0, signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    const char c = (i >= 148 && i < 156) ? ' ' : blk[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return *want == unsigned_sum || *want == signed_sum;
}

// "len key=value\n" records; only the keys that change an entry are kept.
std::optional<Error> parsePAX(std::string_view data, std::map<std::string, std::string>& out) {
  while (!data.empty()) {
    const size_t sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0) return errHeader();
    size_t len = 0;
    for (char c : data.substr(0, sp)) {
      if (c < '0' || c > '9' || len > data.size()) return errHeader();
      len = len * 10 + static_cast<size_t>(c - '0');
    }
    if (len <= sp + 1 || len > data.size() || data[len - 1] != '\n') return errHeader();
    std::string_view rec = data.substr(sp + 1, len - sp - 2);
    const size_t eq = rec.find('=');
    if (eq == std::string_view::npos) return errHeader();
    out[std::string(rec.substr(0, eq))] = std::string(rec.substr(eq + 1));
    data.remove_prefix(len);
  }
  return std::nullopt;
}

class tarReader {
 public:
  explicit tarReader(limitedReader& r) : r_(r) {}

  // nullopt at the end of the archive.
  Result<std::optional<tarHeader>> next() {
    if (auto e = skip(unread_ + pad_)) return Fail(*e);
    unread_ = pad_ = 0;
    std::map<std::string, std::string> pax;
    std::string long_name;
    bool have_long = false;
    while (true) {
      std::array<char, kBlock> blk{};
      auto got = r_.readFull(blk.data(), kBlock);
      if (!got) return Fail(got.error());
      if (*got == 0) return std::optional<tarHeader>();
      if (*got < kBlock) return Fail(errUnexpectedEOF());
      if (std::all_of(blk.begin(), blk.end(), [](char c) { return c == 0; })) {
        auto second = r_.readFull(blk.data(), kBlock);
        if (!second) return Fail(second.error());
        if (*second == 0) return std::optional<tarHeader>();
        if (*second < kBlock) return Fail(errUnexpectedEOF());
        if (std::all_of(blk.begin(), blk.end(), [](char c) { return c == 0; })) return std::optional<tarHeader>();
        return Fail(errHeader());
      }
      if (!checksumOK(blk.data())) return Fail(errHeader());
      tarHeader h;
      h.type = blk[156];
      auto size = parseNumber(blk.data() + 124, 12);
      if (!size) return Fail(errHeader());
      h.size = *size;
      const bool ustar = std::memcmp(blk.data() + 257, "ustar\0" "00", 8) == 0;
      h.name = cstr(blk.data(), 100);
      if (ustar) {
        const std::string prefix = cstr(blk.data() + 345, 155);
        if (!prefix.empty()) h.name = prefix + "/" + h.name;
      }
      if (h.type == 'x' || h.type == 'L' || h.type == 'K') {
        // Extended records describe the entry that follows; they are not entries.
        std::string data;
        if (auto e = readData(h.size, data)) return Fail(*e);
        if (h.type == 'x') {
          if (auto e = parsePAX(data, pax)) return Fail(*e);
        } else if (h.type == 'L') {
          long_name = cstr(data.data(), data.size());
          have_long = true;
        }
        continue;
      }
      if (have_long) h.name = long_name;
      if (auto it = pax.find("path"); it != pax.end()) h.name = it->second;
      if (auto it = pax.find("size"); it != pax.end()) {
        int64_t dec = 0;
        if (it->second.empty()) return Fail(errHeader());
        for (char c : it->second) {
          if (c < '0' || c > '9' || dec > (INT64_MAX - 9) / 10) return Fail(errHeader());
          dec = dec * 10 + (c - '0');
        }
        h.size = dec;
      }
      if (h.type == '\0') h.type = HasSuffix(h.name, "/") ? '5' : '0';
      if (h.size < 0) return Fail(errHeader());
      unread_ = h.size;
      pad_ = (kBlock - static_cast<size_t>(h.size % static_cast<int64_t>(kBlock))) % kBlock;
      return std::optional<tarHeader>(std::move(h));
    }
  }

  // At most n bytes of the current entry's content.
  Result<std::string> content(int64_t n) {
    std::string out;
    const int64_t want = std::min(n, unread_);
    if (auto e = readData(want, out, false)) return Fail(*e);
    unread_ -= want;
    return out;
  }

 private:
  // The whole of an extended header's data plus its block fill.
  std::optional<Error> readData(int64_t size, std::string& out, bool with_pad = true) {
    out.clear();
    char buf[65536];
    int64_t left = size;
    while (left > 0) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(left, sizeof buf));
      auto got = r_.readFull(buf, want);
      if (!got) return got.error();
      out.append(buf, *got);
      if (*got < want) return errUnexpectedEOF();
      left -= static_cast<int64_t>(*got);
    }
    if (with_pad) return skip((kBlock - static_cast<size_t>(size % static_cast<int64_t>(kBlock))) % kBlock);
    return std::nullopt;
  }

  std::optional<Error> skip(int64_t n) {
    char buf[65536];
    while (n > 0) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(n, sizeof buf));
      auto got = r_.readFull(buf, want);
      if (!got) return got.error();
      if (*got < want) return errUnexpectedEOF();
      n -= static_cast<int64_t>(want);
    }
    return std::nullopt;
  }

  limitedReader& r_;
  int64_t unread_ = 0;
  size_t pad_ = 0;
};

Error readFailure(const Error& e) {
  if (e.Is(errBound())) return Errorf("%w: 解压后体积过大", ErrLimit());
  return Errorf("tar 读取失败: %w", e);
}

bool isRootDirEntry(std::string_view name) { return CleanPath(ReplaceAll(name, "\\", "/")) == "."; }

std::optional<Error> checkFileDirClash(const FileMap& files) {
  for (const auto& [name, bytes] : files) {
    std::string dir = name;
    while (true) {
      const size_t slash = dir.rfind('/');
      if (slash == std::string::npos) break;
      dir.resize(slash);
      if (files.contains(dir)) return Errorf("%w: %s 既是文件又是目录", ErrUnsafeEntry(), dir);
    }
  }
  return std::nullopt;
}

// One common top folder is cut, so packing a folder and packing from inside
// it give the same table.
FileMap stripTopDir(FileMap files) {
  if (files.empty()) return files;
  std::string top;
  for (const auto& [name, bytes] : files) {
    const size_t slash = name.find('/');
    if (slash == std::string::npos) return files;
    const std::string first = name.substr(0, slash);
    if (top.empty()) top = first;
    if (first != top) return files;
  }
  FileMap out;
  for (auto& [name, bytes] : files) out.emplace(name.substr(top.size() + 1), bytes);
  return out;
}

}  // namespace

Result<std::string> cleanEntryName(std::string_view raw) {
  auto refuse = [&](std::string_view reason) { return Fail(Errorf("%w: 条目 %q %s", ErrUnsafeEntry(), raw, reason)); };
  if (raw.empty()) return refuse("名称为空");
  if (raw.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) return refuse("含反斜杠或空字符");
  if (raw[0] == '/') return refuse("是绝对路径");
  if (raw.size() >= 2 && raw[1] == ':') return refuse("含盘符");
  for (const auto& seg : Split(raw, "/")) {
    if (seg == "..") return refuse("含 ..");
    if (seg.find(':') != std::string::npos) return refuse("路径段含冒号");
    if (ToLowerASCII(seg) == ".git") return refuse("含 .git");
  }
  std::string clean = CleanPath(raw);
  if (clean == "." || clean == ".." || HasPrefix(clean, "../") || HasPrefix(clean, "/")) return refuse("路径不合法");
  return clean;
}

Result<FileMap> Untar(std::string_view archive, int max_files, int64_t max_file_bytes, int64_t max_total_bytes) {
  if (max_files < 1) max_files = kDefaultMaxFiles;
  if (max_file_bytes < 1) max_file_bytes = kDefaultMaxFileBytes;
  if (max_total_bytes < 1) max_total_bytes = kDefaultMaxTotalBytes;
  gzipReader gz(archive);
  if (auto e = gz.open()) return Fail(Errorf("不是有效的 tar.gz: %w", *e));
  limitedReader bounded(gz, max_total_bytes + kHeaderAllowance * max_files);
  tarReader tr(bounded);

  FileMap files;
  std::map<std::string, std::string> folded;  // lower case -> first form seen
  int64_t total = 0;
  int64_t entries = 0;
  while (true) {
    auto next = tr.next();
    if (!next) return Fail(readFailure(next.error()));
    if (!*next) break;
    const tarHeader& h = **next;
    if (++entries > 2 * static_cast<int64_t>(max_files)) return Fail(Errorf("%w: 归档条目过多", ErrLimit()));
    if (h.type == '0') {
      auto name = cleanEntryName(h.name);
      if (!name) return Fail(name.error());
      if (files.size() >= static_cast<size_t>(max_files)) return Fail(Errorf("%w: 文件数超过 %d", ErrLimit(), max_files));
      if (h.size > max_file_bytes) {
        return Fail(Errorf("%w: %s 超过单文件 %d 字节上限", ErrLimit(), *name, max_file_bytes));
      }
      auto [seen, fresh] = folded.try_emplace(lowerUnicode(*name), *name);
      if (!fresh) return Fail(Errorf("%w: 路径重复或仅大小写不同(%s / %s)", ErrUnsafeEntry(), seen->second, *name));
      auto data = tr.content(max_file_bytes + 1);
      if (!data) {
        if (data.error().Is(errBound())) return Fail(Errorf("%w: 解压后体积过大", ErrLimit()));
        return Fail(Errorf("读取 %s 失败: %w", *name, data.error()));
      }
      if (static_cast<int64_t>(data->size()) > max_file_bytes) {
        return Fail(Errorf("%w: %s 超过单文件 %d 字节上限", ErrLimit(), *name, max_file_bytes));
      }
      total += static_cast<int64_t>(data->size());
      if (total > max_total_bytes) return Fail(Errorf("%w: 总体积超过 %d 字节", ErrLimit(), max_total_bytes));
      files.emplace(std::move(*name), std::make_shared<const std::string>(std::move(*data)));
    } else if (h.type == '5') {
      if (isRootDirEntry(h.name)) continue;
      if (auto name = cleanEntryName(h.name); !name) return Fail(name.error());
    } else if (h.type == 'g') {
      continue;
    } else {
      return Fail(Errorf("%w: 条目 %q 类型不被允许(链接 / 设备 / 管道)", ErrUnsafeEntry(), h.name));
    }
  }
  // Read the compressed stream to its end, so the last member's checksum is
  // verified too (still within the bound).
  for (char buf[65536];;) {
    auto got = bounded.read(buf, sizeof buf);
    if (!got) return Fail(readFailure(got.error()));
    if (*got == 0) break;
  }
  if (auto e = checkFileDirClash(files)) return Fail(*e);
  return stripTopDir(std::move(files));
}

Result<std::string> decodeSig(std::string_view file) {
  if (file.size() == 64) return std::string(file);
  std::string_view text = TrimSpace(file);
  std::string field(text);
  if (auto fields = Fields(text); !fields.empty()) field = fields[0];
  if (field.size() == 128) {
    if (auto raw = HexDecode(field)) return *raw;
  }
  for (const Base64Encoding* enc : {&StdEncoding, &RawStdEncoding, &URLEncoding, &RawURLEncoding}) {
    auto raw = enc->Decode(field);
    if (raw && raw->size() == 64) return *raw;
  }
  return Fail("签名格式不对(应为 64 字节原始值、十六进制或 base64)");
}

std::optional<Error> VerifySig(std::string_view pubkey, std::string_view message, std::string_view sig_file) {
  if (pubkey.size() != 32) return Errorf("%w: 公钥长度应为 %d 字节", ErrBadSignature(), 32);
  auto sig = decodeSig(sig_file);
  if (!sig) return Errorf("%w: %v", ErrBadSignature(), sig.error());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pubkey.data()),
                                  pubkey.size()),
      EVP_PKEY_free);
  if (!key) return ErrBadSignature();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Pure Ed25519: no digest, no context.
  const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  if (!ok) return ErrBadSignature();
  return std::nullopt;
}

}  // namespace deck::teampack::source

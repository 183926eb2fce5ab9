#include "whitelabel/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <zlib.h>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"

namespace deck::whitelabel {

namespace {

constexpr size_t kBufSize = 4096;
constexpr uint32_t kMax32 = 0xFFFFFFFFu;

void le16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void le32(std::string& s, uint64_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

Error sysError(std::string_view what) { return Error(Sprintf("%s: %s", what, std::strerror(errno))); }

bool asciiOnly(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// General purpose flags: sizes in a data descriptor, and UTF-8 names.
uint32_t flagsFor(std::string_view name) { return 0x0008u | (asciiOnly(name) ? 0u : 0x0800u); }

}  // namespace

ZipWriter::ZipWriter(int fd) : fd_(fd) { buf_.reserve(kBufSize); }

Result<void> ZipWriter::flush() {
  std::string_view data = buf_;
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("write"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  buf_.clear();
  return {};
}

Result<void> ZipWriter::put(std::string_view data) {
  written_ += data.size();
  while (!data.empty()) {
    const size_t room = kBufSize - buf_.size();
    const size_t n = std::min(room, data.size());
    buf_.append(data.substr(0, n));
    data.remove_prefix(n);
    if (buf_.size() == kBufSize) {
      if (auto r = flush(); !r) return r;
    }
  }
  return {};
}

Result<void> ZipWriter::AddFile(std::string_view name, int src_fd) {
  if (closed_) return Fail(Error("zip: write to closed writer"));
  if (name.size() > 0xFFFF) return Fail(Error("zip: FileHeader.Name too long"));
  Entry e;
  e.name = std::string(name);
  e.offset = written_;
  std::string head;
  le32(head, 0x04034b50);
  le16(head, 20);  // version needed: deflate
  le16(head, flagsFor(name));
  le16(head, 8);  // deflate
  le16(head, 0);  // time
  le16(head, 0);  // date
  le32(head, 0);  // crc, sizes: in the data descriptor
  le32(head, 0);
  le32(head, 0);
  le16(head, static_cast<uint32_t>(name.size()));
  le16(head, 0);
  head += name;
  if (auto r = put(head); !r) return r;

  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(Error("zip: deflate init failed"));
  }
  struct End {
    z_stream* z;
    ~End() { deflateEnd(z); }
  } end{&zs};
  uLong crc = crc32(0L, Z_NULL, 0);
  char in[1 << 15];
  char out[1 << 15];
  bool eof = false;
  while (!eof) {
    const ssize_t n = ::read(src_fd, in, sizeof in);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("read"));
    }
    eof = n == 0;
    e.size += static_cast<uint64_t>(n);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(in), static_cast<uInt>(n));
    zs.next_in = reinterpret_cast<Bytef*>(in);
    zs.avail_in = static_cast<uInt>(n);
    do {
      zs.next_out = reinterpret_cast<Bytef*>(out);
      zs.avail_out = sizeof out;
      const int rc = deflate(&zs, eof ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return Fail(Error("zip: deflate failed"));
      const size_t have = sizeof out - zs.avail_out;
      e.compressed += have;
      if (auto r = put(std::string_view(out, have)); !r) return r;
    } while (zs.avail_out == 0);
  }
  if (e.size > kMax32 || e.compressed > kMax32 || e.offset > kMax32) {
    return Fail(Error("zip: file too large for this archive format"));
  }
  e.crc = static_cast<uint32_t>(crc);
  std::string desc;
  le32(desc, 0x08074b50);
  le32(desc, e.crc);
  le32(desc, e.compressed);
  le32(desc, e.size);
  if (auto r = put(desc); !r) return r;
  entries_.push_back(std::move(e));
  return {};
}

Result<void> ZipWriter::Close() {
  if (closed_) return Fail(Error("zip: writer closed twice"));
  closed_ = true;
  const uint64_t dir_start = written_;
  for (const Entry& e : entries_) {
    std::string c;
    le32(c, 0x02014b50);
    le16(c, 20);  // made by: version 2.0
    le16(c, 20);
    le16(c, flagsFor(e.name));
    le16(c, 8);
    le16(c, 0);
    le16(c, 0);
    le32(c, e.crc);
    le32(c, e.compressed);
    le32(c, e.size);
    le16(c, static_cast<uint32_t>(e.name.size()));
    le16(c, 0);  // extra
    le16(c, 0);  // comment
    le16(c, 0);  // disk
    le16(c, 0);  // internal attributes
    le32(c, 0);  // external attributes
    le32(c, e.offset);
    c += e.name;
    if (auto r = put(c); !r) return r;
  }
  const uint64_t dir_size = written_ - dir_start;
  if (entries_.size() > 0xFFFF || dir_start > kMax32) return Fail(Error("zip: too many entries"));
  std::string end;
  le32(end, 0x06054b50);
  le16(end, 0);
  le16(end, 0);
  le16(end, static_cast<uint32_t>(entries_.size()));
  le16(end, static_cast<uint32_t>(entries_.size()));
  le32(end, dir_size);
  le32(end, dir_start);
  le16(end, 0);
  if (auto r = put(end); !r) return r;
  return flush();
}

namespace {

Result<void> walk(ZipWriter& zw, const std::string& root, const std::string& rel) {
  const std::string dir = rel.empty() ? root : JoinPath(root, rel);
  auto entries = ListDir(dir);
  if (!entries) return Fail(entries.error());
  for (const DirEntry& ent : *entries) {
    const std::string child_rel = rel.empty() ? ent.name : rel + "/" + ent.name;
    const std::string path = JoinPath(root, child_rel);
    if (ent.is_dir) {
      if (auto r = walk(zw, root, child_rel); !r) return r;
      continue;
    }
    if (atomicfile::IsLeftoverCopy(ent.name)) continue;
    auto st = Stat(path);
    if (!st) return Fail(st.error());
    if (!st->IsRegular()) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Error(Sprintf("open %s: %s", path, std::strerror(errno))));
    auto r = zw.AddFile(child_rel, fd);
    ::close(fd);
    if (!r) return r;
  }
  return {};
}

}  // namespace

Result<void> defaultZipWalkDir(ZipWriter& zw, const std::string& dir) { return walk(zw, dir, ""); }

ZipWalkFn& zipWalkDir() {
  static ZipWalkFn fn = defaultZipWalkDir;
  return fn;
}

Result<void> writeZipAtomic(const std::string& zip_path, const std::string& dir) {
  const std::string folder = ParentDir(zip_path);
  const std::string base = zip_path.substr(zip_path.find_last_of('/') == std::string::npos
                                                ? 0
                                                : zip_path.find_last_of('/') + 1);
  auto rnd = RandomBytes(6);
  if (!rnd) return Fail(Errorf("create zip: %w", rnd.error()));
  const std::string tmp = JoinPath(folder, base + "." + HexEncode(*rnd) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errorf("create zip: %w", sysError("open " + tmp)));
  const auto abandon = [&](Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  {
    ZipWriter zw(fd);
    if (auto r = zipWalkDir()(zw, dir); !r) return abandon(Errorf("walk: %w", r.error()));
    if (auto r = zw.Close(); !r) return abandon(Errorf("close zip: %w", r.error()));
  }
  if (::fsync(fd) != 0) return abandon(Errorf("sync zip: %w", sysError("fsync")));
  const int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return abandon(Errorf("close zip: %w", sysError("close")));
  if (::chmod(tmp.c_str(), 0644) != 0) return abandon(Errorf("finalize zip: %w", sysError("chmod")));
  if (::rename(tmp.c_str(), zip_path.c_str()) != 0) return abandon(Errorf("finalize zip: %w", sysError("rename")));
  return {};
}

}  // namespace deck::whitelabel

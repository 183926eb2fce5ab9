#include "whitelabel/build.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace deck::whitelabel {

namespace {

Error errnoError(std::string_view what, const std::string& path) {
  return Error(Sprintf("%s %s: %s", what, path, std::strerror(errno)));
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Close() {
    int r = 0;
    if (fd_ >= 0) r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoError("write", path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

// Where a PE image keeps its data directories; empty when the file is not
// a PE image.
struct PEDirs {
  bool pe = false;
  uint32_t count = 0;
  uint32_t resourceSize = 0;
  uint32_t securitySize = 0;
};

Result<PEDirs> readPEDirs(int fd, const std::string& path) {
  PEDirs d;
  unsigned char dos[64];
  if (::pread(fd, dos, sizeof dos, 0) != static_cast<ssize_t>(sizeof dos)) return d;
  if (dos[0] != 'M' || dos[1] != 'Z') return d;
  const uint32_t nt = le32(dos + 0x3C);
  unsigned char head[24 + 112 + 16 * 8];
  const ssize_t n = ::pread(fd, head, sizeof head, nt);
  if (n < 24 + 2) return d;
  if (std::memcmp(head, "PE\0\0", 4) != 0) return d;
  const unsigned char* opt = head + 24;
  const uint16_t magic = le16(opt);
  size_t count_at = 0, dirs_at = 0;
  if (magic == 0x10b) {
    count_at = 92, dirs_at = 96;
  } else if (magic == 0x20b) {
    count_at = 108, dirs_at = 112;
  } else {
    return d;
  }
  d.pe = true;
  const size_t have = static_cast<size_t>(n) - 24;
  if (have < count_at + 4) return d;
  d.count = le32(opt + count_at);
  const auto dir_size = [&](uint32_t index) -> uint32_t {
    const size_t at = dirs_at + index * 8 + 4;
    if (index >= d.count || have < at + 4) return 0;
    return le32(opt + at);
  };
  d.resourceSize = dir_size(2);
  d.securitySize = dir_size(4);
  (void)path;
  return d;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const BuildResult& r) {
  j = {{"output_dir", r.output_dir},
       {"binary_path", r.binary_path},
       {"sidecar_path", r.sidecar_path},
       {"sha256", r.sha256},
       {"sidecar_sha256", r.sidecar_sha256}};
  if (!r.notes.empty()) j["notes"] = r.notes;
}

std::string slugify(std::string_view brand) {
  std::string out;
  bool in_run = false;
  for (char c : TrimSpace(brand)) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    if (keep) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  std::string s = ToLowerASCII(std::string(Trim(out, "-")));
  return s.empty() ? "deck" : s;
}

Result<void> copyFile(const std::string& src, const std::string& dst) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Fail(errnoError("open", src));
  const std::string tmp = dst + ".tmp";
  Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (out.get() < 0) return Fail(errnoError("open", tmp));
  const auto abandon = [&](Error e) {
    out.Close();
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errnoError("read", src));
    }
    if (n == 0) break;
    if (auto w = writeAll(out.get(), std::string_view(buf, static_cast<size_t>(n)), tmp); !w) {
      return abandon(w.error());
    }
  }
  // The umask may have narrowed the creation mode; the copy is a program.
  (void)::fchmod(out.get(), 0755);
  if (out.Close() != 0) {
    ::unlink(tmp.c_str());
    return Fail(errnoError("close", tmp));
  }
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    Error e = errnoError("rename", tmp);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  }
  return {};
}

Result<std::string> fileSHA256(const std::string& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Fail(errnoError("open", path));
  Sha256Hasher h;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoError("read", path));
    }
    if (n == 0) break;
    h.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  return DigestHex(h.Finish());
}

std::pair<std::string, std::optional<Error>> tryReplaceIcon(const std::string& exe_path,
                                                            const std::string& icon_path) {
  if (auto st = Stat(icon_path); !st) return {"", Errorf("icon %q not found: %w", icon_path, st.error())};
  Fd exe(::open(exe_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (exe.get() < 0) return {"", Errorf("open target exe: %w", errnoError("open", exe_path))};
  auto dirs = readPEDirs(exe.get(), exe_path);
  if (!dirs) return {"", dirs.error()};
  if (!dirs->pe) return {std::string(kNotPENote), std::nullopt};
  if (dirs->securitySize != 0) {
    return {"", Error("base binary is Authenticode-signed; sign the white-label exe AFTER building, not before")};
  }
  if (dirs->resourceSize == 0) return {"base binary has no resource section — icon replacement skipped", std::nullopt};
  // This build carries no editor for PE resources; the copy keeps its icon.
  return {"", Error("editing the icon resources of a Windows PE image is not supported by this build")};
}

Result<BuildResult> Build(BuildOpts opts) {
  Profile& p = opts.profile;
  if (auto v = p.Validate(); !v) return Fail(Errorf("profile invalid: %w", v.error()));
  if (opts.hmacKey.empty()) return Fail(Error("hmac key is required"));
  if (opts.baseBinaryPath.empty()) return Fail(Error("base binary path is required"));
  if (auto st = Stat(opts.baseBinaryPath); !st) return Fail(Errorf("base binary not accessible: %w", st.error()));
  if (!p.logo_base64.empty()) {
    auto logo = StdEncoding.Decode(p.logo_base64);
    if (!logo) return Fail(Errorf("logo_base64 is not valid base64: %w", logo.error()));
    if (logo->size() > kMaxLogoBytes) {
      return Fail(Errorf("logo exceeds %d bytes after decoding (got %d)", kMaxLogoBytes, logo->size()));
    }
  }
  p.version = kProfileVersion;
  if (p.created_at == Time{}) p.created_at = Time::FromUnix(Now().Unix()).Local();
  if (auto r = MkdirAll(opts.outputDir, 0755); !r) return Fail(Errorf("create output dir: %w", r.error()));

  BuildResult out;
  out.output_dir = opts.outputDir;
  std::string name = slugify(p.brand_name) + "-Deck";
  if (ToLowerASCII(opts.baseBinaryPath).ends_with(".exe")) name += ".exe";
  out.binary_path = JoinPath(opts.outputDir, name);
  if (auto r = copyFile(opts.baseBinaryPath, out.binary_path); !r) {
    return Fail(Errorf("copy base binary: %w", r.error()));
  }
  if (!opts.iconPath.empty()) {
    auto [note, err] = tryReplaceIcon(out.binary_path, opts.iconPath);
    if (err) {
      out.notes.push_back("icon replacement failed: " + err->message());
    } else if (!note.empty()) {
      out.notes.push_back(note);
    }
  }
  auto digest = p.Sign(opts.hmacKey);
  if (!digest) return Fail(Errorf("sign sidecar: %w", digest.error()));
  p.hmac = *digest;
  out.sidecar_path = JoinPath(opts.outputDir, kSidecarFileName);
  if (auto w = atomicfile::WriteFile(out.sidecar_path, MarshalIndent(p), 0644); !w) {
    return Fail(Errorf("write sidecar: %w", w.error()));
  }
  auto bin_sum = fileSHA256(out.binary_path);
  if (!bin_sum) return Fail(Errorf("hash binary: %w", bin_sum.error()));
  auto side_sum = fileSHA256(out.sidecar_path);
  if (!side_sum) return Fail(Errorf("hash sidecar: %w", side_sum.error()));
  out.sha256 = *bin_sum;
  out.sidecar_sha256 = *side_sum;
  return out;
}

}  // namespace deck::whitelabel

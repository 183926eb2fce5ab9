// Download, verification and hand-over of a new build of the program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "platform/http/client.h"
#include "platform/process/process.h"
#include "updater/gate.h"
#include "updater/scope.h"
#include "updater/selfupdater.h"

#ifndef DECK_RELEASE_SIGNING_KEY
#define DECK_RELEASE_SIGNING_KEY ""
#endif

namespace deck::updater {

namespace http = platform::http;

namespace {

constexpr size_t kSigBodyLimit = 64 << 10;
constexpr auto kDownloadLimit = std::chrono::minutes(30);
constexpr auto kSidecarLimit = std::chrono::seconds(120);

std::mutex g_hooks_mu;
std::function<Result<void>(const std::string&)> g_precheck;  // empty: CheckInstallDirWritable
std::function<void(int)> g_exit;                             // empty: end the process
std::atomic<int64_t> g_idle_ms{30000};
std::optional<std::string> g_test_key;
std::optional<std::string> g_test_exe;

Result<void> RunPrecheck(const std::string& exe) {
  std::function<Result<void>(const std::string&)> fn;
  {
    std::lock_guard lock(g_hooks_mu);
    fn = g_precheck;
  }
  return fn ? fn(exe) : CheckInstallDirWritable(exe);
}

void ExitProcess(int code) {
  std::function<void(int)> fn;
  {
    std::lock_guard lock(g_hooks_mu);
    fn = g_exit;
  }
  if (fn) return fn(code);
  std::fflush(nullptr);
  std::_Exit(code);
}

bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string LowerHex(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Result<std::string> HexDecode(std::string_view s) {
  if (s.size() % 2 != 0) return Fail(Error("encoding/hex: odd length hex string"));
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) {
      return Fail(Errorf("encoding/hex: invalid byte: U+%04X %s", int(static_cast<unsigned char>(hi < 0 ? s[i] : s[i + 1])),
                         Quote(std::string(1, hi < 0 ? s[i] : s[i + 1]))));
    }
    out.push_back(char(hi << 4 | lo));
  }
  return out;
}

std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

Result<std::unique_ptr<http::ClientResponse>> Get(const std::shared_ptr<http::Transport>& t, const std::string& url,
                                                   std::chrono::milliseconds limit) {
  http::ClientRequest req;
  req.url = url;
  req.timeout = limit;
  return http::Client(t).Do(req);
}

// Restarts an idle timer on every sign of progress and stops the transfer
// when it runs out.
class IdleGuard {
 public:
  explicit IdleGuard(std::chrono::milliseconds limit) : limit_(limit), last_(std::chrono::steady_clock::now()) {
    thread_ = std::thread([this] {
      std::unique_lock lock(mu_);
      while (!done_) {
        auto due = last_ + limit_;
        if (std::chrono::steady_clock::now() >= due) {
          fired_ = true;
          stop_.request_stop();
          return;
        }
        cv_.wait_until(lock, due);
      }
    });
  }
  ~IdleGuard() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Touch() {
    std::lock_guard lock(mu_);
    last_ = std::chrono::steady_clock::now();
  }
  bool Fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }
  std::stop_token Token() const { return stop_.get_token(); }

 private:
  std::chrono::milliseconds limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point last_;
  bool done_ = false;
  bool fired_ = false;
  std::stop_source stop_;
  std::thread thread_;
};

// The plain swap: a shell script run after this process ends replaces the
// executable (never leaving its path empty) and starts the result.
constexpr std::string_view kSwapScript = R"SH(#!/bin/sh
# Replaces the program with its downloaded update once it has exited.
exe=$1
bak=$2
new=$3
sleep 2
rm -f "$bak"
start() { [ -f "$1" ] && (cd "$(dirname "$1")" && setsid "$1" >/dev/null 2>&1 < /dev/null &); }
if ! ln -f "$exe" "$bak" 2>/dev/null && ! cp -p "$exe" "$bak"; then
  start "$exe"
elif ! mv -f "$new" "$exe" || [ ! -f "$exe" ]; then
  rm -f "$exe"
  mv -f "$bak" "$exe"
  start "$exe"
else
  rm -f "$bak" "$new"
  start "$exe"
fi
rm -f "$0"
)SH";

}  // namespace

const Error& ErrDownloadStalled() {
  static const Error& e = *new Error("download stalled: no data received");
  return e;
}

std::function<Result<void>(const std::string&)> SetPrecheckHook(std::function<Result<void>(const std::string&)> fn) {
  std::lock_guard lock(g_hooks_mu);
  return std::exchange(g_precheck, std::move(fn));
}

std::function<void(int)> SetExitHook(std::function<void(int)> fn) {
  std::lock_guard lock(g_hooks_mu);
  return std::exchange(g_exit, std::move(fn));
}

std::chrono::milliseconds SetDownloadIdleLimitForTest(std::chrono::milliseconds d) {
  return std::chrono::milliseconds(g_idle_ms.exchange(d.count()));
}

void SetSigningKeyForTest(std::optional<std::string> hex) {
  std::lock_guard lock(g_hooks_mu);
  g_test_key = std::move(hex);
}

void SetExecutableForTest(std::optional<std::string> path) {
  std::lock_guard lock(g_hooks_mu);
  g_test_exe = std::move(path);
}

namespace {

// The running executable as the system names it, links not yet resolved.
Result<std::string> CurrentExecutable() {
  {
    std::lock_guard lock(g_hooks_mu);
    if (g_test_exe) return *g_test_exe;
  }
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(ErrnoError("readlink /proc/self/exe", errno));
  return std::string(buf, size_t(n));
}

}  // namespace

Result<std::string> ResolveExecutable() {
  auto exe = CurrentExecutable();
  if (!exe) return Fail(exe.error());
  return ResolveLinks(*exe);
}

Error errMissingSidecar(std::string_view what, std::string_view url) {
  return Error(Sprintf("官方没有提供%s（%s，HTTP 404），为安全起见已停止更新。下一步：稍后重试，或到官网手动下载安装包", what,
                       url));
}

Result<std::string> hashFileSHA256(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Fail(Errorf("open downloaded file: %w", ErrnoError("open " + file, errno)));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  char buf[64 << 10];
  while (in) {
    in.read(buf, sizeof buf);
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf, size_t(in.gcount()));
  }
  bool bad = in.bad();
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  if (bad) return Fail(Errorf("hash file: %w", Error("read " + file + ": input/output error")));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

Result<void> VerifyFileChecksum(const std::shared_ptr<http::Transport>& transport, const std::string& url,
                                const std::string& file) {
  std::string sum_url = url + ".sha256";
  auto resp = Get(transport, sum_url, kSidecarLimit);
  if (!resp) return Fail(Errorf("checksum fetch failed (cannot verify integrity): %w", resp.error()));
  if ((*resp)->status == 404) return Fail(errMissingSidecar("校验文件", sum_url));
  if ((*resp)->status != 200) return Fail(Errorf("checksum download failed: HTTP %d from %s", (*resp)->status, sum_url));
  auto body = (*resp)->ReadAll();
  if (!body) return Fail(Errorf("read checksum body: %w", body.error()));
  auto words = Words(*body);
  if (words.empty()) return Fail(Errorf("empty checksum body from %s", sum_url));
  if (words[0].size() != 64) return Fail(Errorf("unexpected checksum format in %s", sum_url));
  auto got = hashFileSHA256(file);
  if (!got) return Fail(got.error());
  std::string want = LowerHex(words[0]);
  if (want != *got) {
    (void)::unlink(file.c_str());
    return Fail(Errorf("checksum mismatch: expected %s, got %s — download aborted", words[0], *got));
  }
  return {};
}

Result<std::string> decodeSignature(std::string_view body) {
  if (body.size() == 64) return std::string(body);
  std::string_view trimmed = TrimSpace(body);
  auto words = Words(trimmed);
  std::string_view word = words.empty() ? trimmed : words[0];
  if (word.size() == 128) {
    auto raw = HexDecode(word);
    if (!raw) return Fail(Errorf("decode hex signature: %w", raw.error()));
    return *raw;
  }
  return Fail(Errorf("unexpected signature length: %d bytes (want %d raw or %d hex)", int64_t(body.size()), 64, 128));
}

bool ed25519Verify(std::string_view key, std::string_view sig, std::string_view msg) {
  if (key.size() != 32 || sig.size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key.data()), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

Result<std::string> signingPublicKey() {
  std::string setting;
  {
    std::lock_guard lock(g_hooks_mu);
    setting = g_test_key ? *g_test_key : std::string(DECK_RELEASE_SIGNING_KEY);
  }
  std::string_view t = TrimSpace(setting);
  if (t.empty()) return std::string();
  auto raw = IsHex(t) ? HexDecode(t) : Result<std::string>(Fail(Error("encoding/hex: invalid byte")));
  if (!raw) return Fail(Errorf("invalid update signing public key (not hex): %w", raw.error()));
  if (raw->size() != 32) {
    return Fail(Errorf("invalid update signing public key size %d (want %d)", int64_t(raw->size()), 32));
  }
  return *raw;
}

Result<void> VerifySignature(const std::shared_ptr<http::Transport>& transport, const std::string& url,
                             const std::string& file, std::string_view key) {
  // Fail closed: a build without a release-signing key accepts nothing.
  if (key.empty()) return Fail(Error("no release-signing key in this build"));
  if (key.size() != 32) {
    return Fail(Errorf("configured ed25519 public key has wrong size %d (want %d)", int64_t(key.size()), 32));
  }
  std::string sig_url = url + ".sig";
  auto resp = Get(transport, sig_url, kSidecarLimit);
  if (!resp) return Fail(Errorf("signature fetch failed (cannot verify signature): %w", resp.error()));
  if ((*resp)->status == 404) return Fail(errMissingSidecar("签名文件", sig_url));
  if ((*resp)->status != 200) {
    return Fail(Errorf("signature download failed: HTTP %d from %s", (*resp)->status, sig_url));
  }
  std::string body;
  char buf[4096];
  while (body.size() < kSigBodyLimit) {
    auto n = (*resp)->Read(buf, std::min(sizeof buf, kSigBodyLimit - body.size()));
    if (!n) return Fail(Errorf("read signature body: %w", n.error()));
    if (*n == 0) break;
    body.append(buf, *n);
  }
  auto sig = decodeSignature(body);
  if (!sig) return Fail(sig.error());
  auto data = ReadFile(file);
  if (!data) return Fail(Errorf("read downloaded file for signature check: %w", data.error()));
  const bool ok = ed25519Verify(key, *sig, *data);
  if (!ok) {
    (void)::unlink(file.c_str());
    return Fail(Error("ed25519 signature verification failed — download aborted"));
  }
  return {};
}

Result<void> downloadFile(const std::string& url, const std::string& dest) {
  const std::chrono::milliseconds idle(g_idle_ms.load());
  IdleGuard guard(idle);
  auto stalled = [&](const Error& err) {
    return guard.Fired() ? Errorf("%w for %s: %v", ErrDownloadStalled(), FormatDuration(idle), err) : err;
  };
  http::ClientRequest req;
  req.url = url;
  req.timeout = kDownloadLimit;
  req.cancel = guard.Token();
  auto resp = http::Client().Do(req);
  if (!resp) return Fail(stalled(Errorf("HTTP GET failed: %w", resp.error())));
  if ((*resp)->status != 200) return Fail(Errorf("download failed: HTTP %d", (*resp)->status));
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return Fail(Errorf("failed to create file: %w", ErrnoError("open " + dest, errno)));
  guard.Touch();
  std::optional<Error> failure;
  for (;;) {
    auto chunk = (*resp)->ReadChunk();
    if (!chunk) {
      failure = chunk.error();
      break;
    }
    if (!*chunk) break;
    if (!(*chunk)->empty()) guard.Touch();
    const std::string& b = **chunk;
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::write(fd, b.data() + off, b.size() - off);
      if (n < 0) {
        failure = ErrnoError("write " + dest, errno);
        break;
      }
      off += size_t(n);
    }
    if (failure) break;
  }
  (*resp)->Close();
  // The download is an executable: owner-writable, runnable by all.
  if (!failure && ::fchmod(fd, 0755) != 0) failure = ErrnoError("chmod " + dest, errno);
  if (::close(fd) != 0 && !failure) failure = ErrnoError("close " + dest, errno);
  if (failure) {
    (void)::unlink(dest.c_str());
    return Fail(stalled(Errorf("failed to write downloaded data: %w", *failure)));
  }
  return {};
}

void SelfUpdater::SetStateDir(std::string dir) {
  std::lock_guard lock(mu_);
  stateDir_ = std::move(dir);
}

std::string SelfUpdater::StateDir() const {
  std::lock_guard lock(mu_);
  return stateDir_;
}

namespace {

Result<void> ApplyGated(const std::string& exe, const std::string& state_dir, const std::string& from,
                        const UpdateInfo& info) {
  GatePlan plan;
  plan.exePath = exe;
  plan.previousPath = exe + ".previous";
  plan.stateDir = state_dir;
  plan.fromVersion = from;
  plan.toVersion = info.latestVersion;
  plan.releaseNotes = info.releaseNotes;
  plan.nonce = NewNonce();
  plan.parentPid = ::getpid();
  plan.healthTimeoutMs = kDefaultHealthTimeoutMs;
  plan.createdAt = Now();
  (void)::unlink(plan.OutcomePath().c_str());
  if (auto r = WritePlan(plan); !r) return Fail(Errorf("failed to write update plan: %w", r.error()));
  const std::string new_path = exe + ".new";
  if (auto r = SwapInPlace(exe, new_path, plan.previousPath); !r) {
    RemovePlan(state_dir);
    return Fail(r.error());
  }
  if (auto r = spawnSupervisor(plan.previousPath, plan.PlanPath()); !r) {
    auto undo = UndoSwap(exe, new_path, plan.previousPath);
    RemovePlan(state_dir);
    if (undo) return Fail(Errorf("failed to start update supervisor, nothing changed: %w", r.error()));
    return Fail(Errorf("failed to start update supervisor (%v); undo swap failed: %v", r.error(), undo.error()));
  }
  ExitProcess(0);
  return {};
}

Result<void> ApplyPlain(const std::string& exe) {
  const std::string script = exe + ".update.sh";
  if (auto r = atomicfile::WriteFile(script, kSwapScript, 0644); !r) {
    return Fail(Errorf("failed to write update script: %w", r.error()));
  }
  platform::process::Command cmd;
  cmd.path = "sh";
  cmd.args = {script, exe, exe + ".bak", exe + ".new"};
  cmd.dir = ParentDir(exe);
  if (auto pid = platform::process::StartDetached(cmd); !pid) {
    return Fail(Errorf("failed to launch update script: %w", pid.error()));
  }
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

Result<void> SelfUpdater::ApplyUpdate() {
  auto info = CheckUpdate();
  if (!info) return Fail(Errorf("failed to check for updates: %w", info.error()));
  if (!info->updateAvailable) {
    return Fail(Errorf("no update available (current: %s, latest: %s)", currentVersion_, info->latestVersion));
  }
  if (info->downloadUrl.empty()) return Fail(Error("no download URL found for the latest release"));
  auto raw = CurrentExecutable();
  if (!raw) return Fail(Errorf("failed to get current executable path: %w", raw.error()));
  auto exe = ResolveLinks(*raw);
  if (!exe) return Fail(Errorf("failed to resolve executable path: %w", exe.error()));
  if (auto r = RunPrecheck(*exe); !r) return r;
  const std::string new_path = *exe + ".new";
  if (auto r = downloadFile(info->downloadUrl, new_path); !r) return Fail(Errorf("failed to download update: %w", r.error()));
  auto sidecars = http::DefaultTransport();
  if (auto r = VerifyFileChecksum(sidecars, info->downloadUrl, new_path); !r) {
    return Fail(Errorf("update integrity check failed: %w", r.error()));
  }
  auto key = signingPublicKey();
  if (!key) return Fail(Errorf("update signing key misconfigured: %w", key.error()));
  if (auto r = VerifySignature(sidecars, info->downloadUrl, new_path, *key); !r) {
    // Nothing unproven stays beside the executable.
    (void)::unlink(new_path.c_str());
    return Fail(Errorf("update signature check failed: %w", r.error()));
  }
  std::string state_dir = StateDir();
  if (!state_dir.empty()) return ApplyGated(*exe, state_dir, currentVersion_, *info);
  return ApplyPlain(*exe);
}

Result<void> RollbackToPrevious(const std::string& exe) {
  const std::string previous = exe + ".previous";
  const std::string aside = exe + ".rolledback";
  if (auto r = RestorePrevious(exe, previous, ".rolledback"); !r) return r;
  platform::process::Command cmd;
  cmd.path = exe;
  cmd.dir = ParentDir(exe);
  if (auto pid = platform::process::StartDetached(cmd); !pid) {
    // Back as it was: the restored build at ".previous", the set-aside one in place.
    if (::link(exe.c_str(), previous.c_str()) != 0) (void)::rename(exe.c_str(), previous.c_str());
    (void)::rename(aside.c_str(), exe.c_str());
    return Fail(Errorf("failed to launch previous version: %w", pid.error()));
  }
  ExitProcess(0);
  return {};
}

}  // namespace deck::updater

#include "dlengine/blobs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "dlengine/client/client.h"
#include "dlengine/errors.h"
#include "dlengine/manager.h"

namespace deck::dlengine {

const std::vector<BlobKind>& BlobKinds() {
  static const std::vector<BlobKind> kinds = {
      {"torrents", {".torrent"}, "选择 .torrent 文件", "BitTorrent 种子 (*.torrent)", "*.torrent"},
      {"plugins", {".fxplug", ".zip"}, "选择插件包", "插件包 (*.fxplug;*.zip)", "*.fxplug;*.zip"},
  };
  return kinds;
}

const BlobKind* FindBlobKind(std::string_view kind) {
  for (const auto& k : BlobKinds()) {
    if (k.name == kind) return &k;
  }
  return nullptr;
}

namespace {

// From the last dot of the file name, lower-cased; empty without one.
std::string extensionOf(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::string tooLarge() { return Sprintf("文件超过 %d MB 上限", static_cast<int>(kMaxBlobBytes / (1024 * 1024))); }

}  // namespace

Result<void> ValidateBlobFile(std::string_view kind, std::string_view path) {
  const BlobKind* k = FindBlobKind(kind);
  if (!k) return Fail(MakeError(kKindFile, "不支持的上传类型: " + std::string(kind)));
  const std::string_view p = TrimSpace(path);
  if (p.empty()) return Fail(MakeError(kKindFile, "没有选择文件"));
  const std::string ext = extensionOf(p);
  bool accepted = false;
  std::string wanted;
  for (const auto e : k->extensions) {
    accepted = accepted || ext == e;
    if (!wanted.empty()) wanted += " / ";
    wanted += e;
  }
  if (!accepted) return Fail(MakeError(kKindFile, "文件类型不对,需要 " + wanted + " 文件"));
  // A link is not followed: only the file itself is handed over.
  auto info = Lstat(p);
  if (!info) return Fail(MakeError(kKindFile, "无法读取所选文件,请确认它还在原位置", info.error()));
  if (!info->IsRegular()) return Fail(MakeError(kKindFile, "所选路径不是一个文件"));
  if (info->size > kMaxBlobBytes) return Fail(MakeError(kKindFile, tooLarge()));
  return {};
}

Result<std::string> readBlobFile(std::string_view path) {
  const std::string p(TrimSpace(path));
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(MakeError(kKindFile, "无法读取所选文件", deck::Error(std::strerror(errno))));
  std::string data;
  char buf[64 * 1024];
  // One byte past the limit tells a file that grew after the check.
  while (static_cast<int64_t>(data.size()) <= kMaxBlobBytes) {
    const size_t want = std::min<size_t>(sizeof buf, static_cast<size_t>(kMaxBlobBytes + 1) - data.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Fail(MakeError(kKindFile, "读取所选文件失败", deck::Error(std::strerror(e))));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (static_cast<int64_t>(data.size()) > kMaxBlobBytes) return Fail(MakeError(kKindFile, tooLarge()));
  return data;
}

Result<std::string> Manager::UploadBlobFile(const Context& ctx, std::string_view kind, std::string_view path) {
  if (auto r = ValidateBlobFile(kind, path); !r) return Fail(r.error());
  bool running = false;
  int port = 0;
  std::string key;
  {
    std::lock_guard l(mu_);
    running = state_ == StateRunning;
    port = agentPort_;
    key = accessKey_;
  }
  if (!running || port == 0) return Fail(MakeError(kKindBusy, "引擎未运行,请先启动下载引擎"));
  auto data = readBlobFile(path);
  if (!data) return Fail(data.error());
  auto id = client::UploadBlob(ctx, Sprintf("http://127.0.0.1:%d", port), key, std::string(kind), std::move(*data));
  // Neither the key nor the agent's answer in full reaches the page.
  if (!id) return Fail(MakeError(kKindUpload, "引擎没有接收这个文件", sanitizeErr(id.error(), {key})));
  return id;
}

}  // namespace deck::dlengine

#include "dlengine/capture.h"

#include <array>
#include <set>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "dlengine/errors.h"
#include "dlengine/manager.h"

namespace deck::dlengine {

namespace {

constexpr std::array<std::string_view, 6> kSchemes = {"http", "https", "ftp", "magnet", "ed2k", "thunder"};

bool supportedScheme(std::string_view s) {
  for (auto k : kSchemes)
    if (s == k) return true;
  return false;
}

bool hasControlOrBlank(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u == 127) return true;
  }
  return false;
}

// A URL of Go's reading with a host name (port and brackets removed).
bool parsesWithHost(std::string_view raw) {
  auto u = ParseURL(raw);
  return u && !u->Hostname().empty();
}

}  // namespace

nlohmann::ordered_json SubmitResult::ToJSON() const {
  nlohmann::ordered_json j{{"accepted", Accepted},
                           {"ignored", Ignored},
                           {"failed", Failed},
                           {"transactionIds", nlohmann::ordered_json::array()},
                           {"taskIds", nlohmann::ordered_json::array()}};
  for (const auto& id : TransactionIDs) j["transactionIds"].push_back(id);
  for (const auto& id : TaskIDs) j["taskIds"].push_back(id);
  if (!FirstError.empty()) j["firstError"] = FirstError;
  return j;
}

bool isWindowsReservedName(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string b = ToLowerASCII(base);
  if (b == "con" || b == "prn" || b == "aux" || b == "nul") return true;
  if (b.size() == 4 && (b.starts_with("com") || b.starts_with("lpt")) && b[3] >= '1' && b[3] <= '9') return true;
  return false;
}

Result<std::vector<std::string>> ValidateSubmit(const SubmitRequest& req) {
  if (req.URLs.empty()) return Fail("没有可提交的链接");
  if (req.URLs.size() > kMaxSubmitURLs)
    return Fail(Errorf("一次最多提交 %d 个链接(收到 %d 个)", kMaxSubmitURLs, req.URLs.size()));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (size_t i = 0; i < req.URLs.size(); ++i) {
    const size_t n = i + 1;
    std::string_view link = TrimSpace(req.URLs[i]);
    if (link.empty()) return Fail(Errorf("第 %d 个链接是空的", n));
    if (link.size() > kMaxSubmitURLBytes) return Fail(Errorf("第 %d 个链接太长(上限 %d 字节)", n, kMaxSubmitURLBytes));
    if (hasControlOrBlank(link)) return Fail(Errorf("第 %d 个链接含空白或控制字符", n));
    size_t colon = link.find(':');
    if (colon == std::string_view::npos || colon == 0 || !supportedScheme(ToLowerASCII(link.substr(0, colon))))
      return Fail(Errorf("第 %d 个链接不是支持的下载链接(支持 http / https / ftp / magnet / ed2k / thunder)", n));
    std::string scheme = ToLowerASCII(link.substr(0, colon));
    if ((scheme == "http" || scheme == "https" || scheme == "ftp") && !parsesWithHost(link))
      return Fail(Errorf("第 %d 个链接格式不对", n));
    if (seen.insert(std::string(link)).second) out.emplace_back(link);
  }
  std::string_view name = TrimSpace(req.FileName);
  if (!name.empty()) {
    if (out.size() != 1) return Fail("文件名只能配合单个链接使用");
    if (RuneCount(name) > kMaxSubmitFileNameRunes) return Fail(Errorf("文件名太长(上限 %d 字)", kMaxSubmitFileNameRunes));
    if (name == "." || name == ".." || name.find_first_of(std::string_view("/\\:*?\"<>|\0", 10)) != std::string_view::npos)
      return Fail("文件名含不允许的字符");
    for (char c : name)
      if (static_cast<unsigned char>(c) < 32 || c == 127) return Fail("文件名含不允许的字符");
    if (isWindowsReservedName(name)) return Fail("这个文件名是系统保留名(如 CON、NUL、COM1),换一个名字");
  }
  std::string_view referer = TrimSpace(req.Referer);
  if (!referer.empty()) {
    auto u = ParseURL(referer);
    std::string scheme = u ? ToLowerASCII(u->scheme) : "";
    if (!u || (scheme != "http" && scheme != "https") || u->Hostname().empty())
      return Fail("来源页必须是 http(s) 网址");
  }
  return out;
}

SubmitOutcome SubmitURLs(const Context& ctx, const CaptureSubmitFunc& submit, const SubmitRequest& req) {
  auto links = ValidateSubmit(req);
  if (!links) return {std::nullopt, links.error()};
  const std::string fileName(TrimSpace(req.FileName));
  const std::string referer(TrimSpace(req.Referer));
  SubmitResult res;
  auto failed = [&](const deck::Error& e) {
    ++res.Failed;
    if (res.FirstError.empty()) res.FirstError = e.message();
  };
  for (const auto& link : *links) {
    if (auto done = ctx.Err()) {
      failed(*done);
      continue;
    }
    client::DownloadRequest dr;
    dr.URL = link;
    dr.FileName = fileName;
    dr.Referrer = referer;
    auto r = submit(ctx, dr);
    if (!r) {
      failed(r.error());
      continue;
    }
    if (!*r) {
      ++res.Accepted;
      continue;
    }
    if ((*r)->Ignored) {
      ++res.Ignored;
      continue;
    }
    ++res.Accepted;
    for (const auto& id : (*r)->TransactionIDs) res.TransactionIDs.push_back(id);
    for (const auto& id : (*r)->TaskIDs) res.TaskIDs.push_back(id);
  }
  std::optional<deck::Error> err;
  if (res.Accepted == 0 && res.Ignored == 0 && res.Failed > 0) err = deck::Error(res.FirstError);
  return {res, err};
}

Result<client::CaptureSubmitResult> Manager::SubmitCapture(const Context& ctx, const client::DownloadRequest& req) {
  std::shared_ptr<client::Client> c;
  {
    std::lock_guard l(mu_);
    if (state_ == StateRunning) c = rpc_;
  }
  if (!c) return Fail(MakeError(kKindBusy, "引擎未运行,请先启动下载引擎"));
  return c->SubmitCapture(ctx, req, false);
}

}  // namespace deck::dlengine

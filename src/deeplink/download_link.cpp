/*
 * Turns the query of a download link into a DownloadRequest, or into the error shown to the user.
 * parseDownload cuts the fragment, parses the query strictly and checks every parameter name
 * before it looks at a value; then each address, the name and the referer go through their own
 * validator. The validators trim their input, return it otherwise unchanged and hold no state, so
 * they can be called on their own. The first failure ends the work, and no partly filled request
 * is returned.
 */
#include "deeplink/download_link.h"

#include <algorithm>
#include <set>

#include "base/fmt.h"
#include "base/strings.h"
#include "deeplink/text.h"
#include "provider/url.h"

namespace deck::deeplink {

namespace {

constexpr size_t kMaxDownloadURLBytes = 8192;
// Counted in characters, unlike the two byte limits: 255 three-byte characters are 765 bytes and
// still pass.
constexpr size_t kMaxFileNameRunes = 255;
constexpr size_t kMaxRefererBytes = 2048;

// Parameter names that would carry a login; such a link is refused outright.
const std::set<std::string, std::less<>>& credentialParamNames() {
  // Entries must be lower case, because parseDownload lower-cases a name before looking it up.
  static const std::set<std::string, std::less<>> kNames = {
      "cookie", "cookies", "header", "headers", "authorization", "auth",     "token",  "password", "passwd",
      "pwd",    "secret",  "apikey", "api_key", "key",           "user",     "username", "session"};
  return kNames;
}

// Any byte at or below a space, or DEL.
bool hasSpaceOrInvisible(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Plain char may be signed; without the cast the bytes of UTF-8 text would be negative and
    // count as <= 32.
    auto u = static_cast<unsigned char>(c);
    return u <= 32 || u == 127;
  });
}

}  // namespace

// Case is folded only in a copy used for comparing, so the returned address keeps the spelling of
// its path.
Result<std::string> ValidateDownloadURL(std::string_view raw) {
  std::string_view s = TrimSpace(raw);
  if (s.empty()) return Fail(Error("deeplink: 下载链接是空的"));
  if (s.size() > kMaxDownloadURLBytes) {
    return Fail(Errorf("deeplink: 下载链接过长(%d 字节,上限 %d)", s.size(), kMaxDownloadURLBytes));
  }
  if (hasSpaceOrInvisible(s)) return Fail(Error("deeplink: 下载链接里有空格或看不见的字符(含 + 号时请编码为 %2B)"));
  std::string lower = ToLowerASCII(s);
  // Magnet links have no host and so leave before the URL parsing below. The xt mark is also
  // accepted with its '=' still encoded, as in "xt%3Durn".
  if (HasPrefix(lower, "magnet:?")) {
    if (Contains(lower, "xt=urn:") || Contains(lower, "xt%3durn")) return std::string(s);
    return Fail(Error("deeplink: 磁力链接不完整(缺少 xt 标识)"));
  }
  size_t colon = lower.find(':');
  // Without a colon the scheme is empty and falls into the refusal below, which then quotes "".
  std::string scheme = colon == std::string::npos ? "" : lower.substr(0, colon);
  if (scheme != "http" && scheme != "https" && scheme != "ftp") {
    return Fail(Errorf("deeplink: 下载中心只接受 http / https / ftp / magnet 开头的链接(收到 %q)", truncateForErr(scheme)));
  }
  auto u = provider::ParseURL(s);
  if (!u) return Fail(Error("deeplink: 下载链接格式不对"));
  if (u->has_user) return Fail(Error("deeplink: 下载链接里不能带用户名和密码"));
  if (u->Hostname().empty()) return Fail(Error("deeplink: 下载链接缺少网站地址(主机名)"));
  return std::string(s);
}

// Only the part before the first dot counts, without trailing spaces: "Aux.tar.gz" gives "aux" and
// "nul " gives "nul", both reserved. "com0" fails the digit range and "lpt10" the length of four,
// so both are ordinary names.
bool isWindowsReservedName(std::string_view name) {
  std::string base = ToLowerASCII(TrimRight(name.substr(0, name.find('.')), " "));
  if (base == "con" || base == "prn" || base == "aux" || base == "nul") return true;
  return base.size() == 4 && (HasPrefix(base, "com") || HasPrefix(base, "lpt")) && base[3] >= '1' && base[3] <= '9';
}

Result<std::string> validateDownloadName(std::string_view raw) {
  std::string_view name = TrimSpace(raw);
  if (name.empty()) return Fail(Error("deeplink: 文件名是空的"));
  if (RuneCount(name) > kMaxFileNameRunes) return Fail(Errorf("deeplink: 文件名太长(上限 %d 字)", kMaxFileNameRunes));
  if (name == "." || name == ".." || HasSuffix(name, ".")) return Fail(Error("deeplink: 这不是一个有效文件名"));
  bool bad = std::any_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // Spaces inside a name are allowed here, unlike in addresses, so the bound is < 32 and not <=
    // 32.
    return u < 32 || u == 127 || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos;
  });
  if (bad) return Fail(Error("deeplink: 文件名里有不允许的字符(路径分隔符或 :*?\"<>|)"));
  if (isWindowsReservedName(name)) {
    return Fail(Error("deeplink: 这个文件名是系统保留名(如 CON、NUL、COM1),换一个名字"));
  }
  return std::string(name);
}

Result<std::string> validateReferer(std::string_view raw) {
  std::string_view s = TrimSpace(raw);
  // The referer is optional, so an empty one is a valid result and not an error.
  if (s.empty()) return std::string();
  if (s.size() > kMaxRefererBytes) return Fail(Errorf("deeplink: 来源页地址过长(上限 %d 字节)", kMaxRefererBytes));
  if (hasSpaceOrInvisible(s)) return Fail(Error("deeplink: 来源页地址里有空格或看不见的字符"));
  auto u = provider::ParseURL(s);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->Hostname().empty()) {
    return Fail(Error("deeplink: 来源页必须是 http(s) 网址"));
  }
  if (u->has_user) return Fail(Error("deeplink: 来源页地址里不能带用户名和密码"));
  return std::string(s);
}

Result<DownloadRequest> parseDownload(std::string_view remainder) {
  // One slash may stand before the query, so "?url=..." and "/?url=..." mean the same.
  std::string_view rest = TrimPrefix(remainder, "/");
  if (!HasPrefix(rest, "?")) return Fail(Error("deeplink: 这条链接里没有下载地址"));
  std::string_view raw_query = rest.substr(1);
  // The fragment has to go before parsing, or it would become part of the last value.
  raw_query = raw_query.substr(0, raw_query.find('#'));
  auto query = text::ParseQueryStrict(raw_query);
  if (!query) return Fail(Error("deeplink: 链接无法解析(下载地址里的 & 和 ? 需要先做 URL 编码)"));

  for (const auto& [name, value] : *query) {
    std::string lower = ToLowerASCII(name);
    if (lower == "url" || lower == "name" || lower == "referer") continue;
    if (credentialParamNames().contains(lower)) {
      return Fail(Errorf("deeplink: 链接里带了登录凭据类参数 %q,出于安全不接受", name));
    }
    return Fail(Errorf("deeplink: 链接里的 %q 参数不被支持(下载地址里的 & 需要先做 URL 编码)", name));
  }

  std::vector<std::string> urls = text::Values(*query, "url");
  if (urls.empty()) return Fail(Error("deeplink: 这条链接里没有下载地址"));
  // Repeats count here, since they are dropped only below: 21 copies of one address are refused.
  if (urls.size() > kMaxDownloadURLs) {
    return Fail(Errorf("deeplink: 一次最多只能带 %d 个下载链接(收到 %d 个)", kMaxDownloadURLs, urls.size()));
  }
  DownloadRequest req;
  for (const std::string& u : urls) {
    auto valid = ValidateDownloadURL(u);
    if (!valid) return Fail(valid.error());
    if (std::find(req.URLs.begin(), req.URLs.end(), *valid) == req.URLs.end()) req.URLs.push_back(std::move(*valid));
  }
  if (std::vector<std::string> names = text::Values(*query, "name"); !names.empty()) {
    // Compares the addresses as given, so a name with the same address twice is refused although
    // one would remain.
    if (names.size() > 1 || urls.size() > 1) return Fail(Error("deeplink: 文件名只能配合单个链接使用"));
    auto name = validateDownloadName(names[0]);
    if (!name) return Fail(name.error());
    req.FileName = std::move(*name);
  }
  if (std::vector<std::string> referers = text::Values(*query, "referer"); !referers.empty()) {
    if (referers.size() > 1) return Fail(Error("deeplink: 来源页只能写一次"));
    auto referer = validateReferer(referers[0]);
    if (!referer) return Fail(referer.error());
    req.Referer = std::move(*referer);
  }
  return req;
}

}  // namespace deck::deeplink

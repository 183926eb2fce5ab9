#include "teampack/source/source.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"

namespace deck::teampack::source {

using nlohmann::ordered_json;

#define DECK_SOURCE_ERROR(name, text)   \
  const Error& name() {                 \
    static const Error& e = *new Error(text);         \
    return e;                           \
  }
DECK_SOURCE_ERROR(ErrLocked, "teampack source: 白标模式不允许修改资料包来源")
DECK_SOURCE_ERROR(ErrBadSignature, "teampack source: 签名无效")
DECK_SOURCE_ERROR(ErrLimit, "teampack source: 超过体积或文件数上限")
DECK_SOURCE_ERROR(ErrUnsupportedKind, "teampack source: 不支持的来源类型")
DECK_SOURCE_ERROR(ErrUnsafeEntry, "teampack source: 不安全的路径或条目")
DECK_SOURCE_ERROR(ErrInvalidSource, "teampack source: 来源字段无效")
DECK_SOURCE_ERROR(ErrSourceNotFound, "teampack source: 来源不存在")
DECK_SOURCE_ERROR(ErrDuplicateSource, "teampack source: 该来源已登记")
DECK_SOURCE_ERROR(ErrSystemSource, "teampack source: 这是经销商预置的系统来源,不能删除;如需停用请联系你的经销商")
DECK_SOURCE_ERROR(ErrGitNotFound, "没有检测到 git(请先安装 Git)/ git was not found")
#undef DECK_SOURCE_ERROR

namespace {

bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// first char from `first`, the rest from `rest` (each a predicate)
template <class F, class R>
bool shape(std::string_view s, F first, R rest) {
  return !s.empty() && first(s[0]) && std::all_of(s.begin() + 1, s.end(), rest);
}

bool in(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

// user@host:path, the only form besides https that a git source may take.
bool scpLike(std::string_view repo) {
  const size_t at = repo.find('@');
  if (at == std::string_view::npos) return false;
  const size_t colon = repo.find(':', at + 1);
  if (colon == std::string_view::npos) return false;
  std::string_view user = repo.substr(0, at), host = repo.substr(at + 1, colon - at - 1),
                   path = repo.substr(colon + 1);
  return shape(user, alnum, [](char c) { return alnum(c) || in("._-", c); }) &&
         shape(host, alnum, [](char c) { return alnum(c) || in(".-", c); }) &&
         shape(path, [](char c) { return alnum(c) || in("._~", c); }, [](char c) { return alnum(c) || in("._~/-", c); });
}

}  // namespace

bool validID(std::string_view id) {
  return id.size() <= 64 && shape(id, alnum, [](char c) { return alnum(c) || in("._-", c); });
}

bool isLoopbackHost(std::string_view hostname) {
  if (ToLowerASCII(hostname) == "localhost") return true;
  const std::string h(hostname);
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(buf, one, 16) == 0 || (std::memcmp(buf, mapped, 12) == 0 && buf[12] == 127);
  }
  return false;
}

std::optional<Error> ValidateRepo(std::string_view repo) {
  if (repo.empty() || TrimSpace(repo) != repo) return Errorf("%w: git 仓库地址为空或带空白", ErrInvalidSource());
  if (HasPrefix(repo, "https://")) {
    auto u = ParseURL(repo);
    if (!u || u->Hostname().empty() || u->Hostname()[0] == '-') {
      return Errorf("%w: git 仓库地址不合法", ErrInvalidSource());
    }
    if (u->hasUser) return Errorf("%w: 仓库地址不要内嵌账号密码(请用 git 凭据管理器)", ErrInvalidSource());
    if (repo.find_first_of(std::string_view(" \t\r\n\0", 5)) != std::string_view::npos) {
      return Errorf("%w: git 仓库地址含空白", ErrInvalidSource());
    }
    return std::nullopt;
  }
  if (!scpLike(repo)) {
    return Errorf("%w: git 仓库只支持 https:// 或 git@host:path(本地目录请用本地来源)", ErrInvalidSource());
  }
  return std::nullopt;
}

std::optional<Error> ValidateRef(std::string_view ref) {
  if (ref.empty()) return std::nullopt;
  const bool shaped = ref.size() <= 200 && shape(ref, alnum, [](char c) { return alnum(c) || in("._/@+-", c); });
  if (!shaped || Contains(ref, "..") || Contains(ref, "//") || HasSuffix(ref, "/") || HasSuffix(ref, ".lock") ||
      HasSuffix(ref, ".") || Contains(ref, "@{")) {
    return Errorf("%w: git ref 不合法", ErrInvalidSource());
  }
  return std::nullopt;
}

std::optional<Error> validateSnapshotURL(std::string_view url) {
  auto u = ParseURL(url);
  if (!u || u->host.empty() || u->Hostname().empty()) return Errorf("%w: 快照地址不合法", ErrInvalidSource());
  if (u->hasUser) return Errorf("%w: 快照地址不要内嵌账号密码", ErrInvalidSource());
  const std::string scheme = ToLowerASCII(u->scheme);
  if (scheme == "https" || (scheme == "http" && isLoopbackHost(u->Hostname()))) return std::nullopt;
  return Errorf("%w: 快照地址必须是 https://", ErrInvalidSource());
}

std::optional<Error> validatePubKey(std::string_view key) {
  auto raw = HexDecode(TrimSpace(key));
  if (!raw || raw->size() != 32) return Errorf("%w: 公钥应为 %d 位十六进制(%d 字节)", ErrInvalidSource(), 64, 32);
  return std::nullopt;
}

std::optional<Error> validRoles(const std::vector<std::string>& roles) {
  if (roles.size() > static_cast<size_t>(kMaxRoles)) return Errorf("%w: 角色过多", ErrInvalidSource());
  for (size_t i = 0; i < roles.size(); ++i) {
    if (!validID(roles[i])) return Errorf("%w: 角色 ID %q 不合法", ErrInvalidSource(), roles[i]);
    if (std::find(roles.begin(), roles.begin() + static_cast<std::ptrdiff_t>(i), roles[i]) != roles.begin() + static_cast<std::ptrdiff_t>(i)) {
      return Errorf("%w: 角色 %q 重复", ErrInvalidSource(), roles[i]);
    }
  }
  return std::nullopt;
}

std::optional<Error> Source::Validate() const {
  if (RuneCount(Label) > kMaxLabel) return Errorf("%w: 名称过长", ErrInvalidSource());
  if (Kind == kKindGit) {
    if (auto e = ValidateRepo(Repo)) return e;
    if (auto e = ValidateRef(Ref)) return e;
  } else if (Kind == kKindHTTP) {
    if (auto e = validateSnapshotURL(URL)) return e;
    if (auto e = validatePubKey(PubKey)) return e;
  } else if (Kind == kKindLocal) {
    // A folder path here is absolute when it begins at the root.
    if (Path.empty() || Path[0] != '/') return Errorf("%w: 本地来源必须是绝对路径", ErrInvalidSource());
  } else {
    return Errorf("%w: %q", ErrUnsupportedKind(), Kind);
  }
  return validRoles(Roles);
}

std::string Source::locator() const {
  if (Kind == kKindGit) return "git|" + Repo + "|" + Ref;
  if (Kind == kKindHTTP) return "http|" + URL;
  // Paths compare exactly here: case and backslashes are part of the name.
  if (Kind == kKindLocal) return "local|" + CleanPath(Path);
  return "";
}

namespace {

// The text fields after id and kind, in file order.
constexpr std::pair<const char*, std::string Source::*> kTextFields[] = {
    {"label", &Source::Label}, {"path", &Source::Path}, {"repo", &Source::Repo}, {"ref", &Source::Ref},
    {"url", &Source::URL},     {"pubKey", &Source::PubKey}};
constexpr std::pair<const char*, std::string Source::*> kBookkeeping[] = {
    {"addedAt", &Source::AddedAt},
    {"lastRev", &Source::LastRev},
    {"lastFetchedAt", &Source::LastFetchedAt},
    {"lastPackName", &Source::LastPackName},
    {"lastPackVersion", &Source::LastPackVersion}};

}  // namespace

void to_json(ordered_json& j, const Source& s) {
  j = ordered_json{{"id", s.ID}, {"kind", s.Kind}};
  for (const auto& [key, field] : kTextFields) {
    if (!(s.*field).empty()) j[key] = s.*field;
  }
  if (!s.Roles.empty()) j["roles"] = s.Roles;
  if (s.System) j["system"] = true;
  for (const auto& [key, field] : kBookkeeping) {
    if (!(s.*field).empty()) j[key] = s.*field;
  }
}

void from_json(const ordered_json& j, Source& s) {
  if (j.is_null()) return;
  if (!j.is_object()) throw std::invalid_argument("json: cannot unmarshal " + std::string(j.type_name()) + " into Source");
  auto text = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<std::string>();
  };
  text("id", s.ID);
  text("kind", s.Kind);
  for (const auto& [key, field] : kTextFields) text(key, s.*field);
  if (auto it = j.find("roles"); it != j.end() && !it->is_null()) s.Roles = it->get<std::vector<std::string>>();
  if (auto it = j.find("system"); it != j.end() && !it->is_null()) s.System = it->get<bool>();
  for (const auto& [key, field] : kBookkeeping) text(key, s.*field);
}

}  // namespace deck::teampack::source

#include "deeplink/team_link.h"

#include <algorithm>
#include <cstring>

#include "base/fmt.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "deeplink/text.h"
#include "provider/decode.h"
#include "provider/url.h"

namespace deck::deeplink {

namespace {

constexpr size_t kMaxTeamNameRunes = 64;
constexpr size_t kMaxTeamURLBytes = 2048;
constexpr size_t kMaxTeamKeyBytes = 256;
constexpr size_t kMaxTeamModels = 200;
constexpr size_t kMaxTeamModelBytes = 128;
constexpr size_t kMaxPackLocatorBytes = 2048;
constexpr size_t kMaxPackRefBytes = 200;

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool allOf(std::string_view s, std::string_view extra) {
  return std::all_of(s.begin(), s.end(), [&](char c) { return isAlnum(c) || extra.find(c) != std::string_view::npos; });
}

// ^[A-Za-z0-9][A-Za-z0-9._/@+-]{0,199}$
bool matchesRef(std::string_view ref) {
  return !ref.empty() && ref.size() <= kMaxPackRefBytes && isAlnum(ref[0]) && allOf(ref, "._/@+-");
}

// ^[A-Za-z0-9][A-Za-z0-9._-]*@[A-Za-z0-9][A-Za-z0-9.-]*:[A-Za-z0-9._~][A-Za-z0-9._~/-]*$
bool matchesScp(std::string_view s) {
  size_t at = s.find('@');
  if (at == std::string_view::npos) return false;
  std::string_view user = s.substr(0, at), rest = s.substr(at + 1);
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = rest.substr(0, colon), path = rest.substr(colon + 1);
  return !user.empty() && isAlnum(user[0]) && allOf(user, "._-") && !host.empty() && isAlnum(host[0]) &&
         allOf(host, ".-") && !path.empty() && allOf(path.substr(0, 1), "._~") && allOf(path, "._~/-");
}

// ^[0-9a-fA-F]{64}$
bool matchesPubKey(std::string_view s) { return s.size() == 64 && std::all_of(s.begin(), s.end(), isHex); }

Result<void> validPackRef(std::string_view ref) {
  if (ref.empty()) return {};
  if (!matchesRef(ref) || Contains(ref, "..") || Contains(ref, "//") || Contains(ref, "@{") || HasSuffix(ref, "/") ||
      HasSuffix(ref, ".lock") || HasSuffix(ref, ".")) {
    return Fail(teamErr("资料包 git ref 不合法"));
  }
  return {};
}

Result<void> validPackRepo(std::string_view repo) {
  if (repo.empty() || text::HasSpaceOrControl(repo)) return Fail(teamErr("资料包 git 仓库地址为空或含空白"));
  if (HasPrefix(repo, "https://")) {
    auto u = provider::ParseURL(repo);
    if (!u || u->Hostname().empty() || HasPrefix(u->Hostname(), "-")) return Fail(teamErr("资料包 git 仓库地址不合法"));
    if (u->has_user) return Fail(teamErr("资料包 git 仓库地址里不能内嵌账号密码"));
    return {};
  }
  if (!matchesScp(repo)) return Fail(teamErr("资料包 git 仓库只支持 https:// 或 git@host:path"));
  return {};
}

Result<void> validPackHTTPURL(std::string_view address) {
  if (address.empty() || text::HasSpaceOrControl(address)) return Fail(teamErr("资料包快照地址为空或含空白"));
  auto u = provider::ParseURL(address);
  if (!u || u->host.empty() || u->Hostname().empty()) return Fail(teamErr("资料包快照地址不合法"));
  if (u->has_user) return Fail(teamErr("资料包快照地址里不能内嵌账号密码"));
  if (u->scheme == "https") return {};
  if (u->scheme == "http" && provider::isLoopbackHost(u->Hostname())) return {};
  return Fail(teamErr("资料包快照地址必须是 https://"));
}

Result<TeamImport> decodeTeam(std::string_view data) {
  auto doc = provider::decode::First(data);
  if (!doc) return Fail(doc.error());
  TeamImport t;
  provider::decode::Ctx ctx{data, "TeamImport"};
  static const std::vector<std::string_view> kFields = {"teamName", "baseUrl", "key", "models", "pack"};
  auto r = provider::decode::Object(*doc, ctx, kFields, [&](size_t field, const json::Value& v) -> Result<void> {
    provider::decode::Ctx at{data, "TeamImport." + std::string(kFields[field])};
    switch (field) {
      case 0: return provider::decode::String(v, at, t.TeamName);
      case 1: return provider::decode::String(v, at, t.BaseURL);
      case 2: return provider::decode::String(v, at, t.Key);
      case 3: return provider::decode::StringList(v, at, t.Models);
      default: break;
    }
    if (v.is_null()) {
      t.Pack.reset();
      return {};
    }
    PackSource pack;
    static const std::vector<std::string_view> kPack = {"kind", "locator", "ref", "pubKey"};
    std::string* slots[] = {&pack.Kind, &pack.Locator, &pack.Ref, &pack.PubKey};
    auto pr = provider::decode::Object(v, at, kPack, [&](size_t f, const json::Value& pv) -> Result<void> {
      return provider::decode::String(pv, provider::decode::Ctx{data, at.path + "." + std::string(kPack[f])}, *slots[f]);
    });
    if (!pr) return pr;
    t.Pack = std::move(pack);
    return {};
  });
  if (!r) return Fail(r.error());
  return t;
}

}  // namespace

Error teamErr(std::string_view detail) {
  return Errorf("deeplink: 队伍链接无效:%s。请向队长重新要一个加入链接,或打开加入页手动复制地址和 key", detail);
}

bool isLocalOnlyHost(std::string_view host) {
  if (HasSuffix(host, ".")) host.remove_suffix(1);
  std::string h = ToLowerASCII(host);
  if (h == "localhost" || HasSuffix(h, ".localhost")) return true;
  uint8_t ip[16];
  bool v4 = false;
  if (!provider::ParseIP(h, ip, &v4)) return false;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const unsigned char kZero[16] = {};
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(ip, kMapped, 12) == 0) {
    return ip[12] == 127 || (ip[12] == 0 && ip[13] == 0 && ip[14] == 0 && ip[15] == 0);
  }
  return std::memcmp(ip, kZero, 16) == 0 || std::memcmp(ip, kOne, 16) == 0;
}

Result<std::string> validateTeamBaseURL(std::string_view raw) {
  std::string_view s = TrimSpace(raw);
  if (s.empty()) return Fail(teamErr("缺少队伍地址"));
  if (s.size() > kMaxTeamURLBytes) return Fail(teamErr("队伍地址过长"));
  if (text::HasSpaceOrControl(s)) return Fail(teamErr("队伍地址含有空白或控制字符"));
  auto u = provider::ParseURL(s);
  if (!u) return Fail(teamErr("队伍地址格式不对"));
  if (u->scheme != "http" && u->scheme != "https") return Fail(teamErr("队伍地址必须以 http:// 或 https:// 开头"));
  if (!u->opaque.empty() || u->host.empty() || u->Hostname().empty()) return Fail(teamErr("队伍地址缺少主机名"));
  if (u->has_user) return Fail(teamErr("队伍地址里不能带用户名或密码"));
  if (!u->fragment.empty() || s.find('#') != std::string_view::npos) return Fail(teamErr("队伍地址里不能带 # 片段"));
  if (text::HasAnyByte(u->host, "<>\"'`\\")) return Fail(teamErr("队伍地址主机名含有不允许的字符"));
  if (isLocalOnlyHost(u->Hostname())) return Fail(teamErr("队伍地址指向的是你自己这台电脑"));
  std::string out = u->scheme + std::string(s.substr(s.find(':')));
  return std::string(TrimRight(out, "/"));
}

Result<PackSource> validatePack(const PackSource& in) {
  PackSource p{std::string(TrimSpace(in.Kind)), std::string(TrimSpace(in.Locator)), std::string(TrimSpace(in.Ref)),
               std::string(TrimSpace(in.PubKey))};
  if (p.Locator.size() > kMaxPackLocatorBytes) return Fail(teamErr("资料包来源地址过长"));
  if (p.Ref.size() > kMaxPackRefBytes) return Fail(teamErr("资料包来源的 ref 过长"));
  if (!ValidUTF8(p.Locator) || !ValidUTF8(p.Ref)) return Fail(teamErr("资料包来源含有无法识别的字符"));
  if (auto r = validPackRef(p.Ref); !r) return Fail(r.error());
  if (p.Kind == "git") {
    if (auto r = validPackRepo(p.Locator); !r) return Fail(r.error());
    return p;
  }
  if (p.Kind == "http") {
    if (auto r = validPackHTTPURL(p.Locator); !r) return Fail(r.error());
    if (!matchesPubKey(p.PubKey)) return Fail(teamErr("资料包 http 快照缺少 64 位十六进制公钥"));
    p.PubKey = ToLowerASCII(p.PubKey);
    return p;
  }
  return Fail(teamErr("资料包来源类型不认识"));
}

Result<TeamImport> validateTeam(const TeamImport& in) {
  TeamImport out;
  out.TeamName = std::string(TrimSpace(in.TeamName));
  if (out.TeamName.empty()) return Fail(teamErr("缺少队伍名"));
  if (!ValidUTF8(out.TeamName)) return Fail(teamErr("队伍名含有无法识别的字符"));
  if (RuneCount(out.TeamName) > kMaxTeamNameRunes) return Fail(teamErr(Sprintf("队伍名超过 %d 个字", kMaxTeamNameRunes)));
  if (text::HasControl(out.TeamName) || text::HasAnyByte(out.TeamName, "<>")) {
    return Fail(teamErr("队伍名含有不允许的字符"));
  }

  auto base = validateTeamBaseURL(in.BaseURL);
  if (!base) return Fail(base.error());
  out.BaseURL = std::move(*base);

  // Keys are taken as written: a stray space is a broken key, not padding.
  if (in.Key.empty()) return Fail(teamErr("缺少 key"));
  if (in.Key.size() > kMaxTeamKeyBytes) return Fail(teamErr(Sprintf("key 超过 %d 个字符", kMaxTeamKeyBytes)));
  if (!ValidUTF8(in.Key) || text::HasSpaceOrControl(in.Key)) return Fail(teamErr("key 含有空白或控制字符"));
  out.Key = in.Key;

  if (in.Models.size() > kMaxTeamModels) return Fail(teamErr(Sprintf("可用模型超过 %d 个", kMaxTeamModels)));
  for (const std::string& m : in.Models) {
    std::string name(TrimSpace(m));
    if (name.empty()) return Fail(teamErr("模型列表里有空名字"));
    if (name.size() > kMaxTeamModelBytes) return Fail(teamErr(Sprintf("模型名超过 %d 个字符", kMaxTeamModelBytes)));
    if (!ValidUTF8(name) || text::HasControl(name)) return Fail(teamErr("模型名含有不允许的字符"));
    out.Models.push_back(std::move(name));
  }

  if (in.Pack) {
    auto pack = validatePack(*in.Pack);
    if (!pack) return Fail(pack.error());
    out.Pack = std::move(*pack);
  }
  return out;
}

std::string TeamImportJSON(const TeamImport& t) {
  json::Value out = json::Value::Object();
  out.Append("teamName", json::Value::String(t.TeamName));
  out.Append("baseUrl", json::Value::String(t.BaseURL));
  out.Append("key", json::Value::String(t.Key));
  json::Value models = json::Value::Array();
  for (const auto& m : t.Models) models.Push(json::Value::String(m));
  out.Append("models", std::move(models));
  if (t.Pack) {
    json::Value pack = json::Value::Object();
    pack.Append("kind", json::Value::String(t.Pack->Kind));
    pack.Append("locator", json::Value::String(t.Pack->Locator));
    if (!t.Pack->Ref.empty()) pack.Append("ref", json::Value::String(t.Pack->Ref));
    if (!t.Pack->PubKey.empty()) pack.Append("pubKey", json::Value::String(t.Pack->PubKey));
    out.Append("pack", std::move(pack));
  }
  return json::Encode(out);
}

Result<std::string> parseTeamData(std::string_view data) {
  if (!ValidUTF8(data)) return Fail(teamErr("内容含有无法识别的字符"));
  auto decoded = decodeTeam(data);
  if (!decoded) return Fail(teamErr("内容不是有效的队伍信息"));
  auto team = validateTeam(*decoded);
  if (!team) return Fail(team.error());
  return TeamImportJSON(*team);
}

}  // namespace deck::deeplink

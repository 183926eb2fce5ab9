#include "teampack/deliver/manager.h"

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "teampack/validate.h"

namespace deck::teampack::deliver {

using OJ = nlohmann::ordered_json;

namespace {

template <class T>
void take(const OJ& j, std::string_view key, T& out) {
  if (const OJ* v = json::MemberValue(j, key)) out = v->get<T>();
}

// The last element of a slash path, as path.Base gives it.
std::string baseOf(std::string_view p) {
  if (p.empty()) return ".";
  p = TrimRight(p, "/");
  if (p.empty()) return "/";
  const size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

bool safeCacheID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

SourceView viewOf(const source::Source& s) {
  SourceView v;
  v.ID = s.ID;
  v.Kind = s.Kind;
  v.Label = s.Label;
  v.Locator = s.Kind == source::kKindGit ? s.Repo : s.Kind == source::kKindHTTP ? s.URL : s.Path;
  v.Ref = s.Ref;
  v.Roles = s.Roles;
  v.AddedAt = s.AddedAt;
  v.LastRev = s.LastRev;
  v.LastFetchedAt = s.LastFetchedAt;
  v.LastPackName = s.LastPackName;
  v.LastPackVersion = s.LastPackVersion;
  v.System = s.System;
  return v;
}

const Error& errNoVault() {
  static const Error& err = *new Error("密钥库不可用");
  return err;
}

const Error& errBadKey() {
  static const Error& err = *new Error("密钥名不合法");
  return err;
}

}  // namespace

void to_json(OJ& j, const SourceView& v) {
  j = OJ::object();
  j["id"] = v.ID;
  j["kind"] = v.Kind;
  j["label"] = v.Label;
  j["locator"] = v.Locator;
  j["ref"] = v.Ref;
  j["roles"] = v.Roles;  // an empty list stays []
  j["addedAt"] = v.AddedAt;
  j["lastRev"] = v.LastRev;
  j["lastFetchedAt"] = v.LastFetchedAt;
  j["lastPackName"] = v.LastPackName;
  j["lastPackVersion"] = v.LastPackVersion;
  j["system"] = v.System;
}

void to_json(OJ& j, const RoleView& v) { j = OJ{{"id", v.ID}, {"description", v.Description}}; }

void from_json(const OJ& j, RoleView& v) {
  if (!j.is_object()) throw OJ::type_error::create(302, "role is not an object", &j);
  take(j, "id", v.ID);
  take(j, "description", v.Description);
}

void to_json(OJ& j, const SecretStatus& v) {
  j = OJ{{"key", v.Key}, {"description", v.Description}, {"url", v.URL}, {"state", v.State}, {"scope", v.Scope}};
}

void to_json(OJ& j, const packInfo& v) {
  j = OJ::object();
  j["name"] = v.Name;
  j["version"] = v.Version;
  if (!v.Description.empty()) j["description"] = v.Description;
  j["rev"] = v.Rev;
  j["fetchedAt"] = v.FetchedAt;
  j["roles"] = OJ::array();
  for (const auto& r : v.Roles) j["roles"].push_back(r);
  j["secrets"] = OJ::array();
  for (const auto& s : v.Secrets) j["secrets"].push_back(s);
}

void from_json(const OJ& j, packInfo& v) {
  if (!j.is_object()) throw OJ::type_error::create(302, "pack summary is not an object", &j);
  take(j, "name", v.Name);
  take(j, "version", v.Version);
  take(j, "description", v.Description);
  take(j, "rev", v.Rev);
  take(j, "fetchedAt", v.FetchedAt);
  take(j, "roles", v.Roles);
  take(j, "secrets", v.Secrets);
}

std::string defaultLabel(std::string_view kind, std::string_view locator) {
  if (kind == source::kKindGit) {
    std::string_view repo = TrimRight(locator, "/");
    if (repo.size() >= 4 && repo.ends_with(".git")) repo.remove_suffix(4);
    const size_t cut = repo.find_last_of("/:");
    return std::string(cut == std::string_view::npos ? repo : repo.substr(cut + 1));
  }
  if (kind == source::kKindHTTP) {
    auto u = ParseURL(locator);
    if (!u || u->host.empty()) return "";
    return u->host + baseOf(u->path);
  }
  if (kind == source::kKindLocal) return baseOf(CleanPath(locator));
  return "";
}

std::vector<std::string> conflictStrings(const std::vector<NSConflict>& conflicts) {
  std::vector<std::string> out;
  for (const auto& c : conflicts) out.push_back(c.Kind + "/" + c.Name + ": " + Join(c.Namespaces, ", "));
  return out;
}

UsableDecls usableDecls(const std::vector<SecretDecl>& decls) {
  UsableDecls out;
  for (const auto& d : decls) {
    if (secrets::ValidEnvKey(d.Key) && !secrets::ReservedEnvKey(d.Key)) {
      out.usable.push_back(d);
    } else {
      out.dropped.push_back(d.Key);
    }
  }
  return out;
}

Manager::Manager(Config cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.Now) cfg_.Now = [] { return Now(); };
}

Result<std::shared_ptr<Manager>> NewManager(Config cfg) {
  if (!cfg.Fetcher) return Fail("teampack: 需要 Fetcher");
  if (!cfg.Sources) return Fail("teampack: 需要来源登记簿");
  if (!cfg.Ledger) return Fail("teampack: 需要交付账本");
  if (!cfg.Applier) return Fail("teampack: 需要 configapply.Applier");
  if (cfg.Dir.empty()) return Fail("teampack: 需要数据目录");
  if (auto r = MkdirAll(cfg.Dir, 0700); !r) return Fail(Errorf("teampack: 创建数据目录失败: %w", r.error()));
  return std::make_shared<Manager>(std::move(cfg));
}

Result<std::vector<SourceView>> Manager::ListSources() {
  auto all = cfg_.Sources->List();
  if (!all) return Fail(all.error());
  std::vector<SourceView> out;
  for (const auto& s : *all) out.push_back(viewOf(s));
  return out;
}

Result<SourceView> Manager::AddSource(std::string_view kind, std::string_view locator, std::string_view ref,
                                      std::string_view pubkey, std::string_view label) {
  const std::string k(TrimSpace(kind));
  const std::string loc(TrimSpace(locator));
  source::Source s;
  s.Kind = k;
  s.Label = std::string(TrimSpace(label));
  if (k == source::kKindGit) {
    s.Repo = loc;
    s.Ref = std::string(TrimSpace(ref));
  } else if (k == source::kKindHTTP) {
    s.URL = loc;
    s.PubKey = std::string(TrimSpace(pubkey));
  } else if (k == source::kKindLocal) {
    s.Path = loc;
  } else {
    return Fail(Errorf("%w: %q", source::ErrUnsupportedKind(), kind));
  }
  if (s.Label.empty()) s.Label = defaultLabel(k, loc);
  auto stored = cfg_.Sources->Add(std::move(s));
  if (!stored) return Fail(stored.error());
  return viewOf(*stored);
}

Result<source::Source> Manager::getSource(const std::string& id) {
  auto got = cfg_.Sources->Get(id);
  if (!got) return Fail(got.error());
  if (!*got) return Fail(source::ErrSourceNotFound());
  return std::move(**got);
}

Result<void> Manager::SetSourceRoles(const std::string& id, const std::vector<std::string>& roles) {
  auto s = getSource(id);
  if (!s) return Fail(s.error());
  s->Roles = roles;
  return cfg_.Sources->Update(*s);
}

Result<void> Manager::RemoveSource(const std::string& id) {
  if (auto r = cfg_.Sources->Remove(id); !r) return r;
  if (!cfg_.Secrets || id.empty()) return {};
  if (auto list = cfg_.Secrets->List(id)) {
    for (const auto& e : *list) (void)cfg_.Secrets->Delete(e.Scope, e.Key);
  }
  return {};
}

std::string Manager::cacheDir(std::string_view id) const {
  return JoinPath(JoinPath(cfg_.Dir, "cache"), safeCacheID(id) ? id : "_invalid");
}

void Manager::writeCache(std::string_view id, std::string_view name, const OJ& value) const {
  const std::string dir = cacheDir(id);
  if (!MkdirAll(dir, 0700)) return;
  (void)atomicfile::WriteFile(JoinPath(dir, name), json::Marshal(value), 0600);
}

bool Manager::readCache(std::string_view id, std::string_view name, packInfo& dest) const {
  auto data = ReadFile(JoinPath(cacheDir(id), name));
  if (!data) return false;
  auto doc = json::Unmarshal(*data);
  if (!doc) return false;
  try {
    packInfo v;
    from_json(*doc, v);
    dest = std::move(v);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

Result<FetchedPack> Manager::fetchPack(const Context& ctx, const source::Source& src) {
  auto fetched = cfg_.Fetcher->Fetch(ctx, src);
  if (!fetched) return Fail(fetched.error());
  auto parsed = Parse(fetched->Files, 0, 0, 0);
  if (!parsed) return Fail(parsed.error());
  if (auto bad = Validate(&parsed->pack)) return Fail(*bad);
  const Manifest& m = parsed->pack.Manifest;
  packInfo info{m.Name, m.Version, m.Description, fetched->Rev, fetched->FetchedAt, {}, parsed->pack.Env.Secrets};
  for (const auto& r : m.Roles) info.Roles.push_back(RoleView{r.ID, r.Description});
  writeCache(src.ID, "pack.json", OJ(info));
  return FetchedPack{std::move(parsed->pack), std::move(parsed->warnings), std::move(*fetched)};
}

Result<packInfo> Manager::info(const Context& ctx, const std::string& id) {
  auto src = getSource(id);
  if (!src) return Fail(src.error());
  packInfo info;
  if (readCache(id, "pack.json", info)) return info;
  if (auto f = fetchPack(ctx, *src); !f) return Fail(f.error());
  if (!readCache(id, "pack.json", info)) return Fail("teampack: 无法缓存资料包摘要");
  return info;
}

Result<std::vector<RoleView>> Manager::PackRoles(const Context& ctx, const std::string& id) {
  auto i = info(ctx, id);
  if (!i) return Fail(i.error());
  return std::move(i->Roles);
}

secrets::Resolver Manager::resolver() const {
  secrets::Resolver r;
  r.Store = cfg_.Secrets;
  r.AllowEnv = cfg_.AllowEnvSecrets && cfg_.AllowEnvSecrets();
  return r;
}

Result<std::vector<SecretStatus>> Manager::ListSecrets(const Context& ctx, const std::string& id) {
  auto i = info(ctx, id);
  if (!i) return Fail(i.error());
  const auto decls = usableDecls(i->Secrets);
  std::vector<SecretStatus> out;
  for (const auto& st : resolver().Resolve(id, decls.usable, nullptr).statuses) {
    out.push_back(SecretStatus{st.Key, st.Description, st.URL, st.State, st.Scope});
  }
  return out;
}

Result<void> Manager::checkSecretKey(const std::string& id, std::string_view key) const {
  if (!secrets::ValidEnvKey(key)) return Fail(errBadKey());
  if (auto why = secrets::ReservedEnvKey(key)) return Fail(Errorf("%s 是保留名(%s),不能作为密钥", key, *why));
  packInfo info;
  if (!readCache(id, "pack.json", info)) return {};
  for (const auto& d : info.Secrets) {
    if (d.Key == key) return {};
  }
  return Fail(Errorf("资料包没有声明密钥 %s", key));
}

Result<void> Manager::SetSecret(const std::string& id, std::string_view key, std::string_view value) {
  if (!cfg_.Secrets) return Fail(errNoVault());
  if (auto s = getSource(id); !s) return Fail(s.error());
  if (auto r = checkSecretKey(id, key); !r) return r;
  return cfg_.Secrets->Set(id, key, value);
}

Result<void> Manager::DeleteSecret(std::string_view scope, std::string_view key) {
  if (!cfg_.Secrets) return Fail(errNoVault());
  if (!secrets::ValidEnvKey(key)) return Fail(errBadKey());
  return cfg_.Secrets->Delete(scope, key);
}

RenderEnv Manager::baseEnv() const {
  RenderEnv env = cfg_.Env ? cfg_.Env() : RenderEnv{};
  if (env.Home.empty()) {
    if (auto home = HomeDir()) env.Home = *home;
  }
  return env;
}

}  // namespace deck::teampack::deliver

// Preparing a delivery: the preview of a source's current pack (every secret
// masked, the real plan parked under a one-shot token), the removal preview
// of everything a source delivered, and the ledger bookkeeping both share
// with the apply.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "teampack/deliver/manager.h"

namespace deck::teampack::deliver {

using OJ = nlohmann::ordered_json;

namespace {

std::string tr(std::string_view lang, std::string_view zh, std::string_view en) {
  return std::string(lang == "en" ? en : zh);
}

template <class T>
void take(const OJ& j, std::string_view key, T& out) {
  if (const OJ* v = json::MemberValue(j, key)) out = v->get<T>();
}

// Repeats dropped, the first of each kept in place.
std::vector<std::string> dedupe(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : in) {
    if (seen.insert(s).second) out.push_back(s);
  }
  return out;
}

// A hook entry (not its script) that runs the script at path.
bool namesScript(std::string_view kind, std::string_view mode, std::string_view command,
                 const std::vector<std::string>& args, std::string_view path) {
  if (kind != kKindHook || mode == kModeFile) return false;
  return command == path || std::find(args.begin(), args.end(), path) != args.end();
}

}  // namespace

void to_json(OJ& j, const ItemStatus& v) {
  j = OJ{{"kind", v.Kind}, {"name", v.Name},       {"tool", v.Tool},
         {"path", v.Path}, {"locator", v.Locator}, {"state", v.State}};
}

void from_json(const OJ& j, ItemStatus& v) {
  if (!j.is_object()) throw OJ::type_error::create(302, "item status is not an object", &j);
  take(j, "kind", v.Kind);
  take(j, "name", v.Name);
  take(j, "tool", v.Tool);
  take(j, "path", v.Path);
  take(j, "locator", v.Locator);
  take(j, "state", v.State);
}

void to_json(OJ& j, const previewCache& v) {
  j = OJ::object();
  j["rev"] = v.Rev;
  j["skipped"] = OJ::array();
  for (const auto& s : v.Skipped) j["skipped"].push_back(s);
  j["replaced"] = OJ::object();
  for (const auto& [k, ns] : v.Replaced) j["replaced"][k] = ns;
}

void from_json(const OJ& j, previewCache& v) {
  if (!j.is_object()) throw OJ::type_error::create(302, "preview record is not an object", &j);
  take(j, "rev", v.Rev);
  take(j, "skipped", v.Skipped);
  take(j, "replaced", v.Replaced);
}

LedgerOps ledgerOps(const planResult& res, std::string_view source_id, std::string_view pack_name,
                    std::string_view pack_version, std::string_view rev, const Time& at) {
  LedgerOps ops;
  const std::string when = FormatRFC3339(at.UTC());
  for (const auto& o : res.Outcomes) {
    if (!o.Item) {
      if (o.Entry && !o.Unverified) ops.forget.push_back(*o.Entry);
      continue;
    }
    const Item& it = *o.Item;
    const bool writes = o.Status == kStatusAdd || o.Status == kStatusUpdate;
    const bool owned_keep = o.Status == kStatusKeep && o.HadEntry && o.SameSource;
    if (!writes && !owned_keep) continue;
    Entry e;
    e.Path = it.Path;
    e.Kind = it.Kind;
    e.Name = it.Name;
    e.Namespace = it.Namespace;
    e.Tool = it.Tool;
    e.Mode = it.Mode;
    e.Locator = it.Locator;
    e.Hash = it.Hash;
    e.SourceID = std::string(source_id);
    e.PackName = std::string(pack_name);
    e.PackVersion = std::string(pack_version);
    e.PackRev = std::string(rev);
    e.DeliveredAt = when;
    e.Root = it.Root;
    e.Event = it.Event;
    e.Matcher = it.Matcher;
    e.Command = it.Command;
    e.Args = it.Args;
    ops.record.push_back(std::move(e));
  }
  return ops;
}

Result<void> Manager::loadLedger() {
  std::lock_guard lock(mu_);
  return cfg_.Ledger->Load();
}

bool Manager::installed(const RenderEnv& env, const std::string& tool) const {
  return !env.Installed || env.Installed(tool);
}

std::string Manager::park(pendingPlan p) {
  std::lock_guard lock(mu_);
  const Time now = cfg_.Now();
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now.Sub(it->second.created) > kPreviewTTL) {
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  while (pending_.size() >= kMaxParked) {
    auto oldest = pending_.begin();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->second.created < oldest->second.created) oldest = it;
    }
    pending_.erase(oldest);
  }
  std::string token;
  do {
    token = NewUUIDv4();
  } while (pending_.contains(token));
  p.created = now;
  pending_.emplace(token, std::move(p));
  return token;
}

size_t Manager::parkedCount() {
  std::lock_guard lock(mu_);
  return pending_.size();
}

void Manager::Discard(const std::string& token) {
  std::lock_guard lock(mu_);
  pending_.erase(token);
}

void Manager::touchSource(const std::string& id, const std::string& rev, const std::string& name,
                          const std::string& version) {
  auto got = cfg_.Sources->Get(id);
  if (!got || !*got) return;
  source::Source s = std::move(**got);
  s.LastRev = rev;
  s.LastFetchedAt = FormatRFC3339(cfg_.Now().UTC());
  s.LastPackName = name;
  s.LastPackVersion = version;
  (void)cfg_.Sources->Update(s);
}

void Manager::syncNoChange(const source::Fetched& fetched, const Pack& pack, const planResult& res,
                           const source::Source& src) {
  std::lock_guard lock(mu_);
  const Manifest& m = pack.Manifest;
  const LedgerOps ops = ledgerOps(res, src.ID, m.Name, m.Version, fetched.Rev, cfg_.Now());
  for (const auto& e : ops.record) cfg_.Ledger->Put(e);
  for (const auto& e : ops.forget) cfg_.Ledger->Remove(e.Path, e.Locator);
  if (!ops.record.empty() || !ops.forget.empty()) (void)cfg_.Ledger->Save();
  touchSource(src.ID, fetched.Rev, m.Name, m.Version);
}

void Manager::dropAll(const planResult& res) {
  std::lock_guard lock(mu_);
  int removed = 0;
  for (const auto& o : res.Outcomes) {
    if (!o.Entry || o.Unverified) continue;
    cfg_.Ledger->Remove(o.Entry->Path, o.Entry->Locator);
    ++removed;
  }
  if (removed > 0) (void)cfg_.Ledger->Save();
}

void Manager::writePreviewCache(const std::string& id, const std::string& rev, const planResult& res,
                                const std::map<std::string, std::string>& replaced) const {
  previewCache pc;
  pc.Rev = rev;
  pc.Replaced = replaced;
  for (const auto& o : res.Outcomes) {
    if (!o.Item || o.Status != kStatusSkip || o.Item->Missing.empty()) continue;
    const Item& it = *o.Item;
    pc.Skipped.push_back(ItemStatus{it.Kind, it.Name, it.Tool, it.Path, it.Locator, "skipped-secret"});
  }
  writeCache(id, "preview.json", OJ(pc));
}

std::optional<previewCache> Manager::readPreviewCache(const std::string& id) const {
  auto data = ReadFile(JoinPath(cacheDir(id), "preview.json"));
  if (!data) return std::nullopt;
  auto doc = json::Unmarshal(*data);
  if (!doc) return std::nullopt;
  try {
    previewCache pc;
    from_json(*doc, pc);
    return pc;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Result<PlanView> Manager::Preview(const Context& ctx, const std::string& id, std::string_view lang) {
  auto src = getSource(id);
  if (!src) return Fail(src.error());
  auto fp = fetchPack(ctx, *src);
  if (!fp) return Fail(fp.error());
  std::vector<std::string> warnings = fp->warnings;

  if (auto r = loadLedger(); !r) return Fail(r.error());
  if (cfg_.Ledger->Recovered()) {
    warnings.push_back(tr(lang,
                          "交付账本损坏,已备份并重建;此前交付的内容不再被识别为资料包写入,会原样保留。",
                          "The delivery ledger was damaged and has been rebuilt; earlier deliveries are no longer "
                          "recognised as pack-written and are left alone."));
  }

  const Effective eff = effectiveFor(src->Roles, nullptr, fp->pack.Manifest);
  if (!eff.unknown.empty()) {
    warnings.push_back(lang == "en" ? "These roles are not in the pack and were ignored: " + Join(eff.unknown, ", ")
                                    : "资料包里没有这些角色,已忽略:" + Join(eff.unknown, "、"));
  }
  Selection sel = Select(fp->pack, src->Roles);

  std::map<std::string, std::string> vars;
  for (const auto& [name, value] : sel.pack.Env.Vars) {
    if (!secrets::ValidEnvKey(name)) continue;
    if (secrets::ReservedEnvKey(name)) {
      warnings.push_back(lang == "en" ? "Variable " + name + " is reserved and was ignored."
                                      : "变量 " + name + " 是保留名,已忽略。");
      continue;
    }
    vars[name] = value;
  }
  const UsableDecls decls = usableDecls(sel.pack.Env.Secrets);
  if (!decls.dropped.empty()) {
    warnings.push_back(lang == "en"
                           ? "These secret names are invalid or reserved and were ignored: " + Join(decls.dropped, ", ")
                           : "这些密钥名不合法或是保留名,已忽略:" + Join(decls.dropped, "、"));
  }

  const secrets::Resolved resolved = resolver().Resolve(id, decls.usable, &vars);
  std::vector<std::string> to_mask;
  std::vector<std::string> missing;
  for (const auto& st : resolved.statuses) {
    if (st.State == secrets::kStateSet || st.State == secrets::kStateEnv) {
      auto v = resolved.values.find(st.Key);
      if (v != resolved.values.end() && !v->second.empty()) to_mask.push_back(v->second);
    } else if (st.State == secrets::kStateUndecryptable) {
      missing.push_back(st.Key);
      warnings.push_back(lang == "en" ? "Secret " + st.Key +
                                            " cannot be decrypted (it may come from another machine); delete it and "
                                            "enter it again."
                                      : "密钥 " + st.Key + " 无法解密(可能来自另一台机器),请删除后重新填写。");
    } else {
      missing.push_back(st.Key);
    }
  }
  for (auto& v : storedSecretValues(id)) to_mask.push_back(std::move(v));
  std::set<std::string> plain;
  for (const auto& [_, v] : vars) plain.insert(v);
  const std::vector<Entry> owned = cfg_.Ledger->ByPack(id);
  for (auto& v : deliveredMCPValues(owned, DefaultReader, &plain)) to_mask.push_back(std::move(v));

  RenderEnv env = baseEnv();
  env.Vars = resolved.values;
  env.MissingSecrets = missing;
  env.PackCacheDir = cacheDir(id);
  env.Lang = std::string(lang);
  Rendered rendered = Render(sel.pack, env);
  warnings.insert(warnings.end(), rendered.warnings.begin(), rendered.warnings.end());
  for (auto& it : rendered.items) it.SourceID = id;

  // Entries the pack no longer renders go, unless their tool is not installed
  // right now (then they stay in the file and in the ledger). A hook script
  // goes only when no hook that stays or is rendered still runs it.
  std::set<std::string> keys;
  for (const auto& it : rendered.items) {
    if (!it.Path.empty()) keys.insert(slotKey(it.Path, it.Locator));
  }
  std::vector<const Entry*> staying;
  std::vector<Entry> stale;
  std::vector<const Entry*> scripts;
  for (const auto& e : owned) {
    if (keys.contains(slotKey(e.Path, e.Locator))) {
      staying.push_back(&e);
      continue;
    }
    if (!e.Tool.empty() && !installed(env, e.Tool)) {
      staying.push_back(&e);
      continue;
    }
    if (e.Kind == kKindHook && e.Mode == kModeFile) {
      scripts.push_back(&e);
      continue;
    }
    stale.push_back(e);
  }
  for (const Entry* script : scripts) {
    bool used = false;
    for (const Entry* e : staying) used = used || namesScript(e->Kind, e->Mode, e->Command, e->Args, script->Path);
    for (const auto& it : rendered.items) used = used || namesScript(it.Kind, it.Mode, it.Command, it.Args, script->Path);
    if (!used) stale.push_back(*script);
  }
  std::stable_sort(stale.begin(), stale.end(), [](const Entry& a, const Entry& b) {
    if (a.Path != b.Path) return a.Path < b.Path;
    return a.Locator < b.Locator;
  });

  planResult res = buildPlan(rendered.items, stale, cfg_.Ledger.get(), DefaultReader, lang, "team-pack:" + id, cfg_.Now);
  const Manifest& whole = fp->pack.Manifest;
  res.Plan->Description = std::string(TrimSpace(whole.Name + " " + whole.Version));
  for (auto& v : res.Views) {
    if (v.Namespace.empty()) continue;
    auto r = sel.shadow.find(v.Kind + "/" + v.Name);
    if (r != sel.shadow.end() && r->second == v.Namespace) v.Replaces = v.Name;
  }
  writePreviewCache(id, fp->fetched.Rev, res, sel.shadow);

  PlanView view;
  view.SourceID = id;
  view.PackName = whole.Name;
  view.PackVersion = whole.Version;
  view.Rev = fp->fetched.Rev;
  view.Items = res.Views;
  view.Plan = secrets::MaskPlan(to_mask, *res.Plan);
  view.Warnings = dedupe(warnings);
  view.MissingSecrets = missing;
  view.Conflicts = conflictStrings(sel.conflicts);
  view.CanApply = view.Conflicts.empty() && !res.Plan->Changes.empty();
  if (!view.Conflicts.empty()) {
    view.Warnings.push_back(tr(lang, "有同名条目在多个生效命名空间里冲突,解决之前不能应用。",
                               "Same-named items collide across active namespaces; resolve before applying."));
  }
  if (view.CanApply) {
    pendingPlan p;
    p.plan = *res.Plan;
    p.res = res;
    p.src = *src;
    p.rev = fp->fetched.Rev;
    p.packName = whole.Name;
    p.packVersion = whole.Version;
    p.lang = std::string(lang);
    view.Token = park(std::move(p));
  } else if (view.Conflicts.empty()) {
    syncNoChange(fp->fetched, fp->pack, res, *src);
  }
  return view;
}

Result<PlanView> Manager::PreviewRemove(const std::string& id, std::string_view lang) {
  if (auto r = loadLedger(); !r) return Fail(r.error());
  const std::vector<Entry> entries = cfg_.Ledger->ByPack(id);
  PlanView view;
  view.SourceID = id;
  if (entries.empty()) {
    view.Warnings.push_back(tr(lang, "这个来源下没有已交付的内容。", "Nothing has been delivered from this source."));
    return view;
  }
  const Entry& first = entries.front();
  planResult res = buildPlan({}, entries, nullptr, DefaultReader, lang, "team-pack-remove:" + id, cfg_.Now);
  res.Plan->Description = tr(lang, "撤掉资料包 ", "Remove pack ") + first.PackName;

  std::vector<std::string> to_mask = storedSecretValues(id);
  for (auto& v : deliveredMCPValues(entries, DefaultReader, nullptr)) to_mask.push_back(std::move(v));
  view.Items = res.Views;
  view.Plan = secrets::MaskPlan(to_mask, *res.Plan);
  view.CanApply = !res.Plan->Changes.empty();
  const auto kept = std::count_if(res.Views.begin(), res.Views.end(),
                                  [](const PlanItemView& v) { return v.Status == kStatusModified; });
  if (kept > 0) {
    view.Warnings.push_back(lang == "en"
                                ? Sprintf("%d item(s) you changed or that could not be verified will be left as they are.",
                                          static_cast<int>(kept))
                                : Sprintf("%d 项你改过或无法确认,会原样保留。", static_cast<int>(kept)));
  }
  if (view.CanApply) {
    pendingPlan p;
    p.plan = *res.Plan;
    p.res = res;
    p.src.ID = id;
    p.rev = first.PackRev;
    p.packName = first.PackName;
    p.packVersion = first.PackVersion;
    p.remove = true;
    p.lang = std::string(lang);
    view.Token = park(std::move(p));
  } else {
    dropAll(res);
  }
  return view;
}

}  // namespace deck::teampack::deliver

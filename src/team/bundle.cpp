// Team templates: the team's shape exported as one compact JSON text, and a
// pasted text (JSON or base64 of it) saved as the team's settings with its
// channel hints ticked against this computer's own channels.
#include <utf8proc.h>

#include <cmath>

#include "base/encoding.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "team/service.h"

namespace deck::team {

namespace {

constexpr size_t kMaxDefaultModels = 64;
constexpr size_t kMaxHints = 32;
constexpr size_t kMaxHintModels = 64;

const char* kBadFormat = "队伍模板格式不对。下一步:确认复制的是导出的完整内容";

Json textList(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// Decoding as a typed record would: members matched ignoring letter case,
// unknown members and nulls skipped, a member of the wrong type an error.
struct reader {
  const Json& obj;
  bool ok = true;
  const Json* get(std::string_view key) { return json::MemberValue(obj, key); }
  void text(std::string_view key, std::string& out) {
    if (const Json* v = get(key)) v->is_string() ? void(out = v->get<std::string>()) : void(ok = false);
  }
  void number(std::string_view key, double& out) {
    if (const Json* v = get(key)) v->is_number() ? void(out = v->get<double>()) : void(ok = false);
  }
  void integer(std::string_view key, int64_t& out) {
    const Json* v = get(key);
    if (!v) return;
    if (v->is_number_integer() && (!v->is_number_unsigned() || v->get<uint64_t>() <= uint64_t(INT64_MAX))) {
      out = v->get<int64_t>();
    } else {
      ok = false;
    }
  }
  void boolean(std::string_view key, bool& out) {
    if (const Json* v = get(key)) v->is_boolean() ? void(out = v->get<bool>()) : void(ok = false);
  }
  void texts(std::string_view key, std::vector<std::string>& out) {
    const Json* v = get(key);
    if (!v) return;
    if (!v->is_array()) {
      ok = false;
      return;
    }
    out.clear();
    for (const auto& m : *v) {
      if (m.is_null()) {
        out.emplace_back();
      } else if (m.is_string()) {
        out.push_back(m.get<std::string>());
      } else {
        ok = false;
        return;
      }
    }
  }
};

Result<TeamBundle> decodeBundle(const Json& j) {
  TeamBundle b;
  if (j.is_null()) return b;
  if (!j.is_object()) return Fail(Error(kBadFormat));
  reader r{j};
  r.integer("v", b.V);
  r.text("name", b.Name);
  r.text("message", b.Message);
  r.number("budgetUsd", b.BudgetUSD);
  r.number("defaultMemberQuotaUsd", b.DefaultMemberQuotaUSD);
  r.texts("defaultModels", b.DefaultModels);
  r.number("minBalanceCny", b.MinBalanceCNY);
  r.number("minBalanceUsd", b.MinBalanceUSD);
  r.boolean("keepAwake", b.KeepAwake);
  if (const Json* p = r.get("pack")) {
    if (!p->is_object()) return Fail(Error(kBadFormat));
    reader pr{*p};
    teamapi::PackSource src;
    pr.text("kind", src.Kind);
    pr.text("locator", src.Locator);
    pr.text("ref", src.Ref);
    pr.text("pubKey", src.PubKey);
    if (!pr.ok) return Fail(Error(kBadFormat));
    b.Pack = std::move(src);
  }
  if (const Json* list = r.get("channels")) {
    if (!list->is_array()) return Fail(Error(kBadFormat));
    for (const auto& item : *list) {
      BundleChannel c;
      if (item.is_object()) {
        reader cr{item};
        cr.text("name", c.Name);
        cr.text("presetId", c.PresetID);
        cr.texts("models", c.Models);
        if (!cr.ok) return Fail(Error(kBadFormat));
      } else if (!item.is_null()) {
        return Fail(Error(kBadFormat));
      }
      b.Channels.push_back(std::move(c));
    }
  }
  if (!r.ok) return Fail(Error(kBadFormat));
  return b;
}

bool validJSON(std::string_view s) { return static_cast<bool>(json::Unmarshal(s)); }

}  // namespace

void to_json(Json& j, const TeamBundle& v) {
  j = Json::object();
  j["v"] = v.V;
  if (!v.Name.empty()) j["name"] = v.Name;
  if (!v.Message.empty()) j["message"] = v.Message;
  j["budgetUsd"] = v.BudgetUSD;
  j["defaultMemberQuotaUsd"] = v.DefaultMemberQuotaUSD;
  if (!v.DefaultModels.empty()) j["defaultModels"] = textList(v.DefaultModels);
  j["minBalanceCny"] = v.MinBalanceCNY;
  j["minBalanceUsd"] = v.MinBalanceUSD;
  j["keepAwake"] = v.KeepAwake;
  if (v.Pack) j["pack"] = Json(*v.Pack);
  if (!v.Channels.empty()) {
    Json list = Json::array();
    for (const auto& c : v.Channels) {
      Json item{{"name", c.Name}};
      if (!c.PresetID.empty()) item["presetId"] = c.PresetID;
      if (!c.Models.empty()) item["models"] = textList(c.Models);
      list.push_back(std::move(item));
    }
    j["channels"] = std::move(list);
  }
}

void to_json(Json& j, const BundleExport& v) { j = Json{{"bundle", Json(v.Bundle)}, {"text", v.Text}}; }

void to_json(Json& j, const BundleApplyResult& v) {
  j = Json{{"createdTeam", v.CreatedTeam},
           {"matchedChannels", v.MatchedChannels ? textList(*v.MatchedChannels) : Json()},
           {"unmatched", textList(v.Unmatched)}};
  if (!v.Note.empty()) j["note"] = v.Note;
}

Result<std::string> encodeBundle(const TeamBundle& b) {
  std::string text;
  try {
    json::MarshalOptions opts;
    opts.indent = "";
    text = json::Marshal(Json(b), opts);
  } catch (const std::exception& e) {
    return Fail(Errorf("编码队伍模板失败:%v", std::string(e.what())));
  }
  if (text.size() > kBundleMaxBytes) {
    return Fail(Errorf("队伍模板过大(%d 字节)。下一步:减少共享渠道或默认模型后再导出", text.size()));
  }
  return text;
}

Result<std::string> decodeBundlePayload(std::string_view text) {
  for (const Base64Encoding* enc : {&StdEncoding, &RawURLEncoding, &URLEncoding}) {
    auto raw = enc->Decode(text);
    if (raw && validJSON(*raw)) return *raw;
  }
  return Fail(Error("not base64 json"));
}

Result<TeamBundle> parseBundle(std::string_view pasted) {
  const std::string_view text = TrimSpace(pasted);
  if (text.empty()) return Fail(Error("粘贴内容为空。下一步:从另一位队长处复制队伍模板后再导入"));
  if (text.size() > kBundleMaxBytes) {
    return Fail(Errorf("粘贴内容过长(上限 %d 字节)。下一步:确认复制的是完整模板", kBundleMaxBytes));
  }
  auto doc = json::Unmarshal(text);
  if (!doc) {
    auto payload = decodeBundlePayload(text);
    if (!payload) return Fail(Error("无法识别队伍模板。下一步:确认复制的是导出的完整 JSON 或 Base64 文本"));
    doc = json::Unmarshal(*payload);
    if (!doc) return Fail(Error(kBadFormat));
  }
  auto b = decodeBundle(*doc);
  if (!b) return Fail(b.error());
  if (auto r = validateBundle(*b); !r) return Fail(r.error());
  return b;
}

Result<void> validateBundle(const TeamBundle& b) {
  if (b.V != 1) return Fail(Errorf("不支持的队伍模板版本 %d。下一步:升级 Deck 后再导入,或请对方用当前版本重新导出", b.V));
  for (double v : {b.BudgetUSD, b.DefaultMemberQuotaUSD, b.MinBalanceCNY, b.MinBalanceUSD}) {
    if (!std::isfinite(v) || v < 0) return Fail(Error("模板里的金额无效。下一步:请对方检查预算/额度/阈值后重新导出"));
  }
  if (b.DefaultModels.size() > kMaxDefaultModels) {
    return Fail(Errorf("模板默认模型过多(上限 %d)。下一步:请对方精简后再导出", kMaxDefaultModels));
  }
  if (b.Channels.size() > kMaxHints) return Fail(Errorf("模板渠道提示过多(上限 %d)。下一步:请对方精简后再导出", kMaxHints));
  for (const auto& c : b.Channels) {
    if (c.Models.size() > kMaxHintModels) return Fail(Errorf("渠道 %q 的模型过多。下一步:请对方精简后再导出", c.Name));
  }
  if (b.Pack) {
    if (auto r = b.Pack->Validate(); !r) return Fail(Errorf("模板里的资料包来源无效:%w", r.error()));
  }
  return {};
}

std::string displayHint(std::string_view name, std::string_view presetID, const std::vector<std::string>&) {
  if (auto n = TrimSpace(name); !n.empty()) return std::string(n);
  if (auto p = TrimSpace(presetID); !p.empty()) return std::string(p);
  return "(未命名渠道)";
}

bool equalFoldUnicode(std::string_view a, std::string_view b) {
  size_t i = 0, k = 0;
  while (i < a.size() && k < b.size()) {
    const DecodedRune ra = DecodeRune(a, i), rb = DecodeRune(b, k);
    const auto x = static_cast<utf8proc_int32_t>(ra.rune), y = static_cast<utf8proc_int32_t>(rb.rune);
    if (x != y && utf8proc_tolower(x) != utf8proc_tolower(y) && utf8proc_toupper(x) != utf8proc_toupper(y)) return false;
    i += ra.size;
    k += rb.size;
  }
  return i == a.size() && k == b.size();
}

std::optional<std::string> matchBundleChannel(std::string_view name, std::string_view presetID, const std::vector<std::string>&,
                                              const std::set<std::string>& taken,
                                              const std::vector<resolvedCandidate>& candidates) {
  const std::string_view n = TrimSpace(name), p = TrimSpace(presetID);
  auto free = [&](const resolvedCandidate& c) { return c.Shareable && !taken.contains(c.SourceID); };
  if (!p.empty()) {
    for (const auto& c : candidates) {
      if (free(c) && c.PresetID == p) return c.SourceID;
    }
  }
  if (!n.empty()) {
    for (const auto& c : candidates) {
      if (free(c) && equalFoldUnicode(TrimSpace(c.Name), n)) return c.SourceID;
    }
  }
  return std::nullopt;
}

Result<BundleExport> Service::ExportBundle() {
  auto row = teamSnapshot();
  if (!row) return Fail(ErrNoTeam());
  const auto& t = row->Team;
  TeamBundle b;
  b.V = 1;
  b.Name = t.Name;
  b.Message = t.Message;
  b.BudgetUSD = t.BudgetUSD;
  b.DefaultMemberQuotaUSD = t.DefaultMemberQuotaUSD;
  b.DefaultModels = t.DefaultModels;
  b.MinBalanceCNY = t.MinBalanceCNY;
  b.MinBalanceUSD = t.MinBalanceUSD;
  b.KeepAwake = t.KeepAwake;
  b.Pack = t.Pack;
  auto channels = store_.listChannels();
  if (!channels) return Fail(channels.error());
  for (const auto& ch : *channels) b.Channels.push_back(BundleChannel{ch.Name, ch.PresetID, ch.Models});
  auto text = encodeBundle(b);
  if (!text) return Fail(text.error());
  audit("team.bundle.export", Json(), Json{{"channels", b.Channels.size()}, {"models", b.DefaultModels.size()}}, std::nullopt);
  return BundleExport{std::move(b), std::move(*text)};
}

Result<TeamSettings> Service::settingsFromBundle(const TeamBundle& b) const {
  TeamSettings s;
  s.Name = std::string(TrimSpace(b.Name));
  if (s.Name.empty()) s.Name = "导入的队伍";
  s.Message = std::string(TrimSpace(b.Message));
  s.BudgetUSD = b.BudgetUSD;
  s.DefaultMemberQuotaUSD = b.DefaultMemberQuotaUSD;
  s.DefaultModels = b.DefaultModels;
  s.MinBalanceCNY = b.MinBalanceCNY;
  s.MinBalanceUSD = b.MinBalanceUSD;
  s.KeepAwake = b.KeepAwake;
  s.Reach = std::string(teamapi::kReachLAN);
  // An import never renames a team or changes how its members reach it.
  if (auto cur = Team()) {
    s.Name = cur->Name;
    s.Reach = cur->Reach;
    s.PublicURL = cur->PublicURL;
    if (s.Message.empty()) s.Message = cur->Message;
  }
  if (b.Pack) {
    if (auto r = b.Pack->Validate(); !r) return Fail(Errorf("模板里的资料包来源无效:%w", r.error()));
    s.Pack = b.Pack;
  }
  return s;
}

Result<Service::bundleMatch> Service::applyBundleChannels(const Context& ctx, const std::vector<BundleChannel>& hints) {
  bundleMatch out;
  if (!d_.Engine->Ready()) {
    for (const auto& h : hints) out.unmatched.push_back(displayHint(h.Name, h.PresetID, h.Models));
    out.note = "设置已导入,但队伍引擎未就绪,共享渠道提示未自动勾选。下一步:启动引擎后在「共享渠道」里按提示勾选,或再次粘贴导入";
    return out;
  }
  auto cands = resolvedCandidates(ctx);
  if (!cands) return Fail(cands.error());
  auto shared = store_.listChannels();
  if (!shared) return Fail(shared.error());
  std::set<std::string> selected, taken;
  for (const auto& ch : *shared) selected.insert(ch.SourceID);
  out.matched.emplace();
  for (const auto& h : hints) {
    const std::string hint = displayHint(h.Name, h.PresetID, h.Models);
    if (auto id = matchBundleChannel(h.Name, h.PresetID, h.Models, taken, *cands)) {
      taken.insert(*id);
      selected.insert(*id);
      out.matched->push_back(hint);
    } else {
      out.unmatched.push_back(hint);
    }
  }
  // Only ever adds: the channels shared before stay shared.
  auto set = SetSharedChannels(ctx, std::vector<std::string>(selected.begin(), selected.end()));
  if (!set) return Fail(set.error());
  return out;
}

Result<BundleApplyResult> Service::ApplyBundle(const Context& ctx, std::string_view text) {
  auto b = parseBundle(text);
  if (!b) return Fail(b.error());
  const bool existed = teamSnapshot().has_value();
  auto settings = settingsFromBundle(*b);
  if (!settings) return Fail(settings.error());
  // Saved from here on, whatever the channel step gives.
  if (auto saved = Save(ctx, *settings); saved.Err) return Fail(*saved.Err);
  BundleApplyResult res;
  res.CreatedTeam = !existed;
  res.MatchedChannels.emplace();
  if (b->Channels.empty()) {
    audit("team.bundle.apply", Json(), Json{{"created", res.CreatedTeam}}, std::nullopt);
    return res;
  }
  auto m = applyBundleChannels(ctx, b->Channels);
  if (!m) return Fail(m.error());
  res.MatchedChannels = std::move(m->matched);
  res.Unmatched = std::move(m->unmatched);
  res.Note = std::move(m->note);
  audit("team.bundle.apply", Json(),
        Json{{"created", res.CreatedTeam},
             {"matched", res.MatchedChannels ? textList(*res.MatchedChannels) : Json()},
             {"unmatched", textList(res.Unmatched)}},
        std::nullopt);
  return res;
}

}  // namespace deck::team

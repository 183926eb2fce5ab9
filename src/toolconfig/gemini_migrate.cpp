#include "toolconfig/gemini_migrate.h"

#include <chrono>

#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "cfgedit/toolfile.h"
#include "toolconfig/internal.h"
#include "toolconfig/toolconfig.h"

namespace deck::toolconfig {

namespace {

using Json = nlohmann::ordered_json;

// What is read of the Gemini CLI file; other members are ignored. Decoded as
// Go's encoding/json would (null leaves a value empty, names also match
// ignoring case, a member of the wrong type is an error).
struct rawModel {
  std::string name;
  static constexpr std::string_view kTsName = "rawModel";
  static constexpr auto Fields() { return std::tuple{bind::Field("name", &rawModel::name)}; }
};
struct rawGeneral {
  std::string defaultApprovalMode;
  static constexpr std::string_view kTsName = "rawGeneral";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("defaultApprovalMode", &rawGeneral::defaultApprovalMode)};
  }
};
struct geminiRawConfig {
  std::string apiKey;
  std::string apiEndpoint;
  std::string proxy;
  rawModel model;
  rawGeneral general;
  static constexpr std::string_view kTsName = "geminiRawConfig";
  static constexpr auto Fields() {
    using P = geminiRawConfig;
    return std::tuple{bind::Field("apiKey", &P::apiKey), bind::Field("apiEndpoint", &P::apiEndpoint),
                      bind::Field("proxy", &P::proxy), bind::Field("model", &P::model),
                      bind::Field("general", &P::general)};
  }
};

constexpr std::string_view kProxyNote =
    "需手工核对: proxy 值较长，可能是 PAC 脚本或复合配置，Antigravity 可能不支持";

Result<geminiRawConfig> decodeRaw(std::string_view text) {
  auto doc = json::Unmarshal(text);
  if (!doc) return Fail(doc.error());
  geminiRawConfig raw;
  if (auto err = bind::detail::DecodeInto(*doc, raw)) {
    return Fail(bind::detail::AtPath(err->path, err->message));
  }
  return raw;
}

// Two-digit and four-digit civil fields, as the date appears to the user.
std::string isoDate(const Time& t) {
  CivilTime c = t.UTC().Civil();
  return Sprintf("%04d-%02d-%02d", c.year, c.month, c.day);
}

}  // namespace

Time GeminiEOLDate() {
  static const Time eol = Time::FromCivil(CivilTime{.year = 2026, .month = 6, .day = 18});
  return eol;
}

GeminiDeprecationStatus GeminiDeprecationStatusAt(const Time& now) {
  CivilTime c = now.UTC().Civil();
  Time dayStart = Time::FromCivil(CivilTime{.year = c.year, .month = c.month, .day = c.day});
  auto hours = std::chrono::duration_cast<std::chrono::hours>(GeminiEOLDate() - dayStart).count();
  GeminiDeprecationStatus s;
  s.isDeprecated = true;
  s.eolDate = isoDate(GeminiEOLDate());
  s.daysRemaining = hours / 24;  // toward zero
  s.successorTool = std::string(kGeminiSuccessorTool);
  return s;
}

void to_json(Json& j, const AntigravityConfig& c) {
  j = Json::object();
  if (!c.apiKey.empty()) j["apiKey"] = c.apiKey;
  if (!c.apiEndpoint.empty()) j["apiEndpoint"] = c.apiEndpoint;
  j["model"] = Json::object();
  if (!c.model.name.empty()) j["model"]["name"] = c.model.name;
  j["general"] = Json::object();
  if (!c.general.defaultApprovalMode.empty()) j["general"]["defaultApprovalMode"] = c.general.defaultApprovalMode;
  if (!c.proxy.empty()) j["proxy"] = c.proxy;
}

void from_json(const Json& j, AntigravityConfig& c) {
  c = {};
  c.apiKey = j.value("apiKey", std::string());
  c.apiEndpoint = j.value("apiEndpoint", std::string());
  if (auto m = j.find("model"); m != j.end() && m->is_object()) c.model.name = m->value("name", std::string());
  if (auto g = j.find("general"); g != j.end() && g->is_object()) {
    c.general.defaultApprovalMode = g->value("defaultApprovalMode", std::string());
  }
  c.proxy = j.value("proxy", std::string());
}

void to_json(Json& j, const FieldMigration& f) {
  j = Json{{"geminiField", f.geminiField},
           {"antigravityField", f.antigravityField},
           {"value", f.value},
           {"needsManualReview", f.needsManualReview}};
  if (!f.note.empty()) j["note"] = f.note;
}

void from_json(const Json& j, FieldMigration& f) {
  f.geminiField = j.value("geminiField", std::string());
  f.antigravityField = j.value("antigravityField", std::string());
  f.value = j.value("value", std::string());
  f.needsManualReview = j.value("needsManualReview", false);
  f.note = j.value("note", std::string());
}

void to_json(Json& j, const MigrationPlan& p) {
  j = Json{{"sourcePath", p.sourcePath}, {"targetPath", p.targetPath}};
  j["fields"] = p.fields.empty() ? Json(nullptr) : Json(p.fields);
  j["proposed"] = p.proposed;
  if (!p.warnings.empty()) j["warnings"] = p.warnings;
}

void from_json(const Json& j, MigrationPlan& p) {
  p = {};
  p.sourcePath = j.value("sourcePath", std::string());
  p.targetPath = j.value("targetPath", std::string());
  if (auto f = j.find("fields"); f != j.end() && f->is_array()) p.fields = f->get<std::vector<FieldMigration>>();
  if (auto c = j.find("proposed"); c != j.end() && c->is_object()) p.proposed = c->get<AntigravityConfig>();
  if (auto w = j.find("warnings"); w != j.end() && w->is_array()) p.warnings = w->get<std::vector<std::string>>();
}

Result<MigrationPlan> BuildMigrationPlan(const Context& ctx) {
  (void)ctx;
  MigrationPlan plan;
  plan.sourcePath = GetConfigPath("gemini").value_or("");
  plan.targetPath = GetConfigPath("antigravity").value_or("");
  auto text = ReadFile(plan.sourcePath);
  if (!text) {
    if (!Is(text.error(), ErrNotExist())) {
      return Fail(Errorf("failed to read Gemini config %s: %w", plan.sourcePath, text.error()));
    }
    plan.warnings.push_back(
        Sprintf("Gemini config not found at %s; producing empty migration plan", plan.sourcePath));
    return plan;
  }
  auto raw = decodeRaw(*text);
  if (!raw) return Fail(Errorf("failed to parse Gemini config %s: %w", plan.sourcePath, raw.error()));

  auto carry = [&](std::string_view key, const std::string& value, std::string& into) {
    if (value.empty()) return;
    FieldMigration f{.geminiField = std::string(key), .antigravityField = std::string(key), .value = value};
    into = value;
    plan.fields.push_back(std::move(f));
  };
  carry("apiKey", raw->apiKey, plan.proposed.apiKey);
  carry("apiEndpoint", raw->apiEndpoint, plan.proposed.apiEndpoint);
  carry("model.name", raw->model.name, plan.proposed.model.name);
  carry("general.defaultApprovalMode", raw->general.defaultApprovalMode, plan.proposed.general.defaultApprovalMode);
  carry("proxy", raw->proxy, plan.proposed.proxy);
  if (raw->proxy.size() > kProxyReviewBytes) {
    plan.fields.back().needsManualReview = true;
    plan.fields.back().note = std::string(kProxyNote);
  }
  return plan;
}

Result<void> WriteAntigravityConfig(const AntigravityConfig* cfg) {
  if (cfg == nullptr) return Fail("cfg must not be nil");
  std::string path = GetConfigPath("antigravity").value_or("");
  std::string dir = ParentDir(path);
  if (auto r = MkdirAll(dir, 0755); !r) {
    return Fail(Errorf("failed to create antigravity config directory %s: %w", dir, r.error()));
  }
  // The encoder never fails (invalid UTF-8 becomes U+FFFD), so there is no
  // marshal error to report.
  std::string text = json::Marshal(Json(*cfg));
  if (auto r = cfgedit::WriteAtomic(path, text, 0600); !r) {
    return Fail(Errorf("failed to write antigravity config %s: %w", path, r.error()));
  }
  internal::NotifyWritten("antigravity", path);
  return {};
}

}  // namespace deck::toolconfig

namespace deck::bind {

std::string TsRecord<toolconfig::MigrationPlan>::Declaration() {
  return "export interface MigrationPlan {\n  sourcePath: string\n  targetPath: string\n"
         "  fields: FieldMigration[] | null\n  proposed: AntigravityConfig\n  warnings?: string[]\n}\n"
         "\nexport interface FieldMigration {\n  geminiField: string\n  antigravityField: string\n  value: string\n"
         "  needsManualReview: boolean\n  note?: string\n}\n"
         "\nexport interface AntigravityConfig {\n  apiKey?: string\n  apiEndpoint?: string\n"
         "  model: { name?: string }\n  general: { defaultApprovalMode?: string }\n  proxy?: string\n}\n";
}

}  // namespace deck::bind

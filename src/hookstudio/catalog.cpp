/*
 * Serves the catalogue's tables and turns their records into JSON for the page. Each table is a
 * function-local static filled by its builder on the first call; every later call returns the same
 * vector, so references and the pointers from the Find functions stay valid while the program
 * runs. CommonFields also reads HookTypes while it is being built. The JSON type keeps insertion
 * order, so the order of statements in a ToJson overload is the order of keys in the output.
 */
#include "hookstudio/catalog.h"

#include <cmath>

#include "base/rawjson.h"

#ifndef DECK_HOOKS_DOC_BASE
#define DECK_HOOKS_DOC_BASE "https://code.claude.com"
#endif

namespace deck::hookstudio {

namespace {

// Picks the ToJson overload from the element type. Starting from an array makes an empty vector
// come out as [] and not as null.
template <class T>
Json List(const std::vector<T>& v) {
  Json out = Json::array();
  for (const auto& x : v) out.push_back(ToJson(x));
  return out;
}

Json Strings(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

// Leaves the key out altogether, so a reader must take a missing key as the empty value.
void OmitEmpty(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void OmitEmpty(Json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = Strings(v);
}
void OmitFalse(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}

}  // namespace

const std::string& DocBase() {
  // Trailing slashes are cut because the paths given to DocLink start with one; a base ending in
  // "/" would otherwise yield "//docs".
  static const std::string base = [] {
    std::string b = DECK_HOOKS_DOC_BASE;
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b;
  }();
  return base;
}

std::string DocLink(std::string_view path) { return DocBase() + std::string(path); }

std::string EventDocLink(std::string_view event) {
  std::string anchor(event);
  // Only A to Z are changed, byte by byte, so the result does not depend on the locale:
  // "PostToolUseFailure" ends up as "#posttoolusefailure".
  for (char& c : anchor) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return DocLink("/docs/en/hooks#" + anchor);
}

const std::vector<EventSpec>& Events() {
  static const std::vector<EventSpec> v = buildEvents();
  return v;
}
const std::vector<HookTypeSpec>& HookTypes() {
  static const std::vector<HookTypeSpec> v = buildHookTypes();
  return v;
}
const std::vector<GroupSpec>& Groups() {
  static const std::vector<GroupSpec> v = buildGroups();
  return v;
}
const std::vector<FieldSpec>& CommonFields() {
  static const std::vector<FieldSpec> v = [] {
    // The enum of handler types comes from the HookTypes table, so the two cannot disagree.
    // HookTypes must not come to need CommonFields in turn: re-entering a static while it is being
    // initialised is undefined behaviour.
    std::vector<std::string> types;
    for (const auto& t : HookTypes()) types.push_back(t.Type);
    return buildCommonFields(types);
  }();
  return v;
}
const std::vector<InputFieldSpec>& CommonInput() {
  static const std::vector<InputFieldSpec> v = buildCommonInput();
  return v;
}
const std::vector<FieldSpec>& OutputFields() {
  static const std::vector<FieldSpec> v = buildOutputFields();
  return v;
}
const std::vector<PlaceholderSpec>& Placeholders() {
  static const std::vector<PlaceholderSpec> v = buildPlaceholders();
  return v;
}
const std::vector<EnvVarSpec>& EnvVars() {
  static const std::vector<EnvVarSpec> v = buildEnvVars();
  return v;
}
const std::vector<LocationSpec>& Locations() {
  static const std::vector<LocationSpec> v = buildLocations();
  return v;
}
const std::vector<std::string>& ToolNames() {
  static const std::vector<std::string> v = buildToolNames();
  return v;
}
const std::vector<ToolInputSample>& ToolInputs() {
  static const std::vector<ToolInputSample> v = buildToolInputs();
  return v;
}

const EventSpec* FindEvent(std::string_view name) {
  for (const auto& e : Events()) {
    if (e.Name == name) return &e;
  }
  return nullptr;
}

const HookTypeSpec* FindHookType(std::string_view type) {
  for (const auto& t : HookTypes()) {
    if (t.Type == type) return &t;
  }
  return nullptr;
}

// An event's own limit covers command, http and mcp_tool handlers only. SessionEnd has 1.5, so a
// command there gets 1.5 while a prompt keeps its type's 30. An unknown event falls back to the
// type's default.
double DefaultTimeout(std::string_view event, std::string_view type) {
  const HookTypeSpec* t = FindHookType(type);
  if (t == nullptr) return 0;
  const EventSpec* e = FindEvent(event);
  if (e != nullptr && e->CommandTimeout > 0 && (type == "command" || type == "http" || type == "mcp_tool")) {
    return e->CommandTimeout;
  }
  return t->DefaultTimeout;
}

Json Seconds(double v) {
  // 30.0 becomes the integer 30 and 1.5 stays a double. The bound keeps the cast within int64
  // range and turns infinity away; NaN already fails the equality. Two separate returns matter: a
  // conditional expression would turn the integer back into a double.
  if (std::floor(v) == v && std::fabs(v) < 9e15) return static_cast<int64_t>(v);
  return v;
}

Json ToJson(const InputFieldSpec& f) { return Json{{"name", f.Name}, {"desc", f.Desc}, {"descZh", f.DescZh}}; }

Json ToJson(const FieldSpec& f) {
  Json j{{"name", f.Name}, {"required", f.Required}, {"valueType", f.ValueType}};
  OmitEmpty(j, "enum", f.Enum);
  j["desc"] = f.Desc;
  j["descZh"] = f.DescZh;
  return j;
}

Json ToJson(const EventSpec& e) {
  Json j{{"name", e.Name}, {"group", e.Group}, {"when", e.When}, {"whenZh", e.WhenZh},
         {"matcherSupported", e.MatcherSupported}};
  OmitEmpty(j, "matcherTarget", e.MatcherTarget);
  OmitEmpty(j, "matcherTargetZh", e.MatcherTargetZh);
  OmitEmpty(j, "matcherValues", e.MatcherValues);
  OmitEmpty(j, "matcherHintZh", e.MatcherHintZh);
  OmitEmpty(j, "matcherHint", e.MatcherHint);
  OmitEmpty(j, "matcherField", e.MatcherField);
  OmitFalse(j, "narrowExact", e.NarrowExact);
  j["canBlock"] = e.CanBlock;
  j["exit2"] = e.Exit2;
  j["exit2Zh"] = e.Exit2Zh;
  j["decisionPattern"] = e.DecisionPattern;
  OmitEmpty(j, "decisionFields", e.DecisionFields);
  j["decisionZh"] = e.DecisionZh;
  OmitFalse(j, "outputIgnored", e.OutputIgnored);
  OmitFalse(j, "plainStdoutContext", e.PlainStdoutContext);
  j["hookTypes"] = Strings(e.HookTypes);
  OmitFalse(j, "ifEvaluated", e.IfEvaluated);
  OmitFalse(j, "envFile", e.EnvFile);
  // Zero means the handler type's default applies, so no number is sent.
  if (e.CommandTimeout != 0) j["commandTimeout"] = Seconds(e.CommandTimeout);
  if (!e.InputFields.empty()) j["inputFields"] = List(e.InputFields);
  // The sample is stored as text and embedded as an object. Json::parse throws on malformed or
  // empty text, hence the check first and the need for every non-empty sample to be valid.
  if (!e.Sample.empty()) j["sample"] = Json::parse(e.Sample);
  OmitFalse(j, "permissionMode", e.PermissionMode);
  j["docUrl"] = e.DocURL;
  return j;
}

Json ToJson(const HookTypeSpec& t) {
  Json j{{"type", t.Type},
         {"summary", t.Summary},
         {"summaryZh", t.SummaryZh},
         {"useWhenZh", t.UseWhenZh},
         {"defaultTimeout", Seconds(t.DefaultTimeout)},
         {"fields", List(t.Fields)}};
  OmitFalse(j, "experimental", t.Experimental);
  j["localRunnable"] = t.LocalRunnable;
  j["docUrl"] = t.DocURL;
  return j;
}

Json ToJson(const GroupSpec& g) { return Json{{"id", g.ID}, {"label", g.Label}, {"labelEn", g.LabelEn}}; }

Json ToJson(const PlaceholderSpec& p) {
  return Json{{"token", p.Token}, {"env", p.Env},           {"desc", p.Desc},
              {"descZh", p.DescZh}, {"pluginOnly", p.PluginOnly}, {"docUrl", p.DocURL}};
}

Json ToJson(const EnvVarSpec& v) {
  Json j{{"name", v.Name}, {"desc", v.Desc}, {"descZh", v.DescZh}};
  // A missing "events" key tells the page that the variable exists for every event.
  OmitEmpty(j, "events", v.Events);
  j["docUrl"] = v.DocURL;
  return j;
}

Json ToJson(const LocationSpec& l) {
  return Json{{"scope", l.Scope}, {"path", l.Path}, {"shareable", l.Shareable}, {"descZh", l.DescZh}};
}

// Input is parsed without an emptiness check, so each entry must hold valid JSON or this throws.
Json ToJson(const ToolInputSample& s) { return Json{{"tool", s.Tool}, {"input", Json::parse(s.Input)}}; }

}  // namespace deck::hookstudio

/*
 * Gathers the catalog's tables into one Spec, turns it into JSON and supplies the TypeScript
 * declarations for that JSON. BuildSpec stores pointers to the tables, and ToJson walks them when
 * called. The declarations are hand-written text that nothing here checks against ToJson, so a key
 * added, renamed or removed in one has to be changed in the other as well.
 */
#include "hookstudio/reference.h"

namespace deck::hookstudio {

namespace {

// Converts each element through its own ToJson overload. A null table gives an empty array, not
// JSON null, so the page can loop over every list without a check, as the non-optional array types
// in the declarations promise.
template <class T>
Json List(const std::vector<T>* v) {
  Json out = Json::array();
  if (v == nullptr) return out;
  for (const auto& x : *v) out.push_back(ToJson(x));
  return out;
}

}  // namespace

Spec BuildSpec() {
  Spec s;
  s.CapturedAt = CatalogCapturedAt();
  s.DocURL = DocLink("/docs/en/hooks");
  s.GuideURL = DocLink("/docs/en/hooks-guide");
  s.SettingsDocURL = DocLink("/docs/en/settings-reference");
  // From here to ToolNames the Spec borrows the catalog's vectors instead of copying them. The
  // accessors must therefore return references, and the vectors must outlive every Spec built from
  // them.
  s.Groups = &Groups();
  s.Events = &Events();
  s.HookTypes = &HookTypes();
  s.CommonFields = &CommonFields();
  s.CommonInput = &CommonInput();
  s.OutputFields = &OutputFields();
  s.Placeholders = &Placeholders();
  s.EnvVars = &EnvVars();
  s.ToolInputs = &ToolInputs();
  s.Locations = &Locations();
  s.ToolNames = &ToolNames();
  s.ExactChars = ExactCharsText();
  s.NarrowExactChars = NarrowExactCharsText();
  return s;
}

// Works on a partly filled Spec too: a table pointer left null comes out as an empty list.
Json ToJson(const Spec& s) {
  // Tool names are plain strings and go in as they are, where List would call ToJson on each
  // element. The null check repeats List's rule.
  Json names = Json::array();
  if (s.ToolNames != nullptr) {
    for (const auto& n : *s.ToolNames) names.push_back(n);
  }
  // The braces become a JSON object only because each inner pair starts with a string; one entry
  // of another shape would turn the whole value into an array.
  return Json{{"capturedAt", s.CapturedAt},
              {"docUrl", s.DocURL},
              {"guideUrl", s.GuideURL},
              {"settingsDocUrl", s.SettingsDocURL},
              {"groups", List(s.Groups)},
              {"events", List(s.Events)},
              {"hookTypes", List(s.HookTypes)},
              {"commonFields", List(s.CommonFields)},
              {"commonInput", List(s.CommonInput)},
              {"outputFields", List(s.OutputFields)},
              {"placeholders", List(s.Placeholders)},
              {"envVars", List(s.EnvVars)},
              {"toolInputs", List(s.ToolInputs)},
              {"locations", List(s.Locations)},
              {"toolNames", names},
              {"exactChars", s.ExactChars},
              {"narrowExactChars", s.NarrowExactChars}};
}

// The first interface mirrors the top-level keys of ToJson above; the others describe the elements
// of its lists. A "?" marks a key that readers must expect to be absent, such as matcherValues on
// an event.
std::string SpecTsDeclaration() {
  // Adjacent literals join with nothing between them, so each piece has to carry its own line
  // breaks and indentation. Dropping a "\n" at the end of a piece would run two members together
  // on one line.
  return "export interface HookStudioSpec {\n"
         "  capturedAt: string\n  docUrl: string\n  guideUrl: string\n  settingsDocUrl: string\n"
         "  groups: HookGroupSpec[]\n  events: HookEventSpec[]\n  hookTypes: HookTypeSpec[]\n"
         "  commonFields: HookFieldSpec[]\n  commonInput: HookInputFieldSpec[]\n  outputFields: HookFieldSpec[]\n"
         "  placeholders: HookPlaceholderSpec[]\n  envVars: HookEnvVarSpec[]\n  toolInputs: HookToolInputSample[]\n"
         "  locations: HookLocationSpec[]\n  toolNames: string[]\n  exactChars: string\n  narrowExactChars: string\n"
         "}\n"
         "export interface HookGroupSpec {\n  id: string\n  label: string\n  labelEn: string\n}\n"
         "export interface HookInputFieldSpec {\n  name: string\n  desc: string\n  descZh: string\n}\n"
         "export interface HookFieldSpec {\n  name: string\n  required: boolean\n  valueType: string\n"
         "  enum?: string[]\n  desc: string\n  descZh: string\n}\n"
         "export interface HookEventSpec {\n  name: string\n  group: string\n  when: string\n  whenZh: string\n"
         "  matcherSupported: boolean\n  matcherTarget?: string\n  matcherTargetZh?: string\n"
         "  matcherValues?: string[]\n  matcherHintZh?: string\n  matcherHint?: string\n  matcherField?: string\n"
         "  narrowExact?: boolean\n  canBlock: boolean\n  exit2: string\n  exit2Zh: string\n"
         "  decisionPattern: string\n  decisionFields?: string[]\n  decisionZh: string\n  outputIgnored?: boolean\n"
         "  plainStdoutContext?: boolean\n  hookTypes: string[]\n  ifEvaluated?: boolean\n  envFile?: boolean\n"
         "  commandTimeout?: number\n  inputFields?: HookInputFieldSpec[]\n  sample?: Record<string, unknown>\n"
         "  permissionMode?: boolean\n  docUrl: string\n}\n"
         "export interface HookTypeSpec {\n  type: string\n  summary: string\n  summaryZh: string\n  useWhenZh: string\n"
         "  defaultTimeout: number\n  fields: HookFieldSpec[]\n  experimental?: boolean\n  localRunnable: boolean\n"
         "  docUrl: string\n}\n"
         "export interface HookPlaceholderSpec {\n  token: string\n  env: string\n  desc: string\n  descZh: string\n"
         "  pluginOnly: boolean\n  docUrl: string\n}\n"
         "export interface HookEnvVarSpec {\n  name: string\n  desc: string\n  descZh: string\n  events?: string[]\n"
         "  docUrl: string\n}\n"
         "export interface HookToolInputSample {\n  tool: string\n  input: Record<string, unknown>\n}\n"
         "export interface HookLocationSpec {\n  scope: string\n  path: string\n  shareable: string\n  descZh: string\n}\n";
}

}  // namespace deck::hookstudio

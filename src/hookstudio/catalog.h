// The hook studio's built-in knowledge of the agent's hooks: the 33 events,
// the five handler types and the reference tables shown beside the editor.
// Built once on first use and never changed; readable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace deck::hookstudio {

using Json = nlohmann::ordered_json;

struct InputFieldSpec {
  std::string Name;
  std::string Desc;
  std::string DescZh;
};

struct FieldSpec {
  std::string Name;
  bool Required = false;
  std::string ValueType;  // "string", "string[]", "boolean", "number", "object" or "enum"
  std::vector<std::string> Enum;
  std::string Desc;
  std::string DescZh;
};

struct EventSpec {
  std::string Name;
  std::string Group;
  std::string When;
  std::string WhenZh;
  bool MatcherSupported = false;
  std::string MatcherTarget;
  std::string MatcherTargetZh;
  std::vector<std::string> MatcherValues;
  std::string MatcherHintZh;
  std::string MatcherHint;
  std::string MatcherField;
  bool NarrowExact = false;
  bool CanBlock = false;
  std::string Exit2;
  std::string Exit2Zh;
  std::string DecisionPattern;
  std::vector<std::string> DecisionFields;
  std::string DecisionZh;
  bool OutputIgnored = false;
  bool PlainStdoutContext = false;
  std::vector<std::string> HookTypes;
  bool IfEvaluated = false;
  bool EnvFile = false;
  double CommandTimeout = 0;  // seconds; 0: the handler type's default
  std::vector<InputFieldSpec> InputFields;
  std::string Sample;  // a JSON object with keys in byte order, empty when none
  bool PermissionMode = false;
  std::string DocURL;
};

struct HookTypeSpec {
  std::string Type;
  std::string Summary;
  std::string SummaryZh;
  std::string UseWhenZh;
  double DefaultTimeout = 0;
  std::vector<FieldSpec> Fields;
  bool Experimental = false;
  bool LocalRunnable = false;
  std::string DocURL;
};

struct GroupSpec {
  std::string ID;
  std::string Label;
  std::string LabelEn;
};

struct PlaceholderSpec {
  std::string Token;
  std::string Env;
  std::string Desc;
  std::string DescZh;
  bool PluginOnly = false;
  std::string DocURL;
};

struct EnvVarSpec {
  std::string Name;
  std::string Desc;
  std::string DescZh;
  std::vector<std::string> Events;  // empty: every event
  std::string DocURL;
};

struct LocationSpec {
  std::string Scope;
  std::string Path;
  std::string Shareable;
  std::string DescZh;
};

struct ToolInputSample {
  std::string Tool;
  std::string Input;  // a JSON object
};

// The documentation site of the agent (a build setting) and links into it.
const std::string& DocBase();
std::string DocLink(std::string_view path);
// The event's section of the hooks reference: its name in ASCII lower case.
std::string EventDocLink(std::string_view event);

// The catalogue in its fixed orders.
const std::vector<EventSpec>& Events();
const std::vector<HookTypeSpec>& HookTypes();
// Exact, case-sensitive lookups; nullptr when unknown.
const EventSpec* FindEvent(std::string_view name);
const HookTypeSpec* FindHookType(std::string_view type);
// Default time-out in seconds of a handler of the type on the event; 0 for an
// unknown type.
double DefaultTimeout(std::string_view event, std::string_view type);

// The reference tables.
const std::vector<GroupSpec>& Groups();
const std::vector<FieldSpec>& CommonFields();
const std::vector<InputFieldSpec>& CommonInput();
const std::vector<FieldSpec>& OutputFields();
const std::vector<PlaceholderSpec>& Placeholders();
const std::vector<EnvVarSpec>& EnvVars();
const std::vector<LocationSpec>& Locations();
const std::vector<std::string>& ToolNames();
const std::vector<ToolInputSample>& ToolInputs();
const std::string& CatalogCapturedAt();
const std::string& ExactCharsText();
const std::string& NarrowExactCharsText();

// The front-end's JSON of each record (keys as the page reads them).
Json ToJson(const InputFieldSpec& f);
Json ToJson(const FieldSpec& f);
Json ToJson(const EventSpec& e);
Json ToJson(const HookTypeSpec& t);
Json ToJson(const GroupSpec& g);
Json ToJson(const PlaceholderSpec& p);
Json ToJson(const EnvVarSpec& v);
Json ToJson(const LocationSpec& l);
Json ToJson(const ToolInputSample& s);

// A number of seconds as JSON: whole values as integers, as the page expects.
Json Seconds(double v);

// The builders of the data file, called once each.
std::vector<EventSpec> buildEvents();
std::vector<HookTypeSpec> buildHookTypes();
std::vector<GroupSpec> buildGroups();
std::vector<FieldSpec> buildCommonFields(const std::vector<std::string>& types);
std::vector<InputFieldSpec> buildCommonInput();
std::vector<FieldSpec> buildOutputFields();
std::vector<PlaceholderSpec> buildPlaceholders();
std::vector<EnvVarSpec> buildEnvVars();
std::vector<LocationSpec> buildLocations();
std::vector<std::string> buildToolNames();
std::vector<ToolInputSample> buildToolInputs();

}  // namespace deck::hookstudio

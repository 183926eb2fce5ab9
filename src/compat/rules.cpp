// The built-in rules, their detectors and the version order of the tools.
#include <algorithm>
#include <charconv>
#include <sstream>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "base/strings.h"
#include "compat/compat.h"

namespace deck::compat {

namespace {

// Dropped before the blank check in both parsers, so a file holding nothing but this mark counts
// as blank.
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Tables become nested tables; a blank text is an empty table.
Result<toml::table> decodeTOML(std::string_view text) {
  if (HasPrefix(text, kBOM)) text.remove_prefix(kBOM.size());
  if (TrimSpace(text).empty()) return toml::table{};
  try {
    // The library reports bad syntax by throwing. The exception is turned into a Result here, so
    // detectors only have to test a value.
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream why;
    // The position is put into the message because detectUnparseable shows that text alone as its
    // evidence.
    why << e.description() << " (line " << e.source().begin.line << ", column " << e.source().begin.column << ")";
    return Fail(Error(why.str()));
  }
}

// Gives nullopt both for a missing file and for one that does not parse. Detectors built on it
// then stay silent on broken TOML, which leaves detectUnparseable as the one that reports it.
std::optional<toml::table> codexDoc(const Input& in) {
  auto it = in.Files.find("config.toml");
  if (it == in.Files.end() || !it->second.Exists) return std::nullopt;
  auto doc = decodeTOML(it->second.Content);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// A missing, blank, malformed or non-object document gives nullopt, so the Gemini detector finds
// nothing in it. Blank text differs here from decodeTOML, which yields an empty table.
std::optional<Json> jsonDoc(const File& f) {
  if (!f.Exists) return std::nullopt;
  std::string_view text = f.Content;
  if (HasPrefix(text, kBOM)) text.remove_prefix(kBOM.size());
  if (TrimSpace(text).empty()) return std::nullopt;
  // The false argument turns exceptions off; a syntax error comes back as a discarded value, which
  // must be tested before use.
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

// Byte order makes the order of hits repeatable for the same file.
std::vector<std::string> sortedKeys(const toml::table& t) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : t) keys.emplace_back(k.str());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The answer of one provider check: evidence when it found the problem.
using ProviderCheck = std::function<std::optional<std::string>(const std::string& id, const toml::table* provider)>;

// Runs one check over the entries of model_providers and turns its evidence into hits located at
// model_providers.<id>. Selection plays no part: a provider that is not in use is checked as well.
std::vector<Hit> codexProviders(const Input& in, const ProviderCheck& check) {
  std::vector<Hit> hits;
  auto doc = codexDoc(in);
  if (!doc) return hits;
  const toml::table* providers = doc->get_as<toml::table>("model_providers");
  // Null covers both an absent model_providers and one that is not a table.
  if (providers == nullptr) return hits;
  for (const auto& id : sortedKeys(*providers)) {
    // p is null when the entry is not a table, as in model_providers.a = 1. It is passed on all
    // the same, so a check must test it before reading from it.
    const toml::table* p = providers->get_as<toml::table>(id);
    if (auto evidence = check(id, p)) hits.push_back({"config.toml", "model_providers." + id, *evidence});
  }
  return hits;
}

// Does its own lookup instead of using codexDoc, which cannot tell a missing file from a broken
// one. Location stays empty because the problem concerns the whole file.
std::vector<Hit> detectUnparseable(const Input& in) {
  auto it = in.Files.find("config.toml");
  if (it == in.Files.end() || !it->second.Exists) return {};
  auto doc = decodeTOML(it->second.Content);
  if (doc) return {};
  return {{"config.toml", "", cutRunes(TrimSpace(doc.error().message()), 160)}};
}

// Matches the exact string "chat". An absent wire_api, or one that is not a string, is no hit.
std::vector<Hit> detectWireChat(const Input& in) {
  return codexProviders(in, [](const std::string&, const toml::table* p) -> std::optional<std::string> {
    if (p == nullptr) return std::nullopt;
    auto wire = p->get_as<std::string>("wire_api");
    if (wire == nullptr || wire->get() != "chat") return std::nullopt;
    return "wire_api = \"chat\"";
  });
}

// An entry that is not a table has no name either and counts as a hit. A name that is present but
// empty is left to detectNameEmpty.
std::vector<Hit> detectNameMissing(const Input& in) {
  return codexProviders(in, [](const std::string&, const toml::table* p) -> std::optional<std::string> {
    if (p != nullptr && p->contains("name")) return std::nullopt;
    return "name = (missing)";
  });
}

// Needs the key to be present, so one provider never hits both this check and detectNameMissing. A
// value of another type counts as empty, while a name made of spaces passes because nothing is
// trimmed.
std::vector<Hit> detectNameEmpty(const Input& in) {
  return codexProviders(in, [](const std::string&, const toml::table* p) -> std::optional<std::string> {
    if (p == nullptr || !p->contains("name")) return std::nullopt;
    auto name = p->get_as<std::string>("name");
    if (name != nullptr && !name->get().empty()) return std::nullopt;
    return "name = \"\"";
  });
}

// Compares the id alone, whatever the table holds. The match is exact: "openai" hits and
// "openai-custom" does not, so a rename of that kind clears the finding.
std::vector<Hit> detectReservedID(const Input& in) {
  static const std::vector<std::string> reserved = Split("openai, ollama, lmstudio", ", ");
  // reserved has static storage, so the lambda uses it without a capture.
  return codexProviders(in, [](const std::string& id, const toml::table*) -> std::optional<std::string> {
    if (std::find(reserved.begin(), reserved.end(), id) == reserved.end()) return std::nullopt;
    return "[model_providers." + id + "]";
  });
}

// The lookup sees the root table only, so [profiles.x] sections do not hit. A profile that is an
// empty string still does.
std::vector<Hit> detectTopLevelProfile(const Input& in) {
  auto doc = codexDoc(in);
  if (!doc) return {};
  auto profile = doc->get_as<std::string>("profile");
  if (profile == nullptr) return {};
  return {{"config.toml", "profile", "profile = \"" + profile->get() + "\""}};
}

// Gives up to two hits, one for each legacy key, so each can be shown with its own location.
// Presence is enough: a key set to null counts too.
std::vector<Hit> detectGeminiLegacy(const Input& in) {
  auto it = in.Files.find("settings.json");
  if (it == in.Files.end()) return {};
  auto doc = jsonDoc(it->second);
  if (!doc) return {};
  std::vector<Hit> hits;
  // The key's value is never quoted: it is a secret.
  if (doc->contains("apiKey")) hits.push_back({"settings.json", "apiKey", "apiKey = (set)"});
  if (doc->contains("apiEndpoint")) {
    const Json& v = (*doc)["apiEndpoint"];
    std::string evidence = "apiEndpoint = (set)";
    // Only a non-empty string is quoted, cut to 80 characters. Other values keep the "(set)" text,
    // and the type test must come first because get_ref throws on a mismatch.
    if (v.is_string() && !v.get_ref<const std::string&>().empty()) {
      evidence = "apiEndpoint = " + cutRunes(TrimSpace(v.get_ref<const std::string&>()), 80);
    }
    hits.push_back({"settings.json", "apiEndpoint", evidence});
  }
  return hits;
}

// Shared by the rules whose Since is 0.146.0 and whose LastKnownOK is 0.39.0. Changing those
// versions in one rule means giving it a text of its own.
constexpr std::string_view kNewCodexVerified =
    "codex-cli 0.146.0 rejects it (`codex features list`, isolated CODEX_HOME); codex-cli 0.39.0 loads it "
    "(`codex mcp list`)";

// Designated initializers must follow the declaration order of Rule's fields, and a field left out
// keeps its default. An empty Since, Until or LiveMarker has a meaning of its own in ActiveAt or
// mergeLive, so leaving one out is a statement about the rule.
std::vector<Rule> makeRules() {
  std::vector<Rule> rules;
  auto add = [&](Rule r) { rules.push_back(std::move(r)); };
  // mergeLive looks for this ID by its literal text, so a rename has to be made there too. There
  // is no Since, which makes the rule apply at any known version.
  add({.ID = "codex.config-unparseable",
       .Tool = "codex",
       .Severity = std::string(kBreaksLoad),
       .Fix = std::string(kFixManual),
       .TitleZh = "config.toml 不是合法的 TOML",
       .TitleEn = "config.toml is not valid TOML",
       .DetailZh = "Codex 读不了这个文件，任何命令都会直接报错退出。",
       .DetailEn = "Codex cannot read this file; every command exits with an error.",
       .ManualZh = "按错误提示的行列号修正语法，或从升级前备份恢复。",
       .ManualEn = "Fix the syntax at the reported line/column, or restore the pre-upgrade backup.",
       .VerifiedWith = "codex-cli 0.39.0 and 0.146.0 both refuse an unparseable config.toml",
       .Detect = detectUnparseable});
  // With these bounds 0.146.0 gives yes, 0.100.0 gives maybe and 0.39.0 gives no. The marker has
  // to match the tool's own message character for character, including the spaces and quotes.
  add({.ID = "codex.wire-api-chat",
       .Tool = "codex",
       .Since = "0.146.0",
       .LastKnownOK = "0.39.0",
       .Severity = std::string(kBreaksLoad),
       .Fix = std::string(kFixAuto),
       .TitleZh = "wire_api = \"chat\" 已不再支持",
       .TitleEn = "wire_api = \"chat\" is no longer supported",
       .DetailZh = "新版 Codex 只接受 Responses API（wire_api = \"responses\"）。任何一个 provider 写着 chat，整份 "
                   "config.toml 都会被拒绝加载——不管它有没有被选中。",
       .DetailEn = "Current Codex only speaks the Responses API (wire_api = \"responses\"). A single provider with "
                   "\"chat\" makes the whole config.toml fail to load, selected or not.",
       .ManualZh = "把该 provider 的 wire_api 改为 \"responses\"（上游需支持 /responses），或删除这个 provider。",
       .ManualEn = "Set wire_api = \"responses\" on that provider (its upstream must serve /responses), or delete "
                   "the provider.",
       .VerifiedWith = std::string(kNewCodexVerified),
       .LiveMarker = "wire_api = \"chat\"",
       .Detect = detectWireChat});
  // Since is left out because both tested versions reject such a provider, so a known version
  // gives yes where the next rule may still say maybe. The two rules share a marker, and a run
  // that prints it confirms the findings of both.
  add({.ID = "codex.provider-name-missing",
       .Tool = "codex",
       .Severity = std::string(kBreaksLoad),
       .Fix = std::string(kFixAuto),
       .TitleZh = "provider 缺少 name",
       .TitleEn = "Provider has no name",
       .DetailZh = "每个 [model_providers.<id>] 都必须有 name，否则 Codex 拒绝加载整份配置。",
       .DetailEn = "Every [model_providers.<id>] needs a name, or Codex refuses the whole config.",
       .ManualZh = "在该 provider 表里加一行 name = \"<任意名称>\"。",
       .ManualEn = "Add name = \"<any name>\" to that provider table.",
       .VerifiedWith = "codex-cli 0.39.0 (`missing field name`) and 0.146.0 both reject it",
       .LiveMarker = "provider name must not be empty",
       .Detect = detectNameMissing});
  // Kept apart from the missing name because the older tool accepts an empty one: at 0.39.0 this
  // rule gives no, while the one above gives yes.
  add({.ID = "codex.provider-name-empty",
       .Tool = "codex",
       .Since = "0.146.0",
       .LastKnownOK = "0.39.0",
       .Severity = std::string(kBreaksLoad),
       .Fix = std::string(kFixAuto),
       .TitleZh = "provider 的 name 为空",
       .TitleEn = "Provider name is empty",
       .DetailZh = "新版 Codex 要求 name 非空；name = \"\" 会让整份配置被拒绝加载。",
       .DetailEn = "Current Codex requires a non-empty name; name = \"\" makes the whole config fail to load.",
       .ManualZh = "给该 provider 的 name 填一个非空值。",
       .ManualEn = "Give that provider a non-empty name.",
       .VerifiedWith = std::string(kNewCodexVerified),
       .LiveMarker = "provider name must not be empty",
       .Detect = detectNameEmpty});
  // The three ids are written out in the detail texts and again in detectReservedID, so a change
  // to the list must reach both.
  add({.ID = "codex.reserved-provider-id",
       .Tool = "codex",
       .Since = "0.146.0",
       .LastKnownOK = "0.39.0",
       .Severity = std::string(kBreaksLoad),
       .Fix = std::string(kFixAuto),
       .TitleZh = "provider id 与内置 provider 冲突",
       .TitleEn = "Provider id collides with a built-in provider",
       .DetailZh = "新版 Codex 不允许重新定义内置 provider（openai, ollama, lmstudio），整份配置会被拒绝加载。",
       .DetailEn = "Current Codex forbids redefining built-in providers (openai, ollama, lmstudio); the whole config "
                   "fails to load.",
       .ManualZh = "把 [model_providers.<id>] 改名（例如 <id>-custom），并同步修改 model_provider 与 [profiles.*] "
                   "里对它的引用。",
       .ManualEn = "Rename [model_providers.<id>] (e.g. <id>-custom) and update model_provider / [profiles.*] "
                   "references to it.",
       .VerifiedWith = std::string(kNewCodexVerified),
       .LiveMarker = "reserved built-in provider",
       .Detect = detectReservedID});
  // The marker stops inside the tool's backquoted text on purpose of matching a prefix: whatever
  // follows "profile" in the message does not matter.
  add({.ID = "codex.top-level-profile",
       .Tool = "codex",
       .Since = "0.146.0",
       .LastKnownOK = "0.39.0",
       .Severity = std::string(kBreaksLoad),
       .Fix = std::string(kFixAuto),
       .TitleZh = "顶层 profile = \"…\" 已不再支持",
       .TitleEn = "Top-level profile = \"…\" is no longer supported",
       .DetailZh = "新版 Codex 不再从 config.toml 顶层选择 profile，写了就直接报错退出；改为启动时用 --profile "
                   "<名称>。",
       .DetailEn = "Current Codex no longer selects a profile from the top level of config.toml and exits with an "
                   "error; pass --profile <name> instead.",
       .ManualZh = "删除顶层的 profile = \"…\" 一行，需要该 profile 时用 codex --profile <名称> 启动。",
       .ManualEn = "Delete the top-level profile = \"…\" line and start Codex with --profile <name> when you need it.",
       .VerifiedWith = std::string(kNewCodexVerified),
       .LiveMarker = "legacy `profile",
       .Detect = detectTopLevelProfile});
  // Being silently-ignored, its findings survive a clean exit in mergeLive and clear OK without
  // clearing LoadOK. No marker is given, as the tool prints nothing about these keys.
  add({.ID = "gemini.settings-legacy-keys",
       .Tool = "gemini",
       .Severity = std::string(kSilentlyIgnored),
       .Fix = std::string(kFixAuto),
       .TitleZh = "settings.json 里的 apiKey / apiEndpoint 不会生效",
       .TitleEn = "apiKey / apiEndpoint in settings.json have no effect",
       .DetailZh = "Gemini CLI 不读 settings.json 顶层的 apiKey / apiEndpoint，也不报错——请求会绕过你设置的地址和密钥。"
                   "它实际读取的是 ~/.gemini/.env 的 GEMINI_API_KEY 与 GOOGLE_GEMINI_BASE_URL。",
       .DetailEn = "Gemini CLI does not read top-level apiKey / apiEndpoint in settings.json and says nothing — "
                   "requests bypass them. It reads GEMINI_API_KEY and GOOGLE_GEMINI_BASE_URL from ~/.gemini/.env.",
       .ManualZh = "把值移到 ~/.gemini/.env（GEMINI_API_KEY=… / GOOGLE_GEMINI_BASE_URL=…），并删除 settings.json "
                   "里这两个键。",
       .ManualEn = "Move the values to ~/.gemini/.env (GEMINI_API_KEY=… / GOOGLE_GEMINI_BASE_URL=…) and delete both "
                   "keys from settings.json.",
       .VerifiedWith = "gemini-cli 0.37.1 and 0.53.1: no settings path reads top-level apiKey/apiEndpoint; `gemini "
                       "mcp list` loads such a file without a warning",
       .Detect = detectGeminiLegacy});
  return rules;
}

// The digit test rejects a leading minus, which from_chars would accept. A number too large for
// long long makes from_chars report an error, so the result is false and not a wrapped value.
bool plainInteger(std::string_view s, long long* out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// Counts decoded characters, not bytes, so a multi-byte character is never split. With max 3,
// "abc" comes back unchanged and "abcd" becomes "abc…"; the ellipsis is not counted in max.
std::string cutRunes(std::string_view text, std::size_t max) {
  std::size_t pos = 0, count = 0;
  while (pos < text.size() && count < max) {
    pos += DecodeRune(text, pos).size;
    ++count;
  }
  if (pos >= text.size()) return std::string(text);
  return std::string(text.substr(0, pos)) + "…";
}

// Built once on first use; callers share the same list by reference.
const std::vector<Rule>& builtinRules() {
  static const std::vector<Rule> rules = makeRules();
  return rules;
}

// Skips any text before the first digit, then separates the release numbers from the pre-release
// tag: "codex-cli 0.146.0-alpha.3" gives 0, 146, 0 and "alpha.3".
VersionParts splitVersion(std::string_view version) {
  VersionParts parts;
  std::string_view v = TrimSpace(version);
  std::size_t digit = v.find_first_of("0123456789");
  // Text without a digit gives no numbers, which Newer then compares as zeros.
  if (digit == std::string_view::npos) return parts;
  v.remove_prefix(digit);
  std::string_view release = v;
  // Searched only after the prefix is gone, or the dash in "codex-cli" would be taken for the
  // start of a tag.
  if (std::size_t dash = v.find('-'); dash != std::string_view::npos) {
    release = v.substr(0, dash);
    parts.pre = std::string(v.substr(dash + 1));
  }
  for (const auto& piece : Split(release, ".")) {
    long long n = 0;
    // Stops at the first piece that is not a plain number and keeps those before it, so "1.2.x"
    // gives 1 and 2.
    if (!plainInteger(piece, &n)) break;
    parts.numbers.push_back(n);
  }
  return parts;
}

// A strict comparison: equal versions give false in both directions, which ActiveAt relies on at
// its bounds.
bool Newer(std::string_view a, std::string_view b) {
  VersionParts pa = splitVersion(a), pb = splitVersion(b);
  std::size_t n = std::max(pa.numbers.size(), pb.numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    // A missing number counts as zero, so "1.2" equals "1.2.0". Numbers are compared by value,
    // which puts 0.146 above 0.39.
    long long x = i < pa.numbers.size() ? pa.numbers[i] : 0;
    long long y = i < pb.numbers.size() ? pb.numbers[i] : 0;
    if (x != y) return x > y;
  }
  if (pa.pre == pb.pre) return false;
  // A release is newer than any of its pre-releases.
  if (pa.pre.empty()) return true;
  if (pb.pre.empty()) return false;
  // Tags are compared as plain text, so "beta" is newer than "alpha".
  return pa.pre > pb.pre;
}

// Answers yes, no or maybe for one version; the tests run in order and the first that fits
// decides. Maybe is for an unknown version, or for the gap between the last version seen to work
// and the first seen to fail.
std::string Rule::ActiveAt(std::string_view version) const {
  std::string_view v = TrimSpace(version);
  if (v.empty() || v == "unknown") return std::string(kMaybe);
  // Until is exclusive: a version equal to it already gives no.
  if (!Until.empty() && !Newer(Until, v)) return std::string(kNo);
  // Since is inclusive, so 0.146.0 itself gives yes. A pre-release such as 0.146.0-alpha sorts
  // before it and goes on to the tests below.
  if (Since.empty() || !Newer(Since, v)) return std::string(kYes);
  // An exact Since leaves no gap to doubt, so an earlier version is a plain no.
  if (SinceExact) return std::string(kNo);
  if (LastKnownOK.empty()) return std::string(kMaybe);
  // LastKnownOK itself gives no; only versions above it fall into the gap.
  return std::string(Newer(v, LastKnownOK) ? kMaybe : kNo);
}

// Joins the rule's fixed texts with the place and evidence of one hit. ConfirmedLive is not set
// here, as only a live run can establish it in mergeLive.
Finding MakeFinding(const Rule& rule, const Hit& hit, const Input& in, std::string_view applies) {
  Finding f;
  f.RuleID = rule.ID;
  f.Tool = rule.Tool;
  f.Severity = rule.Severity;
  f.Fix = rule.Fix;
  f.TitleZh = rule.TitleZh;
  f.TitleEn = rule.TitleEn;
  f.DetailZh = rule.DetailZh;
  f.DetailEn = rule.DetailEn;
  f.ManualZh = rule.ManualZh;
  f.ManualEn = rule.ManualEn;
  // Path is filled in only if the hit names one of the input files; otherwise it keeps its
  // default.
  if (auto it = in.Files.find(hit.File); it != in.Files.end()) f.Path = it->second.Path;
  f.Location = hit.Location;
  f.Evidence = hit.Evidence;
  f.Since = rule.Since;
  f.SinceExact = rule.SinceExact;
  f.LastKnownOK = rule.LastKnownOK;
  f.Applies = std::string(applies);
  f.VerifiedWith = rule.VerifiedWith;
  return f;
}

}  // namespace deck::compat

#include "quarncfg/quarncfg.h"

#include <mutex>

#include "appfiles/appfiles.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "cfgedit/jsonedit.h"
#include "cfgedit/toolfile.h"

namespace deck::quarncfg {

namespace {

// Anthropic's API domain and its two product domains.
constexpr std::string_view kAnthropicHosts[] = {"api.anthropic.com", "console.anthropic.com", "claude.ai"};

char foldASCII(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Repeated member names collapse onto the last value (what a decoder keeps),
// at every level, so a change is judged against what Quarn reads.
json::Value collapse(const json::Value& v) {
  if (v.is_array()) {
    json::Value out = json::Value::Array();
    for (const auto& item : v.items()) out.Push(collapse(item));
    return out;
  }
  if (!v.is_object()) return v;
  json::Value out = json::Value::Object();
  for (const auto& m : v.members()) out.Set(m.key, collapse(m.value));
  return out;
}

// The settings' bytes and object. Missing, blank or null is an empty object;
// anything else that is not an object is refused so the user's file is never
// replaced by ours.
struct settingsFile {
  std::string text;
  json::Value root = json::Value::Object();
};

Result<settingsFile> readForWrite(const std::string& path) {
  settingsFile out;
  auto text = ReadFile(path);
  if (!text) {
    if (Is(text.error(), ErrNotExist())) return out;
    return Fail(Errorf("read quarn settings %s (left unchanged): %v", path, text.error()));
  }
  out.text = std::move(*text);
  if (TrimSpace(out.text).empty()) return out;
  json::ParseOptions opts;
  opts.allow_bom = true;
  auto doc = json::Parse(out.text, opts);
  if (!doc) return Fail(Errorf("parse quarn settings %s (left unchanged): %v", path, doc.error()));
  if (doc->root.is_null()) {
    out.text.clear();  // nothing of the user's to keep: a fresh object
    return out;
  }
  if (!doc->root.is_object()) return Fail(Errorf("parse quarn settings %s (left unchanged): not a JSON object", path));
  out.root = collapse(doc->root);
  return out;
}

// The env members that change, each as its own edit, so every other byte of
// the user's file (key order, layout, numbers) stays as it was. An env that
// is missing or not an object is written whole, its members in byte order.
std::pair<std::vector<cfgedit::KV>, std::vector<cfgedit::KeyPath>> envEdits(const json::Value* before,
                                                                            const json::Value& after) {
  std::vector<cfgedit::KV> sets;
  std::vector<cfgedit::KeyPath> dels;
  if (before == nullptr || !before->is_object()) {
    json::EncodeOptions sorted;
    sorted.sort_keys = true;
    sets.push_back({{"env"}, cfgedit::Encodable::Raw(json::Encode(after, sorted))});
    return {sets, dels};
  }
  for (const auto& m : after.members()) {
    const json::Value* old = before->FindLast(m.key);
    if (old == nullptr || !json::DeepEqual(*old, m.value)) sets.push_back({{"env", m.key}, cfgedit::Encodable(m.value)});
  }
  for (const auto& m : before->members()) {
    if (after.FindLast(m.key) == nullptr) dels.push_back({"env", m.key});
  }
  return {sets, dels};
}

// One read-modify-write of the env object under the agents' settings lock.
Result<void> editEnv(const std::function<void(json::Value& env)>& change) {
  auto path = SettingsPath();
  if (!path) return Fail(path.error());
  std::lock_guard lock(appfiles::ClaudeSettingsMu());
  if (auto r = MkdirAll(ParentDir(*path), 0700); !r) return Fail(r.error());
  auto file = readForWrite(*path);
  if (!file) return Fail(file.error());
  const json::Value* before = file->root.FindLast("env");
  json::Value env = json::Value::Object();
  if (before && before->is_object()) env = *before;
  change(env);
  auto [sets, dels] = envEdits(before, env);
  if (sets.empty() && dels.empty()) return {};
  auto patched = cfgedit::PatchJSON(file->text, sets, dels);
  if (!patched) return Fail(Errorf("parse quarn settings %s (left unchanged): %v", *path, patched.error()));
  const std::string text = cfgedit::KeepBOM(*path, *patched);
  if (auto w = cfgedit::WriteAtomic(*path, text, 0600); !w) return Fail(w.error());
  appfiles::NotifyOwnWrite(*path, text);
  return {};
}

void setString(json::Value& obj, std::string_view key, std::string_view value) {
  obj.Set(std::string(key), json::Value::String(std::string(value)));
}

bool regularFile(const std::string& p) {
  auto st = Stat(p);
  return st && st->IsRegular();
}

std::string firstExisting(std::string_view rel) {
  for (const auto& root : CheckoutRoots()) {
    std::string p = JoinPath(root, rel);
    if (regularFile(p)) return p;
  }
  return "";
}

}  // namespace

std::function<Result<std::string>()> executablePath = [] { return ResolveLinks("/proc/self/exe"); };

Result<std::string> ConfigDir() {
  if (auto v = Getenv("QUARN_CONFIG_DIR"); v && !v->empty()) return *v;
  auto home = HomeDir();
  if (!home) return Fail(Errorf("failed to get home directory: %w", home.error()));
  return JoinPath(*home, ".quarn");
}

Result<std::string> SettingsPath() {
  auto dir = ConfigDir();
  if (!dir) return Fail(dir.error());
  return JoinPath(*dir, "settings.json");
}

Result<void> ConfigureGateway(const std::string& base_url, const std::string& key) {
  if (isAnthropicHost(base_url)) {
    return Fail(Errorf("refusing Anthropic cloud URL %q — use company New API gateway", base_url));
  }
  const std::string control(TrimSpace(Getenv("QUARN_CONTROL_URL").value_or("")));
  return editEnv([&](json::Value& env) {
    if (!base_url.empty()) {
      setString(env, "QUARN_BASE_URL", base_url);
      setString(env, "ANTHROPIC_BASE_URL", base_url);
    }
    if (!key.empty()) {
      setString(env, "QUARN_API_KEY", key);
      setString(env, "ANTHROPIC_AUTH_TOKEN", key);
      env.Remove("ANTHROPIC_API_KEY");
    }
    if (!control.empty() && !isAnthropicHost(control)) setString(env, "QUARN_CONTROL_URL", control);
    if (firstString(env, {"ANTHROPIC_MODEL", "QUARN_MODEL"}).empty()) {
      setString(env, "ANTHROPIC_MODEL", kDefaultModel);
      setString(env, "QUARN_MODEL", kDefaultModel);
    }
  });
}

Result<void> SetDefaultModel(const std::string& model) {
  const std::string m(TrimSpace(model));
  if (m.empty()) return Fail(Error("empty model"));
  return editEnv([&](json::Value& env) {
    setString(env, "ANTHROPIC_MODEL", m);
    setString(env, "QUARN_MODEL", m);
  });
}

Result<GatewayEnv> ReadGatewayEnv() {
  auto path = SettingsPath();
  if (!path) return Fail(path.error());
  auto text = ReadFile(*path);
  if (!text) {
    if (Is(text.error(), ErrNotExist())) return GatewayEnv{};
    return Fail(text.error());
  }
  json::ParseOptions opts;
  opts.allow_bom = true;
  auto root = json::ParseValue(*text, opts);
  if (!root) return Fail(root.error());
  GatewayEnv out;
  if (const json::Value* env = root->is_object() ? root->FindLast("env") : nullptr; env && env->is_object()) {
    out.base_url = firstString(*env, {"QUARN_BASE_URL", "ANTHROPIC_BASE_URL"});
    out.key = firstString(*env, {"QUARN_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY"});
  }
  return out;
}

std::vector<std::string> CheckoutRoots() {
  std::vector<std::string> raw;
  if (auto v = Getenv("KAVRA_QUARN_ROOT")) raw.push_back(*v);
  const std::string name(kCheckoutName);
  if (auto home = HomeDir(); home && !home->empty()) {
    for (const char* parent : {"Desktop", "", "Documents", "source", "src", "code"}) {
      raw.push_back(JoinPath(JoinPath(JoinPath(*home, parent), "kavra"), name));
    }
  }
  if (auto exe = executablePath ? executablePath() : Result<std::string>(Fail("unknown")); exe && !exe->empty()) {
    const std::string dir = ParentDir(*exe);
    raw.push_back(JoinPath(dir, name));
    raw.push_back(JoinPath(dir, "../" + name));
    raw.push_back(JoinPath(dir, "../../" + name));
    raw.push_back(JoinPath(dir, "kavra/" + name));
    raw.push_back(JoinPath(dir, "../kavra/" + name));
  }
  // Paths on this system are case-sensitive: only the same cleaned path is a repeat.
  std::vector<std::string> out;
  for (const auto& r : raw) {
    const std::string_view t = TrimSpace(r);
    if (t.empty()) continue;
    std::string clean = CleanPath(t);
    bool seen = false;
    for (const auto& o : out) seen = seen || o == clean;
    if (!seen) out.push_back(std::move(clean));
  }
  return out;
}

std::string InstallScriptPath(std::string_view os) {
  return firstExisting(os == "windows" ? "scripts/install-quarn.ps1" : "scripts/install-quarn.sh");
}

std::string EntryJSPath() { return firstExisting("bin/quarn.js"); }

std::string firstString(const json::Value& obj, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    const json::Value* v = obj.FindLast(name);
    if (!v || !v->is_string()) continue;
    if (auto t = TrimSpace(v->text()); !t.empty()) return std::string(t);
  }
  return "";
}

size_t indexFold(std::string_view s, std::string_view needle) {
  if (needle.empty()) return 0;
  if (needle.size() > s.size()) return std::string_view::npos;
  for (size_t i = 0; i + needle.size() <= s.size(); ++i) {
    size_t j = 0;
    while (j < needle.size() && foldASCII(s[i + j]) == foldASCII(needle[j])) ++j;
    if (j == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool containsFold(std::string_view s, std::string_view needle) {
  return s == needle || indexFold(s, needle) != std::string_view::npos;
}

bool isAnthropicHost(std::string_view url) {
  const std::string text = ReplaceAll(url, "\\", "/");
  for (auto host : kAnthropicHosts) {
    if (containsFold(text, host)) return true;
  }
  return false;
}

}  // namespace deck::quarncfg

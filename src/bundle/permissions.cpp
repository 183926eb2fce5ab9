#include "bundle/permissions.h"

#include <set>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/strings.h"
#include "orderedjson/orderedjson.h"

namespace deck::bundle {

using OJ = nlohmann::ordered_json;

namespace {

constexpr size_t kLineWidth = 80;

std::string scalar(const OJ& v) {
  return v.is_string() ? orderedjson::marshalNoEscape(std::string_view(v.get_ref<const std::string&>())) : v.dump();
}

bool plainArray(const OJ& v) {
  for (const auto& e : v)
    if (e.is_structured()) return false;
  return true;
}

// Appends v whose first line already holds `used` columns and whose inner
// lines are indented by `depth` units; `tail` is what follows it on its line.
void render(std::string& out, const OJ& v, size_t depth, size_t used, size_t tail) {
  const std::string pad(2 * depth, ' ');
  const std::string inner(2 * depth + 2, ' ');
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    size_t i = 0;
    for (const auto& [key, val] : v.items()) {
      const bool last = ++i == v.size();
      const std::string head = orderedjson::marshalNoEscape(std::string_view(key)) + ": ";
      out += inner + head;
      render(out, val, depth + 1, inner.size() + head.size(), last ? 0 : 1);
      out += last ? "\n" : ",\n";
    }
    out += pad + "}";
    return;
  }
  if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    if (plainArray(v)) {
      std::string line = "[";
      for (size_t k = 0; k < v.size(); ++k) line += (k ? ", " : "") + scalar(v[k]);
      line += "]";
      if (used + RuneCount(line) + tail <= kLineWidth) {
        out += line;
        return;
      }
    }
    out += "[\n";
    for (size_t k = 0; k < v.size(); ++k) {
      const bool last = k + 1 == v.size();
      out += inner;
      render(out, v[k], depth + 1, inner.size(), last ? 0 : 1);
      out += last ? "\n" : ",\n";
    }
    out += pad + "]";
    return;
  }
  out += scalar(v);
}

// The existing list's text values, for telling twins apart.
std::string ruleText(const OJ& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

Result<MergedPermissions> MergePermissions(std::string_view settings, const std::vector<std::string>& allow,
                                           const std::vector<std::string>& deny) {
  const std::string_view work = TrimSpace(settings).empty() ? std::string_view("{}") : settings;
  OJ doc = OJ::parse(work, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return Fail("bundle: settings.json is not a valid JSON object — fix it on the config page first");

  int added = 0;
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {{"allow", &allow}, {"deny", &deny}};
  for (const auto& [key, incoming] : lists) {
    if (incoming->empty()) continue;
    const std::string keyPath = std::string("permissions.") + key;
    const OJ* existing = nullptr;
    if (auto p = doc.find("permissions"); p != doc.end() && p->is_object())
      if (auto e = p->find(key); e != p->end()) existing = &*e;
    if (existing && !existing->is_array()) return Fail(Errorf("bundle: %s in settings.json is not a list", keyPath));

    OJ list = existing ? *existing : OJ::array();
    std::set<std::string> seen;
    for (const auto& e : list) seen.insert(ruleText(e));
    int gained = 0;
    for (const auto& rule : *incoming) {
      std::string r(TrimSpace(rule));
      if (r.empty() || !seen.insert(r).second) continue;
      list.push_back(r);
      ++gained;
    }
    if (gained == 0) continue;
    if (!doc.contains("permissions")) doc["permissions"] = OJ::object();
    auto& perms = doc["permissions"];
    if (!perms.is_object()) return Fail(Errorf("bundle: update %s: %s", keyPath, "permissions is not an object"));
    perms[key] = std::move(list);
    added += gained;
  }
  if (added == 0) return MergedPermissions{std::string(settings), 0};
  std::string out;
  render(out, doc, 0, 0, 0);
  out += "\n";
  return MergedPermissions{std::move(out), added};
}

}  // namespace deck::bundle

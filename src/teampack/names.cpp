#include "teampack/names.h"

#include <algorithm>
#include <set>

#include "base/strings.h"

namespace deck::teampack {

bool isReservedDeviceName(std::string_view s) {
  std::string_view stem = s.substr(0, s.find('.'));
  stem = TrimRight(stem, " ");
  const std::string low = ToLowerASCII(stem);
  if (low == "con" || low == "prn" || low == "aux" || low == "nul") return true;
  return low.size() == 4 && (HasPrefix(low, "com") || HasPrefix(low, "lpt")) && low[3] >= '1' && low[3] <= '9';
}

bool IsSafeSegment(std::string_view s) {
  if (s.empty() || s == "." || s == ".." || !ValidUTF8(s)) return false;
  if (RuneCount(s) > 128 || ToLowerASCII(s) == ".git") return false;
  if (s.back() == '.' || s.back() == ' ') return false;
  for (size_t i = 0; i < s.size();) {
    const DecodedRune r = DecodeRune(s, i);
    i += r.size;
    const char32_t c = r.rune;
    if (c <= 31 || (c >= 127 && c <= 159)) return false;
    if (c < 0x80 && std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return !isReservedDeviceName(s);
}

std::string CanonicalName(std::string_view s) {
  std::vector<std::string> words = Fields(lowerUnicode(s));
  return Join(words, "-");
}

namespace {

struct Group {
  ResourceKind kind;
  std::string name;
  bool hasRoot = false;
  std::set<std::string> nss;
};

}  // namespace

Resolved ResolveNamespaced(const std::vector<NSItem>& items, const std::vector<std::string>& active) {
  std::vector<std::string> on;
  for (const auto& a : active) {
    if (!a.empty() && std::find(on.begin(), on.end(), a) == on.end()) on.push_back(a);
  }
  std::vector<Group> groups;
  std::map<std::pair<std::string, std::string>, size_t> index;
  for (const auto& it : items) {
    auto key = std::make_pair(it.Kind, it.Name);
    auto [pos, fresh] = index.try_emplace(key, groups.size());
    if (fresh) groups.push_back(Group{it.Kind, it.Name, false, {}});
    Group& g = groups[pos->second];
    if (it.Namespace.empty()) {
      g.hasRoot = true;
    } else if (std::find(on.begin(), on.end(), it.Namespace) != on.end()) {
      g.nss.insert(it.Namespace);
    }
  }
  Resolved out;
  for (const auto& g : groups) {
    if (g.nss.size() == 1) {
      const std::string& ns = *g.nss.begin();
      out.chosen.push_back(NSItem{g.kind, g.name, ns});
      if (g.hasRoot) out.shadow[g.kind + "/" + g.name] = ns;
    } else if (g.nss.size() > 1) {
      NSConflict c{g.kind, g.name, {}};
      for (const auto& ns : on) {
        if (g.nss.contains(ns)) c.Namespaces.push_back(ns);
      }
      out.conflicts.push_back(std::move(c));
    } else if (g.hasRoot) {
      out.chosen.push_back(NSItem{g.kind, g.name, ""});
    }
  }
  return out;
}

Effective effectiveFor(const std::vector<std::string>& role_ids, const ResourcePicker& picker, const Manifest& m) {
  Effective out;
  std::set<std::string> seen;
  auto addAll = [&](const std::vector<std::string>& list) {
    for (const auto& ns : list) {
      if (!ns.empty() && std::find(out.namespaces.begin(), out.namespaces.end(), ns) == out.namespaces.end()) {
        out.namespaces.push_back(ns);
      }
    }
  };
  for (const auto& id : role_ids) {
    if (!seen.insert(id).second) continue;
    const Role* role = nullptr;
    for (const auto& r : m.Roles) {
      if (r.ID == id) {
        role = &r;
        break;
      }
    }
    if (!role) {
      out.unknown.push_back(id);
      continue;
    }
    if (picker) {
      addAll(picker(role->Resources));
    } else {
      addAll(role->Resources.Skills);
      addAll(role->Resources.Rules);
      addAll(role->Resources.Agents);
      addAll(role->Resources.MCP);
      addAll(role->Resources.Hooks);
    }
  }
  return out;
}

namespace {

// One kind's items through the namespaces its role lists turn on.
template <class T, class NameOf>
void selectKind(const std::vector<T>& items, std::string_view kind, NameOf name_of, const ResourcePicker& picker,
                const std::vector<std::string>& role_ids, const Manifest& m, std::vector<T>& into, Selection& sel) {
  std::vector<NSItem> list;
  list.reserve(items.size());
  for (const auto& it : items) list.push_back(NSItem{std::string(kind), name_of(it), it.Namespace});
  Resolved r = ResolveNamespaced(list, effectiveFor(role_ids, picker, m).namespaces);
  for (auto& [k, v] : r.shadow) sel.shadow[k] = v;
  for (auto& c : r.conflicts) sel.conflicts.push_back(std::move(c));
  std::set<std::pair<std::string, std::string>> chosen;
  for (const auto& c : r.chosen) chosen.emplace(c.Name, c.Namespace);
  for (const auto& it : items) {
    if (chosen.contains({name_of(it), it.Namespace})) into.push_back(it);
  }
}

}  // namespace

Selection Select(const Pack& p, const std::vector<std::string>& role_ids) {
  Selection sel;
  Pack& out = sel.pack;
  out.Manifest = p.Manifest;
  out.Env = p.Env;
  out.Culture = p.Culture;
  out.Docs = p.Docs;
  out.HookScripts = p.HookScripts;
  out.ContentHash = p.ContentHash;
  const Manifest& m = p.Manifest;
  auto named = [](const auto& it) { return it.Name; };
  selectKind(p.Skills, kKindSkill, named, [](const RoleResources& r) -> const auto& { return r.Skills; }, role_ids,
             m, out.Skills, sel);
  selectKind(p.Rules, kKindRule, named, [](const RoleResources& r) -> const auto& { return r.Rules; }, role_ids, m,
             out.Rules, sel);
  selectKind(p.Agents, kKindAgent, named, [](const RoleResources& r) -> const auto& { return r.Agents; }, role_ids,
             m, out.Agents, sel);
  selectKind(
      p.Hooks, kKindHook, [](const HookDecl& h) { return h.ID; },
      [](const RoleResources& r) -> const auto& { return r.Hooks; }, role_ids, m, out.Hooks, sel);
  selectKind(p.MCP, kKindMCP, named, [](const RoleResources& r) -> const auto& { return r.MCP; }, role_ids, m,
             out.MCP, sel);
  return sel;
}

}  // namespace deck::teampack

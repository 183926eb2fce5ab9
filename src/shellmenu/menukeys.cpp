#include "shellmenu/menukeys.h"

#include <algorithm>
#include <set>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace deck::shellmenu {

const std::array<std::string, 2>& Roots() {
  static const std::array<std::string, 2> roots = {
      "Software\\Classes\\Directory\\shell\\KavraDeck",
      "Software\\Classes\\Directory\\Background\\shell\\KavraDeck",
  };
  return roots;
}

std::string TypeName(uint32_t type) {
  switch (type) {
    case kRegSZ:
      return "REG_SZ";
    case kRegExpandSZ:
      return "REG_EXPAND_SZ";
    case kRegBinary:
      return "REG_BINARY";
    case kRegDword:
      return "REG_DWORD";
    case kRegMultiSZ:
      return "REG_MULTI_SZ";
    case kRegQword:
      return "REG_QWORD";
    default:
      return "REG_" + std::to_string(type);
  }
}

std::string Value::Display() const {
  switch (Type) {
    case kRegSZ:
    case kRegExpandSZ:
      return Str;
    case kRegDword:
    case kRegQword:
      return Sprintf("0x%x", Int);
    case kRegMultiSZ:
      return Join(Strs, " | ");
    default:
      return Sprintf("(%d 字节)", Bin.size());
  }
}

bool sameValue(const Value& a, const Value& b) {
  if (a.Type != b.Type) return false;
  switch (a.Type) {
    case kRegSZ:
    case kRegExpandSZ:
      return a.Str == b.Str;
    case kRegDword:
    case kRegQword:
      return a.Int == b.Int;
    case kRegMultiSZ:
      return Join(a.Strs, std::string_view("\0", 1)) == Join(b.Strs, std::string_view("\0", 1));
    default:
      return a.Bin == b.Bin;
  }
}

void to_json(Json& j, const Value& v) {
  j = Json::object();
  j["name"] = v.Name;
  j["type"] = v.Type;
  if (!v.Str.empty()) j["str"] = v.Str;
  if (!v.Strs.empty()) j["strs"] = v.Strs;
  if (v.Int != 0) j["int"] = v.Int;
  if (!v.Bin.empty()) j["bin"] = StdEncoding.Encode(v.Bin);
}

Result<Value> valueFromJSON(const Json& j) {
  if (!j.is_object()) return Fail(Error("value is not an object"));
  Value v;
  v.Type = 0;
  if (auto it = j.find("name"); it != j.end()) {
    if (!it->is_string()) return Fail(Error("value name is not a string"));
    v.Name = it->get<std::string>();
  }
  if (auto it = j.find("type"); it != j.end()) {
    if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) return Fail(Error("value type is not a type code"));
    v.Type = static_cast<uint32_t>(it->get<uint64_t>());
  }
  if (auto it = j.find("str"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(Error("str is not a string"));
    v.Str = it->get<std::string>();
  }
  if (auto it = j.find("strs"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Error("strs is not a list"));
    for (const auto& s : *it) {
      if (!s.is_string()) return Fail(Error("strs holds a non-string"));
      v.Strs.push_back(s.get<std::string>());
    }
  }
  if (auto it = j.find("int"); it != j.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return Fail(Error("int is not an unsigned number"));
    v.Int = it->get<uint64_t>();
  }
  if (auto it = j.find("bin"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(Error("bin is not base64 text"));
    auto bytes = StdEncoding.Decode(it->get<std::string>());
    if (!bytes) return Fail(bytes.error());
    v.Bin = std::move(*bytes);
  }
  return v;
}

void to_json(Json& j, const KeyDump& k) {
  j = Json::object();
  j["path"] = k.Path;
  j["values"] = Json::array();
  for (const auto& v : k.Values) j["values"].push_back(v);
}

Result<KeyDump> keyDumpFromJSON(const Json& j) {
  if (!j.is_object()) return Fail(Error("key is not an object"));
  KeyDump k;
  if (auto it = j.find("path"); it != j.end()) {
    if (!it->is_string()) return Fail(Error("key path is not a string"));
    k.Path = it->get<std::string>();
  }
  if (auto it = j.find("values"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Error("key values is not a list"));
    for (const auto& one : *it) {
      auto v = valueFromJSON(one);
      if (!v) return Fail(v.error());
      k.Values.push_back(std::move(*v));
    }
  }
  return k;
}

void to_json(Json& j, const Item& i) {
  j = Json::object();
  j["id"] = i.ID;
  j["label"] = i.Label;
  j["icon"] = i.Icon;
  j["command"] = i.Command;
  if (!i.Tool.empty()) j["tool"] = i.Tool;
}

void to_json(Json& j, const RegChange& c) {
  j = Json::object();
  j["op"] = c.Op;
  j["key"] = c.Key;
  j["name"] = c.Name;
  if (!c.Type.empty()) j["type"] = c.Type;
  if (!c.Value.empty()) j["value"] = c.Value;
  j["exists"] = c.Exists;
  if (!c.Old.empty()) j["old"] = c.Old;
  j["unchanged"] = c.Unchanged;
}

Labels labelsFor(std::string_view lang) {
  if (HasPrefix(ToLowerASCII(TrimSpace(lang)), "en")) {
    return {"Work here with Deck assistant", "Distill this project", "Launch %s here"};
  }
  return {"用 Deck 助手在此工作", "沉淀这个项目", "在此启动 %s"};
}

std::string DisplayTool(std::string_view tool) {
  std::string out(tool);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

bool ValidTool(std::string_view tool) {
  if (tool.empty() || tool.size() > 64) return false;
  return std::ranges::all_of(tool, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

bool isAbsExe(std::string_view p) {
  if (p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) {
    return (p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z');
  }
  if (HasPrefix(p, "\\\\")) return true;
  return HasPrefix(p, "/");
}

std::string CommandLine(std::string_view exe, std::string_view action, std::string_view tool) {
  std::string link = "deck://open?action=" + std::string(action);
  if (action == "terminal") link += "&tool=" + std::string(tool);
  link += "&cwd=";
  link += kFolderPlaceholder;
  return "\"" + std::string(exe) + "\" \"" + link + "\"";
}

std::string cmdLinkPrefix(std::string_view command) {
  const std::string exe = ExeFromCommand(command);
  if (exe.empty()) return "";
  std::string_view rest = TrimSpace(command).substr(exe.size() + 2);
  if (rest.size() < 3 || !HasPrefix(rest, " \"") || !HasSuffix(rest, "\"")) return "";
  std::string_view link = rest.substr(2, rest.size() - 3);
  if (!HasPrefix(link, "deck://open?") || !HasSuffix(link, "&cwd=" + std::string(kFolderPlaceholder))) return "";
  link.remove_suffix(kFolderPlaceholder.size());
  if (link.find('"') != std::string_view::npos) return "";
  return std::string(link);
}

Result<Spec> Build(std::string_view exe_in, const std::vector<std::string>& tools, std::string_view lang) {
  const std::string exe(TrimSpace(exe_in));
  if (exe.empty() || !isAbsExe(exe)) return Fail(Errorf("invalid: 程序路径必须是绝对路径,实际为 %q", exe));
  if (exe.find_first_of(std::string_view("\"\0\r\n%", 5)) != std::string::npos) {
    return Fail(Errorf("invalid: 程序路径含有不能放进右键菜单命令的字符: %q", exe));
  }
  const Labels labels = labelsFor(lang);
  const std::string icon = exe + ",0";
  Spec spec;
  spec.Exe = exe;
  spec.Items.push_back({"assist", labels.assist, icon, CommandLine(exe, "assist", ""), ""});
  spec.Items.push_back({"distill", labels.distill, icon, CommandLine(exe, "distill", ""), ""});
  std::set<std::string> seen;
  std::vector<std::string> kept;
  for (const auto& raw : tools) {
    std::string t(TrimSpace(raw));
    if (!ValidTool(t)) continue;
    if (!seen.insert(ToLowerASCII(t)).second) continue;
    kept.push_back(std::move(t));
  }
  std::ranges::sort(kept);
  for (const auto& t : kept) {
    spec.Items.push_back(
        {"terminal:" + t, Sprintf(labels.terminal, DisplayTool(t)), icon, CommandLine(exe, "terminal", t), t});
  }
  return spec;
}

Result<Spec> Spec::Select(const std::vector<std::string>& ids, bool allTools) const {
  std::set<std::string> ticked;
  for (const auto& raw : ids) {
    std::string id(TrimSpace(raw));
    if (id.empty()) continue;
    const bool known = std::ranges::any_of(Items, [&](const Item& it) { return it.ID == id; });
    if (!known) {
      if (HasPrefix(id, "terminal:")) {
        return Fail(Errorf("invalid: %q 没有安装或不在可启动列表里,请先安装再启用", id.substr(9)));
      }
      return Fail(Errorf("invalid: 未知的菜单项 %q", id));
    }
    ticked.insert(id);
  }
  Spec out;
  out.Exe = Exe;
  for (const auto& it : Items) {
    if (ticked.contains(it.ID) || (allTools && !it.Tool.empty())) out.Items.push_back(it);
  }
  if (out.Items.empty()) return Fail(Error("empty: 至少勾选一项菜单"));
  return out;
}

namespace {

Value sz(std::string name, std::string text) {
  Value v;
  v.Name = std::move(name);
  v.Type = kRegSZ;
  v.Str = std::move(text);
  return v;
}

}  // namespace

std::vector<KeyDump> Spec::Plan() const {
  std::vector<KeyDump> out;
  for (const auto& root : Roots()) {
    out.push_back({root, {sz("MUIVerb", "Kavra Deck"), sz("Icon", Exe + ",0"), sz("SubCommands", "")}});
    out.push_back({root + "\\shell", {}});
    bool separated = false;
    for (size_t n = 0; n < Items.size(); ++n) {
      const Item& it = Items[n];
      const std::string key = root + "\\shell\\" + subKeyName(static_cast<int>(n + 1), it.ID);
      KeyDump item{key, {sz("MUIVerb", it.Label), sz("Icon", it.Icon)}};
      if (!it.Tool.empty() && !separated) {
        separated = true;
        // A separator above the tools, unless a tool opens the menu.
        if (n != 0) {
          Value flags;
          flags.Name = "CommandFlags";
          flags.Type = kRegDword;
          flags.Int = 0x20;
          item.Values.push_back(flags);
        }
      }
      out.push_back(std::move(item));
      out.push_back({key + "\\command", {sz("", it.Command)}});
    }
  }
  return out;
}

std::string subKeyName(int n, std::string_view id) {
  std::string name = Sprintf("%02d-", n);
  if (HasPrefix(id, "terminal:")) {
    name += "terminal-";
    name += id.substr(9);
  } else {
    name += id;
  }
  return name;
}

std::string idFromSubKey(std::string_view name) {
  std::string_view rest = name;
  if (name.size() > 3 && name[0] >= '0' && name[0] <= '9' && name[1] >= '0' && name[1] <= '9' && name[2] == '-') {
    rest = name.substr(3);
  }
  if (HasPrefix(rest, "terminal-")) return "terminal:" + std::string(rest.substr(9));
  return std::string(rest);
}

const Error& ErrOutOfScope() {
  static const Error& err = *new Error("out-of-scope: 拒绝改动 Deck 右键菜单以外的注册表键");
  return err;
}

bool IsOwned(std::string_view path) {
  if (path.empty() || path.find_first_of(std::string_view("/\0\r\n", 4)) != std::string_view::npos) return false;
  for (const auto& seg : Split(path, "\\")) {
    if (seg.empty() || seg == "." || seg == "..") return false;
  }
  const std::string lower = ToLowerASCII(path);
  for (const auto& root : Roots()) {
    const std::string r = ToLowerASCII(root);
    if (lower == r || HasPrefix(lower, r + "\\")) return true;
  }
  return false;
}

Result<void> AssertOwned(std::string_view path) {
  if (IsOwned(path)) return {};
  return Fail(Errorf("%w: %q", ErrOutOfScope(), path));
}

std::string ExeFromCommand(std::string_view command) {
  std::string_view c = TrimSpace(command);
  if (!HasPrefix(c, "\"")) return "";
  size_t end = c.find('"', 1);
  if (end == std::string_view::npos) return "";
  return std::string(c.substr(1, end - 1));
}

}  // namespace deck::shellmenu

// The compatibility fix and the MCP server entries: pure text to text on the
// same line-keeping document and checked reader as the connection.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/strings.h"
#include "codexenv/codexenv.h"
#include "codexenv/internal.h"

namespace deck::codexenv {

using namespace internal;
using Json = nlohmann::ordered_json;

namespace {

bool reserved(std::string_view id) {
  return std::find(std::begin(kReservedProviderIDs), std::end(kReservedProviderIDs), id) !=
         std::end(kReservedProviderIDs);
}

Error notPlainTable(std::string_view id) {
  return Errorf(
      "[model_providers.%s] 不是标准表格式（内联或点号定义），无法安全自动修复，请按说明手动修改 / provider %q is not a plain table; fix it by hand",
      id, id);
}

std::string freeID(const std::vector<std::string>& ids, const std::string& base) {
  auto taken = [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
  if (!taken(base)) return base;
  for (int n = 2;; ++n) {
    std::string id = base + "-" + std::to_string(n);
    if (!taken(id)) return id;
  }
}

// Rewrites the headers of the provider and its sub-tables to the new id.
bool renameTables(tomlDoc& doc, const std::string& old_id, const std::string& new_id) {
  bool any = false;
  for (const auto& h : doc.headers()) {
    if (h.Array || h.Path.size() < 2 || h.Path[0] != "model_providers" || h.Path[1] != old_id) continue;
    std::string& line = doc.doc.Lines[h.Line];
    size_t lead = line.find_first_not_of(" \t");
    Path parts = h.Path;
    parts[1] = new_id;
    line = line.substr(0, lead == std::string::npos ? 0 : lead) + header(parts);
    any = true;
  }
  if (any) doc.index();
  return any;
}

Result<void> verifyCompatFixed(std::string_view text, bool wire, bool names, bool rename, bool profile) {
  auto tree = decode(text);
  if (!tree) return Fail(Errorf("内部错误：修复后的 config.toml 无法解析，已放弃 / fixed config does not parse: %w", tree.error()));
  for (const auto& id : subTables(*tree, "model_providers")) {
    const toml::table* p = tableAt(*tree, {"model_providers", id});
    if (wire && stringAt(p, "wire_api") == "chat") {
      return Fail(Errorf("修复校验失败：[model_providers.%s] 仍为 wire_api=\"chat\" / verification failed", id));
    }
    if (names && nameMissing(p)) {
      return Fail(Errorf("修复校验失败：[model_providers.%s] 仍缺 name / verification failed", id));
    }
    if (rename && reserved(id)) {
      return Fail(Errorf("修复校验失败：保留 id [model_providers.%s] 仍在 / verification failed", id));
    }
  }
  if (profile && tree->get("profile") != nullptr) return Fail("修复校验失败：顶层 profile 仍在 / verification failed");
  return {};
}

std::string tomlStringArray(const std::vector<std::string>& items) {
  std::vector<std::string> parts;
  for (const auto& s : items) parts.push_back(cfgedit::TOMLString(s));
  return "[" + Join(parts, ", ") + "]";
}

bool sameEntry(const MCPServer& e, std::string_view command, const std::vector<std::string>& args) {
  return e.Found && e.Command == command && e.Args == args;
}

}  // namespace

Json ToJSON(const CompatFix& f) {
  return Json{{"changes", f.Changes.empty() ? Json::array() : Json(f.Changes)},
              {"notes", f.Notes.empty() ? Json::array() : Json(f.Notes)}};
}

Result<CompatFix> PlanCompatFix(std::string_view text, bool fix_wire_api, bool fix_names, bool rename_reserved,
                                bool remove_profile) {
  auto tree = decode(text);
  if (!tree) return Fail(tree.error());
  tomlDoc doc = parseTOMLDoc(text);
  CompatFix fix;
  auto note = [&](const std::string& code) {
    if (std::find(fix.Notes.begin(), fix.Notes.end(), code) == fix.Notes.end()) fix.Notes.push_back(code);
  };
  const std::vector<std::string> ids = subTables(*tree, "model_providers");
  for (const auto& id : ids) {
    const toml::table* p = tableAt(*tree, {"model_providers", id});
    bool loop = isLoopback(stringAt(p, "base_url").value_or(""));
    if (fix_wire_api && stringAt(p, "wire_api") == "chat") {
      if (!doc.set({"model_providers", id}, "wire_api", cfgedit::TOMLString(kWireAPI))) return Fail(notPlainTable(id));
      fix.Changes.push_back("wire-api:" + id);
      note(loop ? "deck-legacy:" + id : "upstream-responses:" + id);
    }
    if (fix_names && nameMissing(p)) {
      std::string name = id;
      if (loop) {
        note("deck-legacy:" + id);
        name = std::string(kProviderName);
      }
      if (!doc.set({"model_providers", id}, "name", cfgedit::TOMLString(name))) return Fail(notPlainTable(id));
      fix.Changes.push_back("provider-name:" + id);
    }
  }
  if (rename_reserved) {
    for (const auto& id : ids) {
      if (!reserved(id)) continue;
      std::string new_id = freeID(ids, id + "-custom");
      if (!renameTables(doc, id, new_id)) return Fail(notPlainTable(id));
      fix.Changes.push_back("rename-provider:" + id + "=>" + new_id);
      if (stringAt(&*tree, "model_provider") == id) {
        doc.set({}, "model_provider", cfgedit::TOMLString(new_id));
        fix.Changes.push_back("repoint:model_provider");
      }
      for (const auto& name : subTables(*tree, "profiles")) {
        if (stringAt(tableAt(*tree, {"profiles", name}), "model_provider") != id) continue;
        if (!doc.set({"profiles", name}, "model_provider", cfgedit::TOMLString(new_id))) {
          return Fail(Errorf("无法改写 [profiles.%s] / cannot repoint profile %q", name, name));
        }
        fix.Changes.push_back("repoint-profile:" + name);
      }
    }
  }
  if (remove_profile) {
    if (auto value = stringAt(&*tree, "profile"); value && doc.unset({}, "profile").Found) {
      fix.Changes.push_back("remove:profile");
      fix.Notes.push_back("profile-flag:" + *value);
    }
  }
  if (fix.Changes.empty()) {
    fix.Out = std::string(text);
    return fix;
  }
  fix.Out = doc.text();
  if (auto r = verifyCompatFixed(fix.Out, fix_wire_api, fix_names, rename_reserved, remove_profile); !r) {
    return Fail(r.error());
  }
  return fix;
}

Result<MCPServer> LookupMCPServer(std::string_view text, std::string_view name) {
  auto tree = decode(text);
  if (!tree) return Fail(tree.error());
  MCPServer out;
  const toml::table* entry = tableAt(*tree, {"mcp_servers", std::string(name)});
  if (entry == nullptr) return out;
  out.Found = true;
  out.Command = stringAt(entry, "command").value_or("");
  if (const toml::node* args = entry->get("args"); args != nullptr && args->is_array()) {
    for (const auto& item : *args->as_array()) {
      if (item.is_string()) out.Args.push_back(item.as_string()->get());
    }
  }
  return out;
}

Result<std::string> SetMCPServer(std::string_view text, std::string_view name, std::string_view command,
                                 const std::vector<std::string>& args) {
  auto before = LookupMCPServer(text, name);
  if (!before) return Fail(before.error());
  if (sameEntry(*before, command, args)) return std::string(text);
  const Path table{"mcp_servers", std::string(name)};
  tomlDoc doc = parseTOMLDoc(text);
  if (doc.tableRange(table)) {
    doc.set(table, "command", cfgedit::TOMLString(command));
    if (args.empty()) {
      doc.unset(table, "args");
    } else {
      doc.set(table, "args", tomlStringArray(args));
    }
  } else {
    std::vector<std::string> body{"command = " + cfgedit::TOMLString(command)};
    if (!args.empty()) body.push_back("args = " + tomlStringArray(args));
    doc.appendTable(header(table), body);
  }
  std::string out = doc.text();
  auto after = LookupMCPServer(out, name);
  if (!after) return Fail(Errorf("改写后的 config.toml 无法解析，已放弃写入 / edited config does not parse: %w", after.error()));
  if (!sameEntry(*after, command, args)) {
    return Fail(Errorf("无法在 config.toml 里写入 [mcp_servers.%s]（已有写法不是独立的表）/ cannot set the entry", name));
  }
  return out;
}

Result<std::pair<std::string, bool>> RemoveMCPServer(std::string_view text, std::string_view name) {
  auto before = LookupMCPServer(text, name);
  if (!before) return Fail(before.error());
  if (!before->Found) return std::pair{std::string(text), false};
  tomlDoc doc = parseTOMLDoc(text);
  int removed = 0;
  for (;;) {
    auto h = std::find_if(doc.headers().begin(), doc.headers().end(), [&](const cfgedit::TOMLHeader& h) {
      return !h.Array && h.Path.size() >= 2 && h.Path[0] == "mcp_servers" && h.Path[1] == name;
    });
    if (h == doc.headers().end()) break;
    Path path = h->Path;
    if (!doc.removeTable(path).Found) break;
    ++removed;
  }
  std::string out = doc.text();
  auto after = LookupMCPServer(out, name);
  if (!after) return Fail(Errorf("还原后的 config.toml 无法解析，已放弃写入 / edited config does not parse: %w", after.error()));
  if (after->Found || removed == 0) {
    return Fail(Errorf("无法自动移除 [mcp_servers.%s]（写法不是独立的表）/ cannot remove the entry automatically", name));
  }
  return std::pair{std::move(out), true};
}

}  // namespace deck::codexenv

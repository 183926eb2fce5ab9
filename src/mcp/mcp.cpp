#include "mcp/mcp.h"

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace deck::mcp {
namespace {

using OJ = nlohmann::ordered_json;

void requireObject(const OJ& j) {
  if (!j.is_object()) {
    throw OJ::type_error::create(302, "want object, got " + std::string(j.type_name()), &j);
  }
}

}  // namespace

void from_json(const OJ& j, MCPServer& s) {
  requireObject(j);
  s = MCPServer{};
  if (auto* v = json::MemberValue(j, "name")) s.Name = v->get<std::string>();
  if (auto* v = json::MemberValue(j, "command")) s.Command = v->get<std::string>();
  if (auto* v = json::MemberValue(j, "args")) s.Args = v->get<std::vector<std::string>>();
  if (auto* v = json::MemberValue(j, "env")) s.Env = v->get<std::map<std::string, std::string>>();
  if (auto* v = json::MemberValue(j, "url")) s.URL = v->get<std::string>();
  if (auto* v = json::MemberValue(j, "type")) s.Type = v->get<std::string>();
}

void from_json(const OJ& j, MCPPreset& p) {
  requireObject(j);
  p = MCPPreset{};
  if (auto* v = json::MemberValue(j, "id")) p.ID = v->get<std::string>();
  if (auto* v = json::MemberValue(j, "name")) p.Name = v->get<std::string>();
  if (auto* v = json::MemberValue(j, "description")) p.Description = v->get<std::string>();
  if (auto* v = json::MemberValue(j, "server")) p.Server = v->get<MCPServer>();
  if (auto* v = json::MemberValue(j, "tags")) p.Tags = v->get<std::vector<std::string>>();
}

Result<std::vector<MCPPreset>> Store::ListPresets() const {
  auto entries = ListDir(dir_);
  if (!entries) {
    if (entries.error().Is(ErrNotExist())) return std::vector<MCPPreset>{};
    return Fail(Errorf("failed to read mcp presets directory: %w", entries.error()));
  }
  std::vector<MCPPreset> out;
  for (const auto& e : *entries) {  // ListDir gives name order
    if (e.is_dir || !HasSuffix(e.name, ".json")) continue;
    auto data = ReadFile(JoinPath(dir_, e.name));
    if (!data) continue;
    // One damaged file must not hide the others.
    auto parsed = json::Unmarshal(*data);
    if (!parsed) continue;
    try {
      out.push_back(parsed->get<MCPPreset>());
    } catch (const std::exception&) {
      continue;
    }
  }
  return out;
}

Result<Store> NewStore(const std::string& data_dir) {
  std::string dir = JoinPath(data_dir, kPresetDirName);
  if (auto r = MkdirAll(dir, 0755); !r) return Fail(Errorf("failed to create mcp presets directory: %w", r.error()));
  return Store(std::move(dir));
}

}  // namespace deck::mcp

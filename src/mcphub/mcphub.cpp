#include "mcphub/mcphub.h"

#include <nlohmann/json.hpp>

#include "base/fmt.h"

namespace deck::mcphub {

void to_json(nlohmann::ordered_json& j, const ServerSpec& s) {
  j = nlohmann::ordered_json::object();
  j["name"] = s.Name;
  j["transport"] = s.Transport;
  if (!s.Command.empty()) j["command"] = s.Command;
  if (!s.Args.empty()) j["args"] = s.Args;
  if (!s.URL.empty()) j["url"] = s.URL;
  if (!s.Env.empty()) j["env"] = s.Env;
}

void to_json(nlohmann::ordered_json& j, const ToolDesc& t) {
  j = nlohmann::ordered_json::object();
  j["name"] = t.Name;
  if (!t.Description.empty()) j["description"] = t.Description;
}

std::vector<ToolDesc> BuiltinTools() {
  return {{"deck.sysprofile_summary", "Summarize local machine profile class hints"},
          {"deck.settings_get", "Read non-secret app settings keys"}};
}

Result<void> Runtime::Register(ServerSpec spec) {
  if (spec.Name.empty()) return Fail("mcp hub: empty server name");
  std::lock_guard lock(mu_);
  audit_.push_back("register:" + spec.Name);
  std::string name = spec.Name;
  servers_[std::move(name)] = std::move(spec);
  return {};
}

std::vector<ServerSpec> Runtime::List() const {
  std::lock_guard lock(mu_);
  std::vector<ServerSpec> out;
  out.reserve(servers_.size());
  for (const auto& [name, spec] : servers_) out.push_back(spec);
  return out;
}

Result<void> Runtime::ProbeHealth(const Context&, std::string_view name,
                                  const std::optional<std::set<std::string>>& allowlist) {
  std::string found;
  {
    std::lock_guard lock(mu_);
    auto it = servers_.find(name);
    if (it == servers_.end()) return Fail(Errorf("unknown server %q", name));
    found = it->second.Name;
  }
  const bool allowed = !allowlist || allowlist->contains(found);
  std::lock_guard lock(mu_);
  audit_.push_back((allowed ? "probe:" : "deny:") + found);
  if (!allowed) return Fail(Errorf("server %q not on allowlist", found));
  return {};
}

std::vector<std::string> Runtime::Audit() const {
  std::lock_guard lock(mu_);
  return audit_;
}

}  // namespace deck::mcphub

#include "machineclass/machineclass.h"

#include <algorithm>
#include <cctype>

namespace deck::machineclass {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

template <class T>
void readKey(const nlohmann::ordered_json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Policy& v) {
  j = nlohmann::ordered_json{{"class", v.Class},
                             {"preferLocalModels", v.PreferLocalModels},
                             {"preferWSLLaunch", v.PreferWSLLaunch},
                             {"enableTeamEngine", v.EnableTeamEngine},
                             {"enableRecallo", v.EnableRecallo},
                             {"enableMesh", v.EnableMesh},
                             {"enableProxyCore", v.EnableProxyCore},
                             {"pollIntervalSec", v.PollIntervalSec},
                             {"defaultQuarnModel", v.DefaultQuarnModel},
                             {"reason", v.Reason}};
}

void from_json(const nlohmann::ordered_json& j, Policy& v) {
  readKey(j, "class", v.Class);
  readKey(j, "preferLocalModels", v.PreferLocalModels);
  readKey(j, "preferWSLLaunch", v.PreferWSLLaunch);
  readKey(j, "enableTeamEngine", v.EnableTeamEngine);
  readKey(j, "enableRecallo", v.EnableRecallo);
  readKey(j, "enableMesh", v.EnableMesh);
  readKey(j, "enableProxyCore", v.EnableProxyCore);
  readKey(j, "pollIntervalSec", v.PollIntervalSec);
  readKey(j, "defaultQuarnModel", v.DefaultQuarnModel);
  readKey(j, "reason", v.Reason);
}

void to_json(nlohmann::ordered_json& j, const Recommendation& v) {
  j = nlohmann::ordered_json{{"class", v.Class}, {"policy", v.Policy}};
}

void from_json(const nlohmann::ordered_json& j, Recommendation& v) {
  readKey(j, "class", v.Class);
  readKey(j, "policy", v.Policy);
}

Policy policyFor(const std::string& cls, const std::string& reason) {
  Policy p;
  p.Class = cls;
  p.Reason = reason;
  if (cls == "thin_client") {
    p.EnableTeamEngine = false;
    p.EnableRecallo = false;
    p.PollIntervalSec = 60;
  } else if (cls == "gpu_workstation" || cls == "lab_server") {
    p.PreferLocalModels = true;
    p.EnableMesh = true;
    p.EnableProxyCore = true;
    p.PollIntervalSec = cls == "gpu_workstation" ? 15 : 10;
    if (cls == "gpu_workstation") p.DefaultQuarnModel = "local";
  } else if (cls == "wsl_heavy") {
    p.PreferWSLLaunch = true;
  }
  return p;
}

bool hasWinNativeCodingCLI(const sysprofile::Profile& p) {
  return std::any_of(p.DevEnv.Tools.begin(), p.DevEnv.Tools.end(), [](const sysprofile::Tool& t) {
    if (!t.Installed) return false;
    auto n = lower(t.Name);
    return n == "quarn" || n == "claude" || n == "codex";
  });
}

Recommendation Classify(const sysprofile::Profile* p, const std::string& override) {
  auto pick = [](const std::string& cls, const std::string& reason) {
    return Recommendation{cls, policyFor(cls, reason)};
  };
  if (!override.empty()) return pick(override, "user override");
  if (!p) return pick("dev_laptop", "no profile");

  const auto& mem = p->Hardware.Memory;
  double gib = mem.TotalGB;
  if (gib == 0 && mem.TotalBytes > 0) gib = static_cast<double>(mem.TotalBytes) / static_cast<double>(1ull << 30);

  int64_t maxVRAM = 0;
  bool bigNvidia = false;
  for (const auto& g : p->Hardware.GPUs) {
    maxVRAM = std::max(maxVRAM, g.VRAMMB);
    if (g.Discrete && lower(g.Vendor) == "nvidia" && g.VRAMMB >= 8192) bigNvidia = true;
  }
  const size_t displays = p->Hardware.Displays.size();
  const bool wslTool = std::any_of(p->DevEnv.Tools.begin(), p->DevEnv.Tools.end(), [](const sysprofile::Tool& t) {
    return t.Installed && lower(t.Name).find("wsl") != std::string::npos;
  });

  if (gib > 0 && gib < 8) return pick("thin_client", "RAM < 8 GiB");
  if (bigNvidia && maxVRAM >= 8192) return pick("gpu_workstation", "discrete NVIDIA \u2265 8 GiB VRAM");
  if (displays == 0 && gib >= 16) return pick("lab_server", "no display + \u226516 GiB RAM");
  if (!wslTool || hasWinNativeCodingCLI(*p)) return pick("dev_laptop", "default laptop posture");
  return pick("wsl_heavy", "WSL ready, Win-native coding CLIs thin");
}

}  // namespace deck::machineclass

#include "sysprofile/osaware.h"

#include <algorithm>
#include <map>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/netcost/netcost.h"

namespace deck::sysprofile {

bool isUnsupported(std::string_view text) { return text.size() > 11 && HasPrefix(text, "unsupported:"); }

Power PowerFromReading(const PowerReading& r) {
  Power p;
  p.Supported = true;
  p.Percent = -1;
  if (r.BatteryFlag == 255) {
    p.HasBattery = r.BatteryLifePercent <= 100;
  } else {
    p.HasBattery = (r.BatteryFlag & 128) == 0;
  }
  p.ACOnline = r.ACLineStatus == 1;
  p.OnBattery = r.ACLineStatus == 0;
  if (p.HasBattery) {
    if (r.BatteryLifePercent <= 100) p.Percent = r.BatteryLifePercent;
    p.Charging = r.BatteryFlag != 255 && (r.BatteryFlag & 8) != 0;
  }
  p.BatterySaver = (r.SystemStatusFlag & 1) != 0;
  return p;
}

// ---- Linux readings ----

namespace {


}  // namespace

Result<PowerReading> powerReadingFrom(FileSystem& fs) {
  const std::string base = "/sys/class/power_supply";
  auto names = fs.ReadDirNames(base);
  if (!names) return Fail(Error("unsupported: no /sys/class/power_supply"));
  bool battery = false, mains_entry = false, mains_online = false, discharging = false, charging = false;
  int capacity = -1;
  for (const auto& n : *names) {
    const std::string dir = base + "/" + n;
    const std::string type = firstLine(fs, dir + "/type");
    if (type == "Battery") {
      // A mouse's or a headset's battery is not the machine's.
      if (firstLine(fs, dir + "/scope") == "Device") continue;
      const std::string present = firstLine(fs, dir + "/present");
      if (!present.empty() && present != "1") continue;
      if (battery) continue;  // the first system battery speaks for the machine
      battery = true;
      const std::string cap = firstLine(fs, dir + "/capacity");
      if (!cap.empty() && std::all_of(cap.begin(), cap.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        capacity = std::atoi(cap.c_str());
      }
      const std::string status = firstLine(fs, dir + "/status");
      charging = status == "Charging";
      discharging = status == "Discharging";
    } else if (type == "Mains" || type == "USB") {
      mains_entry = true;
      if (firstLine(fs, dir + "/online") == "1") mains_online = true;
    }
  }
  // A machine with neither a battery nor a mains entry runs on mains.
  const bool ac_online = mains_online || (!battery && !mains_entry);
  const bool on_battery = battery && discharging && !mains_online;
  PowerReading r;
  r.ACLineStatus = ac_online ? 1 : on_battery ? 0 : 255;
  r.BatteryFlag = !battery ? 128 : charging ? 8 : 0;
  r.BatteryLifePercent = battery && capacity >= 0 && capacity <= 100 ? static_cast<uint8_t>(capacity) : 255;
  r.SystemStatusFlag = 0;
  return r;
}

Result<PowerReading> platformPower() { return powerReadingFrom(*osFS()); }

NetworkCost costFromNetworkManager(uint32_t metered, uint32_t connectivity) {
  NetworkCost c;
  switch (metered) {
    case platform::netcost::kMeteredYes:
    case platform::netcost::kMeteredGuessYes:
      c.Type = "fixed";
      break;
    case platform::netcost::kMeteredNo:
    case platform::netcost::kMeteredGuessNo:
      c.Type = "unrestricted";
      break;
    default:
      c.Type = "unknown";
  }
  c.Offline = connectivity == platform::netcost::kConnectivityNone;
  c.Source = "hint";
  return c;
}

Result<NetworkCost> platformCostHint() { return platformCostHintAt(""); }

Result<NetworkCost> platformCostHintAt(const std::string& bus_address) {
  auto r = platform::netcost::Read(bus_address);
  if (!r) return Fail(r.error());
  return costFromNetworkManager(r->metered, r->connectivity);
}

void applyPowerProfile(Power& p, const std::string& profile) {
  if (profile.empty()) return;
  p.SchemeName = profile;
  if (profile == "balanced") {
    p.Scheme = "balanced";
  } else if (profile == "power-saver") {
    p.Scheme = "power-saver";
    p.BatterySaver = true;
  } else if (profile == "performance") {
    p.Scheme = "high-performance";
  } else {
    p.Scheme = "custom";
  }
}

// ---- power ----

namespace {

const std::map<std::string, std::string>& SchemeNames() {
  static const std::map<std::string, std::string> m = {
      {"381b4222-f694-41f0-9685-ff5bb260df2e", "balanced"},
      {"a1841308-3541-4fab-bc81-f71556f20b4a", "power-saver"},
      {"8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c", "high-performance"},
      {"e9a42b02-d5df-448d-aa00-03f14749eb61", "ultimate-performance"},
  };
  return m;
}

bool Hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The first identifier of the form 8-4-4-4-12 hexadecimal digits, and where it ends.
std::optional<std::pair<std::string, std::size_t>> FindGUID(std::string_view line) {
  static const int groups[] = {8, 4, 4, 4, 12};
  for (std::size_t i = 0; i + 36 <= line.size(); ++i) {
    std::size_t j = i;
    bool ok = true;
    for (int g = 0; g < 5 && ok; ++g) {
      for (int k = 0; k < groups[g]; ++k, ++j) ok = ok && Hex(line[j]);
      if (g < 4) ok = ok && line[j++] == '-';
    }
    if (ok) return std::make_pair(ToLowerASCII(line.substr(i, 36)), j);
  }
  return std::nullopt;
}

// The text in the last parentheses that close the line (an asterisk may follow).
std::string TrailingParenName(std::string_view line) {
  std::string_view s = TrimRight(line, " \t\r\n\v\f");
  if (!s.empty() && s.back() == '*') s = TrimRight(s.substr(0, s.size() - 1), " \t\r\n\v\f");
  if (s.empty() || s.back() != ')') return {};
  const auto open = s.rfind('(');
  if (open == std::string_view::npos) return {};
  const std::string_view inner = s.substr(open + 1, s.size() - open - 2);
  if (inner.find_first_of("()") != std::string_view::npos) return {};
  return std::string(inner);
}

}  // namespace

ActiveScheme parseActiveScheme(std::string_view out) {
  const std::string text = ReplaceAll(out, "\r", "");
  for (const auto& line : Split(text, "\n")) {
    auto guid = FindGUID(line);
    if (!guid) continue;
    ActiveScheme s;
    s.guid = guid->first;
    auto it = SchemeNames().find(s.guid);
    s.scheme = it != SchemeNames().end() ? it->second : "custom";
    const std::string name(TrimSpace(TrailingParenName(line)));
    // A console that printed the name in another code page gives no name rather than a garbled one.
    if (!name.empty() && ValidUTF8(name) && !Contains(name, "\xEF\xBF\xBD") && !Contains(name, "?")) s.name = name;
    return s;
  }
  return {};
}

ProbeResult probePower(const Context& ctx, probeCtx& pc) {
  auto reading = pc.deps.Power();
  if (!reading) {
    const std::string why = reading.error().message();
    if (isUnsupported(why)) return {[](Profile& p) { p.Hardware.Power = NeutralPower(); }, std::nullopt};
    Power neutral = NeutralPower();
    neutral.Error = why;
    return {[neutral](Profile& p) { p.Hardware.Power = neutral; }, reading.error()};
  }
  Power power = PowerFromReading(*reading);
  if (pc.deps.GOOS == "windows") {
    RunText r = pc.runLong(ctx, pc.system32({"powercfg.exe"}), {"/getactivescheme"});
    const ActiveScheme s = parseActiveScheme(r.text);
    power.Scheme = s.scheme;
    power.SchemeName = s.name;
    power.SchemeGUID = s.guid;
    if (s.guid.empty() && r.err) power.Error = "powercfg: " + r.err->message();
  } else if (pc.deps.PowerProfile) {
    auto profile = pc.deps.PowerProfile();
    if (profile) {
      applyPowerProfile(power, *profile);
    } else if (!isUnsupported(profile.error().message())) {
      power.Error = "power profile: " + profile.error().message();
    }
  }
  return {[power](Profile& p) { p.Hardware.Power = power; }, std::nullopt};
}

Result<Power> ReadPowerNow() {
  auto reading = platformPower();
  if (!reading) return Fail(reading.error());
  return PowerFromReading(*reading);
}

// ---- network cost ----

const char* const kNetCostScript =
    "$ErrorActionPreference = 'Stop'; "
    "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; "
    "[void][Windows.Networking.Connectivity.NetworkInformation, Windows.Networking.Connectivity, "
    "ContentType = WindowsRuntime]; "
    "$p = [Windows.Networking.Connectivity.NetworkInformation]::GetInternetConnectionProfile(); "
    "if ($null -eq $p) { '{\"type\":\"none\"}'; exit 0 }; "
    "$c = $p.GetConnectionCost(); "
    "[pscustomobject]@{ type = [string]$c.NetworkCostType; approaching = [bool]$c.ApproachingDataLimit; "
    "over = [bool]$c.OverDataLimit; roaming = [bool]$c.Roaming } | ConvertTo-Json -Compress";

NetCostParse parseNetCostJSON(std::string_view out) {
  std::string_view s = TrimPrefix(out, "\xEF\xBB\xBF");
  s = TrimSpace(s);
  const auto brace = s.find('{');
  if (brace != std::string_view::npos && brace != 0) s = s.substr(brace);
  NetCostParse r;
  auto doc = json::Unmarshal(s);
  if (!doc || !doc->is_object()) {
    r.cost = NeutralCost();
    r.err = Error("netcost: unexpected output");
    return r;
  }
  auto flag = [&](const char* key) {
    const Json* v = json::MemberValue(*doc, key);
    return v && v->is_boolean() && v->get<bool>();
  };
  r.cost.Type = "unknown";
  r.cost.Source = "winrt";
  r.cost.ApproachingLimit = flag("approaching");
  r.cost.OverLimit = flag("over");
  r.cost.Roaming = flag("roaming");
  const Json* t = json::MemberValue(*doc, "type");
  const std::string type = t && t->is_string() ? ToLowerASCII(t->get<std::string>()) : std::string();
  if (type == "none") {
    r.cost.Offline = true;
  } else if (type == "fixed" || type == "variable" || type == "unrestricted") {
    r.cost.Type = type;
  }
  return r;
}

ProbeResult probeNetCost(const Context& ctx, probeCtx& pc) {
  auto store = [](NetworkCost c) { return ProbeResult{[c](Profile& p) { p.Network.Cost = c; }, std::nullopt}; };
  std::optional<Error> hintErr;
  if (pc.deps.CostHint) {
    auto hint = pc.deps.CostHint();
    if (!hint && isUnsupported(hint.error().message())) return store(NeutralCost());
    if (hint && (hint->Type != "unknown" || hint->Offline)) return store(*hint);
    if (!hint) hintErr = hint.error();
    // Only Windows has a second, slower reading; elsewhere the hint is all there is.
    if (pc.deps.GOOS != "windows") {
      if (hint) return store(*hint);
      NetworkCost c = NeutralCost();
      c.Error = "netcost: hint: " + hint.error().message();
      return store(c);
    }
  }
  RunText r = pc.runLong(ctx, pc.system32({"WindowsPowerShell", "v1.0", "powershell.exe"}),
                         {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", kNetCostScript});
  NetCostParse parsed = parseNetCostJSON(r.text);
  if (!parsed.err) return store(parsed.cost);
  NetworkCost c = NeutralCost();
  c.Error = r.err ? "netcost: " + r.err->message() : parsed.err->message();
  if (hintErr) c.Error += "; hint: " + hintErr->message();
  return store(c);
}

Result<NetworkCost> networkCostFromHint(Result<NetworkCost> hint) {
  if (hint) return *hint;
  const std::string why = hint.error().message();
  if (isUnsupported(why) || Contains(why, "unavailable")) return NeutralCost();
  return Fail(hint.error());
}

Result<NetworkCost> ReadNetworkCostNow() { return networkCostFromHint(platformCostHint()); }

}  // namespace deck::sysprofile

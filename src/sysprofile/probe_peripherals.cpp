// The peripherals probe: audio capture and playback endpoints, whether apps
// may use the microphone and the camera, the cameras and the Bluetooth
// adapters. Windows reads the registry only; Linux reads ALSA's and the
// kernel's device lists and has no consent store.
#include <algorithm>
#include <set>

#include "base/fmt.h"
#include "base/strings.h"
#include "sysprofile/probes.h"

namespace deck::sysprofile {

namespace {

constexpr std::string_view kMMDevices = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\";
constexpr std::string_view kConsentStore =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\";
constexpr std::string_view kClassKey = "SYSTEM\\CurrentControlSet\\Control\\Class\\";

bool ContainsAny(const std::string& s, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(), [&](const char* w) { return Contains(s, w); });
}

std::string Reading(Registry& reg, Hive hive, const std::string& key) {
  auto v = reg.Values(hive, key);
  if (!v) return "unknown";
  const std::string s = ToLowerASCII(regStr(*v, "Value"));
  return s == "allow" || s == "deny" ? s : "unknown";
}

Consent UnknownConsent() { return {"unknown", "unknown", "unknown", "unknown"}; }

}  // namespace

std::string audioKind(std::string_view flow, std::string_view name, std::string_view adapter) {
  const std::string n = ToLower(name), a = ToLower(adapter);
  static const std::initializer_list<const char*> virt = {"virtual", "vb-audio",        "voicemeeter", "cable",
                                                          "dubbing", "obs",             "nvidia broadcast",
                                                          "krisp",   "steam streaming", "oray",        "sunlogin",
                                                          "todesk"};
  if (ContainsAny(a, virt) || ContainsAny(n, virt)) return "virtual";
  if (flow == "Render") return "speaker";
  if (ContainsAny(n, {"stereo mix", "立体声混音", "what u hear", "wave out", "loopback", "混音"})) return "loopback";
  if (ContainsAny(n, {"line in", "线路输入", "line-in"})) return "line-in";
  return "microphone";
}

void sortEndpoints(std::vector<AudioDevice>& list) {
  std::stable_sort(list.begin(), list.end(), [](const AudioDevice& x, const AudioDevice& y) {
    if (x.Active != y.Active) return x.Active;
    return x.Name < y.Name;
  });
}

std::vector<AudioDevice> audioEndpoints(Registry& reg, std::string_view flow) {
  const std::string base = std::string(kMMDevices) + std::string(flow);
  std::vector<AudioDevice> out;
  for (const auto& id : reg.SubKeys(HKLM, base)) {
    const std::string key = base + "\\" + id;
    auto v = reg.Values(HKLM, key);
    if (!v) continue;
    const uint64_t state = regInt(*v, "DeviceState").value_or(0) & 0xF;
    AudioDevice d;
    d.ID = id;
    d.State = state == 1 ? "active" : state == 2 ? "disabled" : state == 4 ? "notpresent" : state == 8 ? "unplugged" : "unknown";
    if (d.State == "notpresent") continue;
    d.Active = d.State == "active";
    if (auto props = reg.Values(HKLM, key + "\\Properties")) {
      d.Name = regStr(*props, "{a45c254e-df1c-4efd-8020-67d146a850e0},2");
      d.Adapter = regStr(*props, "{b3f8fa53-0004-438e-9003-51a46e139bfc},6");
    }
    d.Kind = audioKind(flow, d.Name, d.Adapter);
    out.push_back(std::move(d));
  }
  sortEndpoints(out);
  return out;
}

Consent consent(Registry& reg, std::string_view capability) {
  const std::string key = std::string(kConsentStore) + std::string(capability);
  Consent c;
  c.Machine = Reading(reg, HKLM, key);
  c.User = Reading(reg, HKCU, key);
  c.DesktopApps = Reading(reg, HKCU, key + "\\NonPackaged");
  if (c.Machine == "deny" || c.User == "deny" || c.DesktopApps == "deny") {
    c.Effective = "denied";
  } else if (c.User == "allow") {
    c.Effective = "allowed";
  } else if (c.Machine == "allow" && c.User == "unknown" && c.DesktopApps == "unknown") {
    c.Effective = "allowed";
  } else {
    c.Effective = "unknown";
  }
  return c;
}

std::vector<Device> classDevices(Registry& reg, std::string_view classId, std::string_view classText) {
  const std::string base = std::string(kClassKey) + std::string(classId);
  std::vector<Device> out;
  std::set<std::string> names;
  for (const auto& sub : reg.SubKeys(HKLM, base)) {
    if (sub.size() != 4 || !std::all_of(sub.begin(), sub.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    auto v = reg.Values(HKLM, base + "\\" + sub);
    if (!v) continue;
    std::string name = regStr(*v, "FriendlyName");
    if (name.empty()) name = regStr(*v, "DriverDesc");
    if (name.empty() || names.count(name)) continue;
    names.insert(name);
    out.push_back({name, regStr(*v, "ProviderName"), std::string(classText)});
  }
  return out;
}

namespace {


// Card number -> its long name, from /proc/asound/cards (" 0 [PCH ]: HDA-Intel - HDA Intel PCH").
std::map<int, std::string> SoundCards(FileSystem& fs) {
  std::map<int, std::string> out;
  auto t = fs.ReadFile("/proc/asound/cards");
  if (!t) return out;
  for (const auto& line : Split(*t, "\n")) {
    const auto f = Fields(line);
    if (f.empty() || !std::all_of(f[0].begin(), f[0].end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    out[std::atoi(f[0].c_str())] = std::string(TrimSpace(std::string_view(line).substr(dash + 3)));
  }
  return out;
}

}  // namespace

Peripherals linuxPeripherals(FileSystem& fs) {
  Peripherals per;
  const auto cards = SoundCards(fs);
  if (auto t = fs.ReadFile("/proc/asound/pcm")) {
    // "00-03: HDMI 0 : HDMI 0 : playback 1" and "00-00: ALC892 Analog : ALC892 Analog : playback 1 : capture 1"
    for (const auto& line : Split(*t, "\n")) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const auto nums = Split(line.substr(0, colon), "-");
      if (nums.size() != 2) continue;
      const int card = std::atoi(nums[0].c_str()), dev = std::atoi(nums[1].c_str());
      const auto parts = Split(line.substr(colon + 1), " : ");
      if (parts.size() < 3) continue;
      const std::string name(TrimSpace(parts[1]));
      auto it = cards.find(card);
      const std::string adapter = it != cards.end() ? it->second : std::string(TrimSpace(parts[0]));
      for (std::size_t i = 2; i < parts.size(); ++i) {
        const std::string stream(TrimSpace(parts[i]));
        const bool playback = HasPrefix(stream, "playback");
        if (!playback && !HasPrefix(stream, "capture")) continue;
        AudioDevice d;
        d.ID = Sprintf("pcmC%dD%d%s", card, dev, playback ? "p" : "c");
        d.Name = name;
        d.Adapter = adapter;
        d.State = "active";
        d.Active = true;
        d.Kind = audioKind(playback ? "Render" : "Capture", d.Name, d.Adapter);
        (playback ? per.Speakers : per.Microphones).push_back(std::move(d));
      }
    }
  }
  sortEndpoints(per.Microphones);
  sortEndpoints(per.Speakers);
  std::set<std::string> seen;
  if (auto names = fs.ReadDirNames("/sys/class/video4linux")) {
    for (const auto& n : *names) {
      const std::string name = firstLine(fs, "/sys/class/video4linux/" + n + "/name");
      // A camera often shows two nodes (picture and metadata) under one name.
      if (name.empty() || seen.count(name)) continue;
      seen.insert(name);
      per.Cameras.push_back({name, "", "camera"});
    }
  }
  if (auto names = fs.ReadDirNames("/sys/class/bluetooth")) {
    for (const auto& n : *names) {
      // hci0:11 and the like are connections of an adapter, not adapters.
      if (HasPrefix(n, "hci") && !Contains(n, ":")) per.Bluetooth.Adapters.push_back(n);
    }
  }
  per.Bluetooth.AdapterPresent = !per.Bluetooth.Adapters.empty();
  // Linux keeps no per-app consent for the microphone or the camera.
  per.MicrophoneAccess = UnknownConsent();
  per.CameraAccess = UnknownConsent();
  return per;
}

ProbeResult probePeripherals(const Context&, probeCtx& pc) {
  Peripherals per;
  if (pc.deps.GOOS == "windows") {
    Registry& reg = *pc.deps.Registry;
    per.Microphones = audioEndpoints(reg, "Capture");
    per.Speakers = audioEndpoints(reg, "Render");
    per.MicrophoneAccess = consent(reg, "microphone");
    per.CameraAccess = consent(reg, "webcam");
    per.Cameras = classDevices(reg, "{ca3e7ab9-b4c3-4ae6-8251-579ef933890f}", "camera");
    for (auto& d : classDevices(reg, "{6bdd1fc6-810f-11d0-bec7-08002be2092f}", "image")) {
      const std::string n = ToLower(d.Name);
      if (Contains(n, "cam") || Contains(n, "video") || Contains(n, "摄像")) {
        d.Class = "camera";
        per.Cameras.push_back(std::move(d));
      }
    }
    for (const auto& d : classDevices(reg, "{e0cbf06c-cd8b-4647-bb8a-263b43f0f974}", "bluetooth")) {
      if (Contains(ToLower(d.Name), "radio") || !HasPrefix(ToLower(d.Provider), "microsoft")) {
        per.Bluetooth.Adapters.push_back(d.Name);
      }
    }
    per.Bluetooth.AdapterPresent = !per.Bluetooth.Adapters.empty();
  } else {
    per = linuxPeripherals(*pc.deps.FS);
  }
  return {[per](Profile& p) { p.Peripherals = per; }, std::nullopt};
}

}  // namespace deck::sysprofile

#include <gtest/gtest.h>

#include "sysprofile/fakes_test_util.h"
#include "sysprofile/probes.h"

namespace deck::sysprofile {
namespace {

using testing::Fixture;
using testing::Sz;

const std::string kAudio = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\";
const std::string kConsent = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\";
const std::string kClass = "SYSTEM\\CurrentControlSet\\Control\\Class\\";

void Endpoint(testing::FakeRegistry& reg, const std::string& flow, const std::string& id, uint64_t state,
              const std::string& name, const std::string& adapter) {
  const std::string key = kAudio + flow + "\\" + id;
  reg.Set(HKLM, key, "DeviceState", testing::Dword(state));
  reg.Set(HKLM, key + "\\Properties", "{a45c254e-df1c-4efd-8020-67d146a850e0},2", Sz(name));
  reg.Set(HKLM, key + "\\Properties", "{b3f8fa53-0004-438e-9003-51a46e139bfc},6", Sz(adapter));
}

TEST(Peripherals, AudioKinds) {
  struct Case {
    std::string flow, name, adapter, want;
  };
  const Case cases[] = {
      {"Capture", "Stereo Mix", "Realtek(R) Audio", "loopback"},
      {"Capture", "立体声混音", "Realtek", "loopback"},
      {"Capture", "CABLE Output", "VB-Audio Virtual Cable", "virtual"},
      {"Capture", "Microphone", "NVIDIA Broadcast", "virtual"},
      {"Capture", "Line In", "Realtek", "line-in"},
      {"Capture", "Microphone Array", "Intel Smart Sound", "microphone"},
      {"Render", "Speakers", "Realtek", "speaker"},
      {"Render", "Voicemeeter Input", "VB", "virtual"},
      {"Render", "Stereo Mix", "Realtek", "speaker"},
  };
  for (const auto& tc : cases) EXPECT_EQ(audioKind(tc.flow, tc.name, tc.adapter), tc.want) << tc.name;
}

TEST(Peripherals, EndpointsInStateOrderWithoutTheAbsentOnes) {
  testing::FakeRegistry reg;
  Endpoint(reg, "Capture", "{0.0.1.00000000}.{b}", 8, "Headset Mic", "USB Audio");
  Endpoint(reg, "Capture", "{0.0.1.00000000}.{a}", 1, "Stereo Mix", "Realtek");
  Endpoint(reg, "Capture", "{0.0.1.00000000}.{c}", 4, "Gone", "Old");
  Endpoint(reg, "Capture", "{0.0.1.00000000}.{d}", 0x10000001, "Array", "Intel");
  Endpoint(reg, "Capture", "{0.0.1.00000000}.{e}", 2, "Disabled one", "Intel");
  reg.Key(HKLM, kAudio + "Capture\\{0.0.1.00000000}.{f}");  // no properties: no names
  auto mics = audioEndpoints(reg, "Capture");
  std::vector<std::string> got;
  for (const auto& m : mics) got.push_back(m.Name + "/" + m.State + "/" + m.Kind);
  EXPECT_EQ(got, (std::vector<std::string>{"Array/active/microphone", "Stereo Mix/active/loopback",
                                           "/unknown/microphone", "Disabled one/disabled/microphone",
                                           "Headset Mic/unplugged/microphone"}));
  EXPECT_EQ(mics[0].ID, "{0.0.1.00000000}.{d}");
  EXPECT_TRUE(mics[0].Active);
  EXPECT_FALSE(mics[4].Active);
}

TEST(Peripherals, ConsentReadings) {
  struct Case {
    std::optional<std::string> machine, user, apps;
    std::string effective;
  };
  const Case cases[] = {
      {"Allow", std::nullopt, std::nullopt, "allowed"},
      {"Deny", "Allow", std::nullopt, "denied"},
      {"Allow", "Allow", "Deny", "denied"},
      {std::nullopt, "Allow", std::nullopt, "allowed"},
      {"Allow", std::nullopt, "Allow", "unknown"},
      {"Prompt", std::nullopt, std::nullopt, "unknown"},
      {std::nullopt, std::nullopt, std::nullopt, "unknown"},
  };
  for (const auto& tc : cases) {
    testing::FakeRegistry reg;
    const std::string key = kConsent + "microphone";
    if (tc.machine) reg.Set(HKLM, key, "Value", Sz(*tc.machine));
    if (tc.user) reg.Set(HKCU, key, "Value", Sz(*tc.user));
    if (tc.apps) reg.Set(HKCU, key + "\\NonPackaged", "Value", Sz(*tc.apps));
    const Consent c = consent(reg, "microphone");
    EXPECT_EQ(c.Effective, tc.effective);
    EXPECT_EQ(c.Machine, tc.machine ? (ToLowerASCII(*tc.machine) == "prompt" ? "unknown" : ToLowerASCII(*tc.machine))
                                    : "unknown");
  }
}

TEST(Peripherals, TheWindowsProbeWithCamerasAndBluetooth) {
  Fixture fx;
  fx.goos = "windows";
  auto& r = *fx.reg;
  Endpoint(r, "Capture", "{m}", 1, "Microphone", "Realtek");
  Endpoint(r, "Render", "{s}", 1, "Speakers", "Realtek");
  const std::string cam = kClass + "{ca3e7ab9-b4c3-4ae6-8251-579ef933890f}";
  r.Set(HKLM, cam + "\\0000", "FriendlyName", Sz("Integrated Camera"));
  r.Set(HKLM, cam + "\\0001", "FriendlyName", Sz("Integrated Camera"));
  r.Set(HKLM, cam + "\\Properties", "FriendlyName", Sz("not a device"));
  const std::string img = kClass + "{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
  r.Set(HKLM, img + "\\0000", "DriverDesc", Sz("Logitech HD Pro Webcam C920"));
  r.Set(HKLM, img + "\\0001", "DriverDesc", Sz("EPSON Scanner"));
  r.Set(HKLM, img + "\\0002", "FriendlyName", Sz("USB Video Device"));
  const std::string bt = kClass + "{e0cbf06c-cd8b-4647-bb8a-263b43f0f974}";
  r.Set(HKLM, bt + "\\0000", "FriendlyName", Sz("Microsoft Bluetooth Enumerator"));
  r.Set(HKLM, bt + "\\0000", "ProviderName", Sz("Microsoft"));
  r.Set(HKLM, bt + "\\0001", "FriendlyName", Sz("Intel(R) Wireless Bluetooth(R)"));
  r.Set(HKLM, bt + "\\0001", "ProviderName", Sz("Intel Corporation"));
  r.Set(HKLM, kConsent + "webcam", "Value", Sz("Allow"));
  auto res = probePeripherals(Context(), *fx.ctx());
  EXPECT_FALSE(res.err);
  Profile p;
  res.apply(p);
  const Peripherals& per = p.Peripherals;
  ASSERT_EQ(per.Microphones.size(), 1u);
  EXPECT_EQ(per.Speakers[0].Kind, "speaker");
  std::vector<std::string> cams;
  for (const auto& c : per.Cameras) cams.push_back(c.Name + "/" + c.Class);
  EXPECT_EQ(cams, (std::vector<std::string>{"Integrated Camera/camera", "Logitech HD Pro Webcam C920/camera",
                                            "USB Video Device/camera"}));
  EXPECT_TRUE(per.Bluetooth.AdapterPresent);
  EXPECT_EQ(per.Bluetooth.Adapters, std::vector<std::string>{"Intel(R) Wireless Bluetooth(R)"});
  EXPECT_EQ(per.CameraAccess.Effective, "allowed");
  EXPECT_EQ(per.MicrophoneAccess.Effective, "unknown");

  // Only the system's enumerator: no adapter, and no adapters key in the record.
  Fixture only;
  only.goos = "windows";
  only.reg->Set(HKLM, bt + "\\0000", "FriendlyName", Sz("Microsoft Bluetooth LE Enumerator"));
  only.reg->Set(HKLM, bt + "\\0000", "ProviderName", Sz("Microsoft"));
  Profile q;
  probePeripherals(Context(), *only.ctx()).apply(q);
  EXPECT_FALSE(q.Peripherals.Bluetooth.AdapterPresent);
  EXPECT_FALSE(Json(q.Peripherals.Bluetooth).contains("adapters"));
}

TEST(Peripherals, TheLinuxDeviceLists) {
  Fixture fx;
  auto& t = fx.tree;
  t.Write("/proc/asound/cards",
          " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n                      HDA Intel PCH at 0xf7f10000 irq 33\n"
          " 1 [C920           ]: USB-Audio - HD Pro Webcam C920\n                      Logitech HD Pro Webcam C920\n");
  t.Write("/proc/asound/pcm",
          "00-00: ALC892 Analog : ALC892 Analog : playback 1 : capture 1\n"
          "00-03: HDMI 0 : HDMI 0 : playback 1\n"
          "01-00: USB Audio : USB Audio : capture 1\n");
  t.Write("/sys/class/video4linux/video0/name", "HD Pro Webcam C920\n");
  t.Write("/sys/class/video4linux/video1/name", "HD Pro Webcam C920\n");
  t.Mkdir("/sys/class/bluetooth/hci0");
  t.Mkdir("/sys/class/bluetooth/hci0:11");
  Profile p;
  probePeripherals(Context(), *fx.ctx()).apply(p);
  const Peripherals& per = p.Peripherals;
  ASSERT_EQ(per.Speakers.size(), 2u);
  EXPECT_EQ(per.Speakers[0].Name, "ALC892 Analog");
  EXPECT_EQ(per.Speakers[0].Adapter, "HDA Intel PCH");
  EXPECT_EQ(per.Speakers[0].ID, "pcmC0D0p");
  EXPECT_EQ(per.Speakers[1].Name, "HDMI 0");
  ASSERT_EQ(per.Microphones.size(), 2u);
  EXPECT_EQ(per.Microphones[0].Name, "ALC892 Analog");
  EXPECT_EQ(per.Microphones[1].Adapter, "HD Pro Webcam C920");
  EXPECT_EQ(per.Microphones[1].Kind, "microphone");
  EXPECT_TRUE(per.Microphones[1].Active);
  ASSERT_EQ(per.Cameras.size(), 1u);
  EXPECT_EQ(per.Cameras[0].Name, "HD Pro Webcam C920");
  EXPECT_EQ(per.Bluetooth.Adapters, std::vector<std::string>{"hci0"});
  EXPECT_TRUE(per.Bluetooth.AdapterPresent);
  for (const Consent* c : {&per.MicrophoneAccess, &per.CameraAccess}) {
    EXPECT_EQ(Json(*c), Json::parse(R"({"machine":"unknown","user":"unknown","desktopApps":"unknown","effective":"unknown"})"));
  }

  // Nothing of it on the machine: empty lists, consent unknown.
  Fixture bare;
  Profile q;
  probePeripherals(Context(), *bare.ctx()).apply(q);
  const Json j = q.Peripherals;
  EXPECT_EQ(j["microphones"], Json::array());
  EXPECT_EQ(j["speakers"], Json::array());
  EXPECT_EQ(j["cameras"], Json::array());
  EXPECT_EQ(j["bluetooth"], Json::parse(R"({"adapterPresent":false})"));
  EXPECT_EQ(j["cameraAccess"]["effective"], "unknown");
}

}  // namespace
}  // namespace deck::sysprofile

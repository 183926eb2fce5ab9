#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "sysprofile/fakes_test_util.h"
#include "sysprofile/probes.h"

namespace deck::sysprofile {
namespace {

using testing::Fixture;
using testing::MapFS;
using testing::Sz;

Hardware Applied(const ProbeResult& r) {
  Profile p;
  if (r.apply) r.apply(p);
  return p.Hardware;
}

TEST(HardwareProbe, VendorsAndTheAdapterRules) {
  struct Cpu {
    std::string vendor, model, want;
  };
  for (const auto& tc : std::vector<Cpu>{{"GenuineIntel", "Intel(R) Core(TM) i7", "intel"},
                                         {"AuthenticAMD", "AMD Ryzen 9 7950X", "amd"},
                                         {"ARM", "", "arm"},
                                         {"", "Snapdragon X Elite", "arm"},
                                         {"", "Apple M2", "other"}}) {
    EXPECT_EQ(cpuVendor(tc.vendor, tc.model), tc.want) << tc.model;
  }
  struct Gpu {
    rawGPU raw;
    std::string vendor;
    bool discrete, virt;
  };
  const Gpu cases[] = {
      {{"NVIDIA GeForce RTX 4090", "", "NVIDIA", "pci\\ven_10de&dev_2684", 24ull << 30}, "nvidia", true, false},
      {{"Microsoft Basic Display Adapter", "", "Microsoft", "", 0}, "microsoft", false, true},
      {{"Parsec Virtual Display Adapter", "", "Parsec", "", 0}, "other", false, true},
      {{"Oray Indirect Display", "", "NVIDIA", "", 0}, "nvidia", false, true},
      {{"Some Adapter", "", "Unknown", "", 0}, "other", false, true},
      {{"Some Adapter", "", "Unknown", "", 1 << 20}, "other", false, false},
      {{"AMD Radeon RX 7900 XTX", "", "Advanced Micro Devices", "", 1ull << 34}, "amd", true, false},
      {{"AMD Radeon Pro W7800", "", "AMD", "", 1ull << 34}, "amd", true, false},
      {{"AMD Radeon(TM) Graphics", "", "AMD", "", 512 << 20}, "amd", false, false},
      {{"Intel(R) Arc(TM) A770 Graphics", "", "Intel Corporation", "", 16ull << 30}, "intel", true, false},
      {{"Intel(R) UHD Graphics 770", "", "Intel Corporation", "", 128 << 20}, "intel", false, false},
      {{"Display", "", "", "PCI\\VEN_8086&DEV_4680", 0}, "intel", false, false},
  };
  for (const auto& tc : cases) {
    const GPU g = gpuFromRaw(tc.raw);
    EXPECT_EQ(g.Vendor, tc.vendor) << tc.raw.DriverDesc;
    EXPECT_EQ(g.Discrete, tc.discrete) << tc.raw.DriverDesc;
    EXPECT_EQ(g.Virtual, tc.virt) << tc.raw.DriverDesc;
    EXPECT_EQ(g.VRAMMB, static_cast<int64_t>(tc.raw.Memory >> 20));
  }
}

TEST(HardwareProbe, AdaptersFromTheRegistry) {
  testing::FakeRegistry reg;
  const std::string cls = "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}";
  reg.Set(HKLM, cls + "\\0000", "DriverDesc", Sz("NVIDIA GeForce RTX 3060"));
  reg.Set(HKLM, cls + "\\0000", "DriverVersion", Sz("31.0.15.5222"));
  reg.Set(HKLM, cls + "\\0000", "HardwareInformation.qwMemorySize", testing::Qword(0));
  reg.Set(HKLM, cls + "\\0000", "HardwareInformation.MemorySize", testing::Bin(std::string("\x00\x00\x00\xC0", 4)));
  reg.Set(HKLM, cls + "\\0001", "DriverDesc", Sz("Intel(R) UHD Graphics"));
  reg.Set(HKLM, cls + "\\Configuration", "DriverDesc", Sz("not an adapter"));
  reg.Set(HKLM, cls + "\\Properties", "DriverDesc", Sz("not an adapter"));
  reg.Set(HKLM, cls + "\\0002", "DriverVersion", Sz("no description"));
  auto g = registryGPUs(reg);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].Name, "NVIDIA GeForce RTX 3060");
  EXPECT_EQ(g[0].VRAMBytes, 0xC0000000ull);
  EXPECT_EQ(g[0].VRAMMB, 3072);
  EXPECT_EQ(g[0].DriverVersion, "31.0.15.5222");
  EXPECT_EQ(g[1].VRAMBytes, 0u);
}

TEST(HardwareProbe, AdaptersFromSysfsWithTheirPCINames) {
  testing::Tree t;
  t.Write("/usr/share/misc/pci.ids",
          "# pci.ids\n10de  NVIDIA Corporation\n\t1f08  TU106 [GeForce RTX 2060 Rev. A]\n"
          "\t2684  AD102 [GeForce RTX 4090]\n\t\t10de 167c  Founders Edition\n"
          "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n\t744c  Navi 31 [Radeon RX 7900 XT/7900 XTX/7900M]\n"
          "8086  Intel Corporation\n\t4680  AlderLake-S GT1\n\t56a0  DG2 [Arc A770]\n"
          "C 00  Unclassified device\n");
  auto card = [&](int n, const char* vendor, const char* device, const char* driver) {
    const std::string d = "/sys/class/drm/card" + std::to_string(n) + "/device";
    t.Write(d + "/vendor", std::string(vendor) + "\n");
    t.Write(d + "/device", std::string(device) + "\n");
    t.Mkdir("/sys/bus/pci/drivers/" + std::string(driver));
    t.Link(d + "/driver", "../../../../bus/pci/drivers/" + std::string(driver));
  };
  card(0, "0x10de", "0x2684", "nvidia");
  card(1, "0x8086", "0x4680", "i915");
  card(2, "0x1002", "0x744c", "amdgpu");
  card(3, "0x1af4", "0x1050", "virtio-pci");
  t.Write("/sys/class/drm/card2/device/mem_info_vram_total", "25753026560\n");
  t.Write("/sys/module/nvidia/version", "550.54.14\n");
  t.Write("/sys/class/drm/card0-HDMI-A-1/status", "connected\n");
  t.Mkdir("/sys/class/drm/renderD128");
  auto g = sysfsGPUs(*osFS(t.root()));
  ASSERT_EQ(g.size(), 4u);
  EXPECT_EQ(g[0].Name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(g[0].Vendor, "nvidia");
  EXPECT_TRUE(g[0].Discrete);
  EXPECT_FALSE(g[0].Virtual);
  EXPECT_EQ(g[0].DriverVersion, "550.54.14");
  EXPECT_EQ(g[1].Name, "Intel AlderLake-S GT1");
  EXPECT_EQ(g[1].Vendor, "intel");
  EXPECT_FALSE(g[1].Discrete);
  EXPECT_EQ(g[2].Name, "AMD Radeon RX 7900 XT/7900 XTX/7900M");
  EXPECT_TRUE(g[2].Discrete);
  EXPECT_EQ(g[2].VRAMBytes, 25753026560ull);
  EXPECT_EQ(g[3].Name, "1af4:1050");  // not in the list: the two ids
  EXPECT_EQ(g[3].Vendor, "other");
  EXPECT_TRUE(g[3].Virtual);

  // Without pci.ids every adapter is named by its ids, and the vendor rules still hold.
  testing::Tree bare;
  bare.Write("/sys/class/drm/card0/device/vendor", "0x10de\n");
  bare.Write("/sys/class/drm/card0/device/device", "0x2684\n");
  auto plain = sysfsGPUs(*osFS(bare.root()));
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].Name, "10de:2684");
  EXPECT_EQ(plain[0].Vendor, "nvidia");
  EXPECT_TRUE(plain[0].Discrete);
}

TEST(HardwareProbe, DisksByRoleOnWindowsAndOnLinux) {
  Fixture win;
  win.goos = "windows";
  win.environ = {"SystemDrive=C:", "USERPROFILE=D:\\Users\\u", "APPDATA=C:\\Users\\u\\AppData\\Roaming"};
  win.sys->disks["C:\\"] = {100ull << 30, 40ull << 30};
  auto pc = win.ctx();
  std::map<std::string, std::string> folders{{"system", "C:\\"}, {"home", "D:\\Users\\u"}, {"config", "C:\\x"}};
  auto d = disks(*pc, folders, *win.sys);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].Root, "C:\\");
  EXPECT_EQ(d[0].Roles, (std::vector<std::string>{"system", "config"}));
  EXPECT_EQ(d[0].FreeGB, 40);
  EXPECT_EQ(d[1].Root, "D:\\");
  EXPECT_EQ(d[1].Roles, std::vector<std::string>{"home"});
  EXPECT_EQ(d[1].Error, "no such volume: D:\\");  // the volume's failure, its numbers 0
  auto unset = disks(*pc, {{"system", "\\"}, {"home", "\\\\srv\\share\\u"}, {"config", ""}}, *win.sys);
  ASSERT_EQ(unset.size(), 1u);
  EXPECT_EQ(unset[0].Root, "\\\\srv\\share\\");

  Fixture lin;
  lin.tree.Write("/proc/self/mountinfo",
                 "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n30 22 8:2 / /home rw - ext4 /dev/sda2 rw\n");
  lin.sys->disks["/"] = {50ull << 30, 10ull << 30};
  lin.sys->disks["/home"] = {500ull << 30, 200ull << 30};
  auto lpc = lin.ctx();
  auto ld = disks(*lpc, {{"system", "/"}, {"home", "/home/u"}, {"config", "/home/u/.config/"}}, *lin.sys);
  ASSERT_EQ(ld.size(), 2u);
  EXPECT_EQ(ld[0].Root, "/");
  EXPECT_EQ(ld[0].Roles, std::vector<std::string>{"system"});
  EXPECT_EQ(ld[1].Root, "/home");
  EXPECT_EQ(ld[1].Roles, (std::vector<std::string>{"home", "config"}));
  EXPECT_EQ(ld[1].FreeBytes, 200ull << 30);
}

TEST(HardwareProbe, TheLinuxSectionAndItsPartialFailure) {
  Fixture fx;
  fx.environ = {"HOME=/home/u", "XDG_CONFIG_HOME=/home/u/conf"};
  fx.tree.Write("/proc/cpuinfo",
                "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) Processor @ 2.60GHz\n"
                "cpu MHz\t\t: 2600.000\n\nprocessor\t: 1\nmodel name\t: second\n");
  fx.tree.Write("/proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
  fx.sys->disks["/"] = {50ull << 30, 10ull << 30};
  fx.sys->memory = MemoryStatus{16314040ull * 1024, 8000000ull * 1024};
  fx.sys->displays = {{"HDMI-A-1", "", false, 1920, 1080, 0}};
  auto pc = fx.ctx();
  auto r = probeHardware(Context(), *pc);
  EXPECT_FALSE(r.err);
  const Hardware hw = Applied(r);
  EXPECT_EQ(hw.CPU.Model, "Intel(R) Xeon(R) Processor @ 2.60GHz");
  EXPECT_EQ(hw.CPU.Vendor, "intel");
  EXPECT_EQ(hw.CPU.MHz, 2600);
  EXPECT_EQ(hw.CPU.LogicalProcessors, 8);
  EXPECT_EQ(hw.CPU.PhysicalCores, 4);
  EXPECT_EQ(hw.Memory.TotalBytes, 16314040ull * 1024);
  EXPECT_EQ(hw.Memory.TotalGB, 15.6);
  EXPECT_EQ(hw.Memory.AvailableGB, 7.6);
  ASSERT_EQ(hw.Disks.size(), 1u);
  EXPECT_EQ(hw.Disks[0].Roles, (std::vector<std::string>{"system", "home", "config"}));
  EXPECT_EQ(hw.Displays.size(), 1u);
  EXPECT_EQ(hw.ScalePercent, 100);
  EXPECT_FALSE(hw.Power.Supported);  // the power probe's to fill

  fx.sys->memory.reset();
  fx.sys->displaysError = "no display server";
  auto broken = probeHardware(Context(), *fx.ctx());
  ASSERT_TRUE(broken.err);
  EXPECT_EQ(broken.err->message(), "memory: not readable; displays: no display server");
  EXPECT_EQ(Applied(broken).CPU.Model, "Intel(R) Xeon(R) Processor @ 2.60GHz");  // the rest still published
}

TEST(HardwareProbe, TheWindowsSectionAndItsScaling) {
  struct Case {
    std::optional<uint64_t> dpi;
    int want;
  };
  for (const auto& tc : std::vector<Case>{{96, 100}, {120, 125}, {144, 150}, {192, 200}, {std::nullopt, 100}}) {
    Fixture fx;
    fx.goos = "windows";
    fx.environ = {"SystemDrive=C:", "USERPROFILE=C:\\Users\\u", "APPDATA=C:\\Users\\u\\AppData\\Roaming"};
    fx.fs = std::make_shared<MapFS>();
    fx.sys->disks["C:\\"] = {100ull << 30, 40ull << 30};
    fx.sys->logical = 4;
    const std::string cpu = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor";
    fx.reg->Set(HKLM, cpu + "\\0", "ProcessorNameString", Sz("  AMD Ryzen 7 5800X 8-Core Processor  "));
    fx.reg->Set(HKLM, cpu + "\\0", "VendorIdentifier", Sz("AuthenticAMD"));
    fx.reg->Set(HKLM, cpu + "\\0", "~MHz", testing::Dword(3800));
    for (int i = 1; i < 16; ++i) fx.reg->Key(HKLM, cpu + "\\" + std::to_string(i));
    if (tc.dpi) fx.reg->Set(HKCU, "Control Panel\\Desktop\\WindowMetrics", "AppliedDPI", testing::Dword(*tc.dpi));
    const Hardware hw = Applied(probeHardware(Context(), *fx.ctx()));
    EXPECT_EQ(hw.ScalePercent, tc.want);
    EXPECT_EQ(hw.CPU.Model, "AMD Ryzen 7 5800X 8-Core Processor");
    EXPECT_EQ(hw.CPU.Vendor, "amd");
    EXPECT_EQ(hw.CPU.MHz, 3800);
    EXPECT_EQ(hw.CPU.LogicalProcessors, 16);
    ASSERT_EQ(hw.Disks.size(), 1u);
    EXPECT_EQ(hw.Disks[0].Roles, (std::vector<std::string>{"system", "home", "config"}));
  }
}

TEST(NvidiaSMI, ParsingItsOutput) {
  auto q = parseNvidiaQuery("NVIDIA GeForce RTX 4090, 24564, 550.54.14\r\nBroken, [N/A], 1.0\r\nshort, 1\r\n"
                            "NVIDIA GeForce RTX 4090, 24564, 550.54.15\r\n");
  ASSERT_EQ(q.gpus.size(), 2u);
  EXPECT_EQ(q.gpus[0].Name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(q.gpus[0].MemoryMB, 24564);
  EXPECT_EQ(q.driver, "550.54.15");
  const std::string plain =
      "+----+\n| NVIDIA-SMI 550.54.14   Driver Version: 550.54.14   CUDA Version: 12.4     |\n";
  EXPECT_EQ(parseCUDAVersion(plain), "12.4");
  EXPECT_EQ(parseNvidiaDriverHeader(plain), "550.54.14");
  EXPECT_EQ(parseCUDAVersion("no version"), "");
}

TEST(NvidiaSMI, MergingIntoTheAdapters) {
  std::vector<GPU> gpus(4);
  gpus[0] = {"NVIDIA GeForce RTX 3090", "nvidia", 4ull << 30, 4096, "", true, false, ""};
  gpus[1] = {"nvidia geforce rtx 3090 ", "nvidia", 4ull << 30, 4096, "", true, false, ""};
  gpus[2] = {"NVIDIA Tesla T4", "nvidia", 1ull << 30, 1024, "", true, false, ""};
  gpus[3] = {"Intel UHD", "intel", 0, 0, "", false, false, ""};
  NvidiaSMI smi;
  smi.CUDAVersion = "12.2";
  smi.GPUs = {{"NVIDIA GeForce RTX 3090", 24576}, {"NVIDIA GeForce RTX 3090", 24575}};
  mergeNvidia(gpus, smi);
  EXPECT_EQ(gpus[0].VRAMMB, 24576);
  EXPECT_EQ(gpus[0].VRAMBytes, 24576ull << 20);
  EXPECT_EQ(gpus[1].VRAMMB, 24575);  // each adapter its own line
  EXPECT_EQ(gpus[2].VRAMMB, 1024);   // no line: its own figure, and still the CUDA version
  EXPECT_EQ(gpus[2].CUDAVersion, "12.2");
  EXPECT_EQ(gpus[3].CUDAVersion, "");
}

TEST(NvidiaSMI, TheProbeRunsBothCallsAndMerges) {
  Fixture fx;
  fx.environ = {"PATH=/usr/bin"};
  fx.tree.Write("/usr/bin/nvidia-smi", "");
  // Each run waits, with a bound, until the other has started: run one after the other they would not meet.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> met{0};
  fx.runner = std::make_shared<testing::FakeRunner>(
      [&](const Context&, const std::string&, const std::vector<std::string>& args) -> RunOutput {
        {
          std::unique_lock lock(mu);
          ++arrived;
          cv.notify_all();
          if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= 2; })) ++met;
        }
        if (!args.empty()) return {"NVIDIA GeForce RTX 4090, 24564, 550.54.14\n", "", std::nullopt};
        return {"Driver Version: 550.54.14  CUDA Version: 12.4", "", std::nullopt};
      });
  auto pc = fx.ctx();
  auto r = probeNvidiaSMI(Context(), *pc);
  ASSERT_TRUE(r.apply);
  Profile p;
  p.Hardware.GPUs = {{"NVIDIA GeForce RTX 4090", "nvidia", 0, 0, "", true, false, ""}};
  r.apply(p);
  ASSERT_TRUE(p.Hardware.NvidiaSMI);
  EXPECT_TRUE(p.Hardware.NvidiaSMI->Available);
  EXPECT_EQ(p.Hardware.NvidiaSMI->Path, "/usr/bin/nvidia-smi");
  EXPECT_EQ(p.Hardware.NvidiaSMI->DriverVersion, "550.54.14");
  EXPECT_EQ(p.Hardware.NvidiaSMI->CUDAVersion, "12.4");
  EXPECT_EQ(p.Hardware.GPUs[0].VRAMMB, 24564);
  EXPECT_EQ(p.Hardware.GPUs[0].CUDAVersion, "12.4");
  EXPECT_EQ(met.load(), 2);
  const auto calls = fx.runner->calls();
  ASSERT_EQ(calls.size(), 2u);
  const auto query = calls[0].second.empty() ? calls[1].second : calls[0].second;
  EXPECT_EQ(query, (std::vector<std::string>{"--query-gpu=name,memory.total,driver_version",
                                             "--format=csv,noheader,nounits"}));

  // A failed query that printed nothing is told; no tool at all leaves the section alone.
  Fixture failing;
  failing.environ = {"PATH=/usr/bin"};
  failing.tree.Write("/usr/bin/nvidia-smi", "");
  auto f = probeNvidiaSMI(Context(), *failing.ctx());
  Profile fp;
  f.apply(fp);
  EXPECT_EQ(fp.Hardware.NvidiaSMI->Error, "exec: not found");
  Fixture none;
  none.environ = {"PATH=/usr/bin"};
  EXPECT_FALSE(probeNvidiaSMI(Context(), *none.ctx()).apply);
  Profile untouched;
  EXPECT_FALSE(Json(untouched.Hardware).contains("nvidiaSmi"));
}

}  // namespace
}  // namespace deck::sysprofile

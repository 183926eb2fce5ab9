// The hardware probes: processor, memory, the disks of the folders that
// matter, the display adapters with their video memory, the monitors and the
// scaling; and nvidia-smi's exact reading of NVIDIA adapters.
#include <algorithm>
#include <future>
#include <set>

#include "base/fmt.h"
#include "base/strings.h"
#include "sysprofile/linux.h"
#include "sysprofile/probes.h"

namespace deck::sysprofile {

namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}


// The drive or share a Windows folder is on ("C:", "\\server\share"), or "".
std::string VolumeName(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return std::string(p.substr(0, 2));
  if (p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/')) {
    const auto server_end = p.find_first_of("\\/", 2);
    if (server_end == std::string_view::npos || server_end == 2) return {};
    const auto share_end = p.find_first_of("\\/", server_end + 1);
    if (share_end == server_end + 1) return {};
    return std::string(p.substr(0, share_end == std::string_view::npos ? p.size() : share_end));
  }
  return {};
}

// What /proc/cpuinfo says about the first processor.
struct CPUText {
  bool read = false;
  std::string model, vendor, mhz, implementer, hardware;
};

CPUText ReadCPUInfo(FileSystem& fs) {
  CPUText c;
  auto t = fs.ReadFile("/proc/cpuinfo");
  if (!t) return c;
  c.read = true;
  for (const auto& line : Split(*t, "\n")) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key(TrimSpace(std::string_view(line).substr(0, colon)));
    const std::string val(TrimSpace(std::string_view(line).substr(colon + 1)));
    auto first = [&](std::string& slot) {
      if (slot.empty()) slot = val;
    };
    if (key == "model name") first(c.model);
    if (key == "vendor_id") first(c.vendor);
    if (key == "cpu MHz") first(c.mhz);
    if (key == "CPU implementer") first(c.implementer);
    if (key == "Hardware") first(c.hardware);
  }
  return c;
}


std::string Hex4(std::string_view id) {
  std::string s = ToLowerASCII(TrimPrefix(TrimSpace(id), "0x"));
  return s;
}

std::string Bracketed(std::string_view s) {
  const auto open = s.find('[');
  const auto close = s.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open + 1) return {};
  return std::string(s.substr(open + 1, close - open - 1));
}

}  // namespace

std::string cpuVendor(std::string_view vendorIdentifier, std::string_view model) {
  const std::string s = ToLowerASCII(std::string(vendorIdentifier) + " " + std::string(model));
  if (Contains(s, "intel")) return "intel";
  if (Contains(s, "amd")) return "amd";
  if (Contains(s, "arm") || Contains(s, "qualcomm") || Contains(s, "snapdragon")) return "arm";
  return "other";
}

std::string gpuVendor(std::string_view description, std::string_view provider, std::string_view matchingDeviceId) {
  const std::string s =
      ToLowerASCII(std::string(description) + " " + std::string(provider) + " " + std::string(matchingDeviceId));
  if (Contains(s, "nvidia") || Contains(s, "ven_10de")) return "nvidia";
  if (Contains(s, "amd") || Contains(s, "radeon") || Contains(s, "ven_1002")) return "amd";
  if (Contains(s, "intel") || Contains(s, "ven_8086")) return "intel";
  if (Contains(s, "microsoft")) return "microsoft";
  return "other";
}

GPU gpuFromRaw(const rawGPU& raw) {
  GPU g;
  g.Name = raw.DriverDesc;
  g.DriverVersion = raw.DriverVersion;
  g.Vendor = gpuVendor(raw.DriverDesc, raw.ProviderName, raw.MatchingDeviceId);
  g.VRAMBytes = raw.Memory;
  g.VRAMMB = static_cast<int64_t>(raw.Memory >> 20);
  const std::string d = ToLowerASCII(raw.DriverDesc);
  for (const char* w : {"basic display", "basic render", "remote display", "virtual", "parsec", "indirect display",
                        "idddriver", "oray"}) {
    if (Contains(d, w)) g.Virtual = true;
  }
  if (g.Vendor == "other" && g.VRAMBytes == 0) g.Virtual = true;
  if (!g.Virtual) {
    g.Discrete = g.Vendor == "nvidia" || (g.Vendor == "amd" && (Contains(d, "rx ") || Contains(d, "radeon pro"))) ||
                 (g.Vendor == "intel" && Contains(d, "arc"));
  }
  return g;
}

std::vector<GPU> registryGPUs(Registry& reg) {
  const std::string cls = "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}";
  std::vector<GPU> out;
  for (const auto& sub : reg.SubKeys(HKLM, cls)) {
    if (sub.size() != 4 || !AllDigits(sub)) continue;
    auto v = reg.Values(HKLM, cls + "\\" + sub);
    if (!v) continue;
    rawGPU raw;
    raw.DriverDesc = regStr(*v, "DriverDesc");
    if (raw.DriverDesc.empty()) continue;
    raw.DriverVersion = regStr(*v, "DriverVersion");
    raw.ProviderName = regStr(*v, "ProviderName");
    raw.MatchingDeviceId = regStr(*v, "MatchingDeviceId");
    auto mem = regInt(*v, "HardwareInformation.qwMemorySize");
    if (!mem || *mem == 0) mem = regInt(*v, "HardwareInformation.MemorySize");
    raw.Memory = mem.value_or(0);
    out.push_back(gpuFromRaw(raw));
  }
  return out;
}

std::pair<std::string, std::string> pciNames(std::string_view ids, std::string_view vendor, std::string_view device) {
  std::string vname, dname;
  bool in_vendor = false;
  for (const auto& line : Split(ids, "\n")) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] != '\t') {
      if (in_vendor || HasPrefix(line, "C ")) break;  // past our vendor, or into the class list
      if (line.size() > 6 && ToLowerASCII(line.substr(0, 4)) == vendor) {
        vname = std::string(TrimSpace(std::string_view(line).substr(4)));
        in_vendor = true;
      }
      continue;
    }
    if (!in_vendor || line.size() < 2 || line[1] == '\t') continue;
    if (line.size() > 7 && ToLowerASCII(line.substr(1, 4)) == device) {
      dname = std::string(TrimSpace(std::string_view(line).substr(5)));
      break;
    }
  }
  return {vname, dname};
}

std::vector<GPU> sysfsGPUs(FileSystem& fs) {
  std::vector<GPU> out;
  auto names = fs.ReadDirNames("/sys/class/drm");
  if (!names) return out;
  std::string ids;
  bool ids_read = false;
  for (const auto& n : *names) {
    if (!HasPrefix(n, "card") || !AllDigits(std::string_view(n).substr(4))) continue;
    const std::string dev = "/sys/class/drm/" + n + "/device";
    const std::string vendor = Hex4(firstLine(fs, dev + "/vendor"));
    const std::string device = Hex4(firstLine(fs, dev + "/device"));
    if (vendor.empty()) continue;
    rawGPU raw;
    if (auto link = fs.ReadLink(dev + "/driver")) raw.ProviderName = baseName(*link);
    raw.MatchingDeviceId = "pci\\ven_" + vendor + "&dev_" + device;
    if (!raw.ProviderName.empty()) raw.DriverVersion = firstLine(fs, "/sys/module/" + raw.ProviderName + "/version");
    if (!ids_read) {
      ids = fs.ReadFile("/usr/share/misc/pci.ids").value_or("");
      ids_read = true;
    }
    auto [vname, dname] = ids.empty() ? std::pair<std::string, std::string>{} : pciNames(ids, vendor, device);
    if (!vname.empty() && !dname.empty()) {
      // "NVIDIA Corporation" + "AD102 [GeForce RTX 4090]" -> "NVIDIA GeForce RTX 4090", as the drivers name them.
      std::string vshort = Bracketed(vname);
      vshort = vshort.empty() ? Fields(vname).front() : Split(vshort, "/").front();
      const std::string dshort = Bracketed(dname);
      raw.DriverDesc = vshort + " " + (dshort.empty() ? dname : dshort);
    } else {
      raw.DriverDesc = vendor + ":" + device;
    }
    const std::string vram = firstLine(fs, dev + "/mem_info_vram_total");
    if (AllDigits(vram)) raw.Memory = std::strtoull(vram.c_str(), nullptr, 10);
    out.push_back(gpuFromRaw(raw));
  }
  return out;
}

std::vector<Disk> disks(probeCtx& pc, const std::map<std::string, std::string>& folders, Sys& sys) {
  std::vector<Disk> out;
  std::vector<std::string> mounts;
  bool mounts_read = false;
  for (const char* role : {"system", "home", "config"}) {
    auto it = folders.find(role);
    if (it == folders.end() || it->second.empty() || it->second == "\\") continue;
    const std::string& folder = it->second;
    std::string root, key;
    if (pc.env.windows) {
      const std::string vol = VolumeName(folder);
      root = vol.empty() ? folder : vol + "\\";
      key = ToUpperASCII(root);
    } else {
      if (!mounts_read) {
        if (auto t = pc.deps.FS->ReadFile("/proc/self/mountinfo")) mounts = parseMountInfo(*t);
        mounts_read = true;
      }
      const std::string clean = CleanPath(folder);
      root = mounts.empty() ? clean : mountPointOf(mounts, clean);
      if (root.empty()) root = clean;
      key = root;
    }
    auto seen = std::find_if(out.begin(), out.end(), [&](const Disk& d) {
      return (pc.env.windows ? ToUpperASCII(d.Root) : d.Root) == key;
    });
    if (seen != out.end()) {
      seen->Roles.push_back(role);
      continue;
    }
    Disk d;
    d.Roles = {role};
    d.Root = root;
    if (auto space = sys.Disk(root)) {
      d.TotalBytes = space->Total;
      d.FreeBytes = space->Free;
      d.FreeGB = gb(space->Free);
    } else {
      d.Error = space.error().message();
    }
    out.push_back(std::move(d));
  }
  return out;
}

ProbeResult probeHardware(const Context&, probeCtx& pc) {
  Hardware hw;
  Registry& reg = *pc.deps.Registry;
  Sys& sys = *pc.deps.Sys;
  const bool windows = pc.deps.GOOS == "windows";
  hw.CPU.LogicalProcessors = sys.LogicalProcessors();
  if (windows) {
    const std::string cpu = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor";
    if (auto v = reg.Values(HKLM, cpu + "\\0")) {
      hw.CPU.Model = std::string(TrimSpace(regStr(*v, "ProcessorNameString")));
      if (auto mhz = regInt(*v, "~MHz")) hw.CPU.MHz = static_cast<int64_t>(*mhz);
      if (hw.CPU.Model.empty()) hw.CPU.Model = regStr(*v, "Identifier");
      hw.CPU.Vendor = cpuVendor(regStr(*v, "VendorIdentifier"), hw.CPU.Model);
    }
    const int keys = static_cast<int>(reg.SubKeys(HKLM, cpu).size());
    if (keys > hw.CPU.LogicalProcessors) hw.CPU.LogicalProcessors = keys;
  } else {
    const CPUText c = ReadCPUInfo(*pc.deps.FS);
    if (c.read) {
      hw.CPU.Model = !c.model.empty() ? c.model : c.hardware;
      hw.CPU.MHz = static_cast<int64_t>(std::atof(c.mhz.c_str()));
      // ARM processors name their implementer, not a vendor string.
      const std::string vendor = !c.vendor.empty() ? c.vendor : !c.implementer.empty() ? "ARM" : "";
      hw.CPU.Vendor = cpuVendor(vendor, hw.CPU.Model);
    }
  }
  hw.CPU.PhysicalCores = sys.PhysicalCores();

  std::vector<std::string> problems;
  if (auto mem = sys.Memory()) {
    hw.Memory.TotalBytes = mem->Total;
    hw.Memory.AvailableBytes = mem->Available;
    hw.Memory.TotalGB = gb(mem->Total);
    hw.Memory.AvailableGB = gb(mem->Available);
  } else {
    problems.push_back("memory: " + mem.error().message());
  }

  std::map<std::string, std::string> folders;
  if (windows) {
    const std::string drive = pc.env.get("SystemDrive");
    folders["system"] = drive + "\\";
    folders["home"] = pc.env.home();
    folders["config"] = pc.env.get("APPDATA");
  } else {
    folders["system"] = "/";
    folders["home"] = pc.env.home();
    std::string config = pc.env.get("APPDATA");
    if (config.empty()) config = pc.env.get("XDG_CONFIG_HOME");
    if (config.empty() && !pc.env.home().empty()) config = pc.env.home() + "/.config";
    folders["config"] = config;
  }
  hw.Disks = disks(pc, folders, sys);
  hw.GPUs = windows ? registryGPUs(reg) : sysfsGPUs(*pc.deps.FS);

  if (auto d = sys.Displays()) {
    hw.Displays = *d;
  } else {
    problems.push_back("displays: " + d.error().message());
  }
  hw.ScalePercent = 100;
  if (auto v = reg.Values(HKCU, "Control Panel\\Desktop\\WindowMetrics")) {
    if (auto dpi = regInt(*v, "AppliedDPI"); dpi && *dpi > 0) {
      const int pct = static_cast<int>(*dpi * 100 / 96);
      if (pct > 0) hw.ScalePercent = pct;
    }
  }
  ProbeResult r;
  r.apply = [hw](Profile& p) { p.Hardware = hw; };
  if (!problems.empty()) r.err = Error(Join(problems, "; "));
  return r;
}

// ---- nvidia-smi ----

NvidiaQuery parseNvidiaQuery(std::string_view out) {
  NvidiaQuery q;
  for (const auto& line : Split(ReplaceAll(out, "\r", ""), "\n")) {
    const auto parts = Split(line, ",");
    if (parts.size() < 3) continue;
    const std::string mem(TrimSpace(parts[1]));
    if (!AllDigits(mem)) continue;
    q.gpus.push_back({std::string(TrimSpace(parts[0])), std::atoll(mem.c_str())});
    q.driver = std::string(TrimSpace(parts[2]));
  }
  return q;
}

namespace {
std::string VersionAfter(std::string_view out, std::string_view label) {
  const auto at = out.find(label);
  return at == std::string_view::npos ? std::string() : extractVersion(out.substr(at));
}
}  // namespace

std::string parseCUDAVersion(std::string_view out) { return VersionAfter(out, "CUDA Version:"); }
std::string parseNvidiaDriverHeader(std::string_view out) { return VersionAfter(out, "Driver Version:"); }

void mergeNvidia(std::vector<GPU>& gpus, const NvidiaSMI& smi) {
  std::vector<bool> taken(smi.GPUs.size(), false);
  for (auto& g : gpus) {
    if (g.Vendor != "nvidia") continue;
    for (std::size_t i = 0; i < smi.GPUs.size(); ++i) {
      if (taken[i] || !EqualFold(TrimSpace(smi.GPUs[i].Name), TrimSpace(g.Name))) continue;
      taken[i] = true;
      if (smi.GPUs[i].MemoryMB > 0) {
        g.VRAMMB = smi.GPUs[i].MemoryMB;
        g.VRAMBytes = static_cast<uint64_t>(smi.GPUs[i].MemoryMB) << 20;
      }
      break;
    }
    g.CUDAVersion = smi.CUDAVersion;
  }
}

ProbeResult probeNvidiaSMI(const Context& ctx, probeCtx& pc) {
  std::string tool = pc.path.first("nvidia-smi");
  if (tool.empty()) {
    const std::string root = pc.env.get("SystemRoot");
    if (!root.empty()) {
      std::string c = root;
      if (c.back() != '\\') c += '\\';
      c += "System32\\nvidia-smi.exe";
      if (pc.exists(c)) tool = c;
    }
  }
  if (tool.empty()) return {};
  NvidiaSMI smi;
  smi.Available = true;
  smi.Path = tool;
  // Both runs at once: the probe costs one command's time, not two.
  auto query = std::async(std::launch::async, [&] {
    return pc.run(ctx, tool, {"--query-gpu=name,memory.total,driver_version", "--format=csv,noheader,nounits"});
  });
  auto plain = std::async(std::launch::async, [&] { return pc.run(ctx, tool, {}); });
  const RunText q = query.get();
  const RunText p = plain.get();
  if (q.err && q.text.empty()) smi.Error = q.err->message();
  const NvidiaQuery parsed = parseNvidiaQuery(q.text);
  smi.GPUs = parsed.gpus;
  smi.DriverVersion = parsed.driver;
  smi.CUDAVersion = parseCUDAVersion(p.text);
  if (smi.DriverVersion.empty()) smi.DriverVersion = parseNvidiaDriverHeader(p.text);
  return {[smi](Profile& prof) {
            prof.Hardware.NvidiaSMI = smi;
            mergeNvidia(prof.Hardware.GPUs, smi);
          },
          std::nullopt};
}

}  // namespace deck::sysprofile

#include "localstack/fit.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/fmt.h"

namespace deck::localstack {

using Json = nlohmann::ordered_json;

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kMiB = uint64_t{1} << 20;

// A catalogue minimum in bytes, with the 8 % slack the grading allows.
uint64_t threshold(int min_gb) { return static_cast<uint64_t>(std::max(min_gb, 0)) * kGiB * 92 / 100; }

bool hasRole(const sysprofile::Disk& d, std::string_view role) {
  return std::find(d.Roles.begin(), d.Roles.end(), role) != d.Roles.end();
}

}  // namespace

int fitRank(std::string_view level) {
  if (level == FitGood) return 2;
  if (level == FitTight) return 1;
  return 0;
}

std::string Machine::String() const {
  auto g = [](uint64_t b) { return static_cast<double>(b) / static_cast<double>(kGiB); };
  return Sprintf("%s/%s ram=%.1fG vram=%.1fG disk=%.1fG", GOOS, GOARCH, g(RAMBytes), g(VRAMBytes), g(DiskFreeBytes));
}

Machine MachineFromProfile(const sysprofile::Profile* profile, std::string_view goos, std::string_view goarch) {
  Machine m;
  m.GOOS = std::string(goos);
  m.GOARCH = std::string(goarch);
  if (!profile || profile->Hardware.Memory.TotalBytes == 0) return m;
  const auto& hw = profile->Hardware;
  m.Known = true;
  m.RAMBytes = hw.Memory.TotalBytes;
  m.RAMFreeBytes = hw.Memory.AvailableBytes;

  const sysprofile::GPU* best = nullptr;
  for (const auto& g : hw.GPUs) {
    if (!g.Discrete || g.Virtual) continue;
    if (!best || g.VRAMMB > best->VRAMMB) best = &g;
  }
  if (best) {
    m.GPUName = best->Name;
    if (best->VRAMBytes > 0) {
      m.VRAMBytes = best->VRAMBytes;
    } else if (best->VRAMMB > 0) {
      m.VRAMBytes = static_cast<uint64_t>(best->VRAMMB) * kMiB;
    }
    if (hw.NvidiaSMI && hw.NvidiaSMI->Available && !hw.NvidiaSMI->GPUs.empty()) {
      int64_t most = 0;
      for (const auto& n : hw.NvidiaSMI->GPUs) most = std::max(most, n.MemoryMB);
      if (most > 0) m.VRAMBytes = static_cast<uint64_t>(most) * kMiB;
    }
  }

  const sysprofile::Disk* home = nullptr;
  const sysprofile::Disk* roomiest = nullptr;
  for (const auto& d : hw.Disks) {
    if (!d.Error.empty() || d.TotalBytes == 0) continue;
    if (hasRole(d, "home")) home = &d;
    if (!roomiest || d.FreeBytes > roomiest->FreeBytes) roomiest = &d;
  }
  if (const sysprofile::Disk* d = home ? home : roomiest) {
    m.DiskRoot = d->Root;
    m.DiskFreeBytes = d->FreeBytes;
    m.DiskTotalBytes = d->TotalBytes;
    m.DiskKnown = true;
  }
  return m;
}

int64_t DiskNeed(const Machine& m, const LocalModelSpec& spec) {
  const auto gib = static_cast<int64_t>(kGiB);
  if (!m.DiskKnown) return 2 * spec.SizeBytes + gib;
  const int64_t reserve = std::max(static_cast<int64_t>(m.DiskTotalBytes) / 50, gib);
  return reserve + 2 * spec.SizeBytes;
}

Fit FitModel(const Machine& m, const LocalModelSpec& spec) {
  Fit f;
  f.ModelID = spec.ID;
  f.Level = std::string(FitGood);
  if (!m.Known) {
    f.Level = std::string(FitNo);
    f.Reasons = {"no-reading"};
    return f;
  }
  f.NeedDiskBytes = DiskNeed(m, spec);
  if (m.DiskKnown) {
    const auto free = static_cast<int64_t>(m.DiskFreeBytes);
    if (free < f.NeedDiskBytes) {
      f.ShortDiskBytes = f.NeedDiskBytes - free;
      f.Level = std::string(FitNo);
      f.Reasons = {"disk-low"};
      return f;
    }
  }
  if (m.VRAMBytes >= threshold(spec.MinVRAMGB)) {
    f.OnGPU = true;
    f.Reasons = {"gpu"};
    return f;
  }
  if (m.RAMBytes < threshold(spec.MinRAMGB)) {
    f.Level = std::string(FitNo);
    f.Reasons = {"ram-low"};
    return f;
  }
  f.Reasons = {m.VRAMBytes > 0 ? "vram-split" : "cpu-only"};
  if (!spec.CPUComfortable) {
    f.Level = std::string(FitTight);
    f.Reasons.emplace_back("cpu-slow");
  }
  const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(spec.SizeBytes, 0));
  if (m.RAMFreeBytes > 0 && m.RAMFreeBytes < size * 115 / 100) {
    f.Level = std::string(FitTight);
    f.Reasons.emplace_back("ram-busy");
  }
  return f;
}

bool SupportsAutoInstall(const LocalRuntimeSpec& spec, std::string_view goos, std::string_view goarch) {
  const std::string want = std::string(goos) + "/" + std::string(goarch);
  return std::find(spec.Platforms.begin(), spec.Platforms.end(), want) != spec.Platforms.end();
}

Recommendation Recommend(const std::vector<LocalModelSpec>& models, const std::vector<LocalRuntimeSpec>& runtimes,
                         const Machine& m) {
  Recommendation r;
  if (models.empty() || runtimes.empty()) {
    r.Blocked = "no-runtime";
    return r;
  }
  r.Runtime = runtimes.front();
  for (const auto& rt : runtimes) {
    if (SupportsAutoInstall(rt, m.GOOS, m.GOARCH)) {
      r.Runtime = rt;
      r.AutoInstall = true;
      break;
    }
  }
  std::vector<LocalModelSpec> sorted = models;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const LocalModelSpec& a, const LocalModelSpec& b) { return a.SizeBytes < b.SizeBytes; });
  std::vector<Choice> choices;
  choices.reserve(sorted.size());
  for (auto& spec : sorted) {
    Fit f = FitModel(m, spec);
    choices.push_back(Choice{std::move(spec), std::move(f)});
  }
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const auto& c = choices[i];
    if (c.Fit.Level == FitNo) continue;
    if (!best) {
      best = i;
      continue;
    }
    const auto& b = choices[*best];
    const int cr = fitRank(c.Fit.Level), br = fitRank(b.Fit.Level);
    if (cr > br || (cr == br && c.Model.SizeBytes > b.Model.SizeBytes)) best = i;
  }
  if (!best) {
    r.Blocked = choices.front().Fit.Reasons.empty() ? std::string() : choices.front().Fit.Reasons.front();
    r.Alternatives = std::move(choices);
    return r;
  }
  r.OK = true;
  r.Model = choices[*best];
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i != *best) r.Alternatives.push_back(std::move(choices[i]));
  }
  return r;
}

void to_json(Json& j, const Machine& m) {
  j = Json::object();
  j["goos"] = m.GOOS;
  j["goarch"] = m.GOARCH;
  j["known"] = m.Known;
  j["ramBytes"] = m.RAMBytes;
  j["ramFreeBytes"] = m.RAMFreeBytes;
  j["vramBytes"] = m.VRAMBytes;
  if (!m.GPUName.empty()) j["gpuName"] = m.GPUName;
  if (!m.DiskRoot.empty()) j["diskRoot"] = m.DiskRoot;
  j["diskFreeBytes"] = m.DiskFreeBytes;
  j["diskTotalBytes"] = m.DiskTotalBytes;
  j["diskKnown"] = m.DiskKnown;
}

void to_json(Json& j, const Fit& f) {
  j = Json{{"modelId", f.ModelID},   {"level", f.Level},
           {"reasons", f.Reasons},   {"onGpu", f.OnGPU},
           {"needDiskBytes", f.NeedDiskBytes}, {"shortDiskBytes", f.ShortDiskBytes}};
}

void to_json(Json& j, const Choice& c) { j = Json{{"model", modelcatalog::ToJSON(c.Model)}, {"fit", c.Fit}}; }

void to_json(Json& j, const Recommendation& r) {
  j = Json::object();
  j["ok"] = r.OK;
  if (!r.Blocked.empty()) j["blocked"] = r.Blocked;
  j["runtime"] = modelcatalog::ToJSON(r.Runtime);
  j["autoInstall"] = r.AutoInstall;
  if (r.Model) j["model"] = *r.Model;
  Json alts = Json::array();
  for (const auto& c : r.Alternatives) alts.push_back(c);
  j["alternatives"] = std::move(alts);
}

}  // namespace deck::localstack

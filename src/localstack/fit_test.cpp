#include "localstack/fit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace deck::localstack {
namespace {

constexpr uint64_t GiB = uint64_t{1} << 30;

sysprofile::Disk disk(std::string root, uint64_t total, uint64_t free, std::vector<std::string> roles = {}) {
  sysprofile::Disk d;
  d.Root = std::move(root);
  d.TotalBytes = total;
  d.FreeBytes = free;
  d.Roles = std::move(roles);
  return d;
}

sysprofile::GPU card(std::string name, uint64_t bytes, int64_t mb, bool discrete = true, bool virt = false) {
  sysprofile::GPU g;
  g.Name = std::move(name);
  g.VRAMBytes = bytes;
  g.VRAMMB = mb;
  g.Discrete = discrete;
  g.Virtual = virt;
  return g;
}

// ram and free in GiB; one card of vram GiB when above 0; one roomy home disk.
sysprofile::Profile machine(uint64_t ram, uint64_t free, uint64_t vram) {
  sysprofile::Profile p;
  p.Hardware.Memory.TotalBytes = ram * GiB;
  p.Hardware.Memory.AvailableBytes = free * GiB;
  if (vram > 0) p.Hardware.GPUs.push_back(card("RTX", vram * GiB, static_cast<int64_t>(vram * 1024)));
  p.Hardware.Disks.push_back(disk("/", 2000 * GiB, 1500 * GiB, {"system", "home"}));
  return p;
}

std::vector<std::string> reasonsOf(const Fit& f) { return f.Reasons; }

TEST(Fit, BuiltInCatalogueAgainstFixtureMachines) {
  struct Case {
    std::string name;
    std::optional<sysprofile::Profile> profile;
    // per model in ascending size: level and reasons
    std::vector<std::pair<std::string, std::vector<std::string>>> fits;
    bool ok;
    std::string recommended, blocked;
  };
  const std::vector<Case> cases = {
      {"no profile",
       std::nullopt,
       {{"no", {"no-reading"}}, {"no", {"no-reading"}}, {"no", {"no-reading"}}},
       false,
       "",
       "no-reading"},
      {"16 GiB with an 8 GiB card",
       machine(16, 12, 8),
       {{"good", {"gpu"}}, {"good", {"gpu"}}, {"good", {"gpu"}}},
       true,
       "qwen3-8b-q4km",
       ""},
      {"16 GiB with a 6 GiB card",
       machine(16, 12, 6),
       {{"good", {"gpu"}}, {"good", {"gpu"}}, {"tight", {"vram-split", "cpu-slow"}}},
       true,
       "qwen3-4b-q4km",
       ""},
      {"8 GiB, no card, 1 GiB available",
       machine(8, 1, 0),
       {{"tight", {"cpu-only", "ram-busy"}}, {"tight", {"cpu-only", "ram-busy"}}, {"no", {"ram-low"}}},
       true,
       "qwen3-4b-q4km",
       ""},
      {"2 GiB, no card",
       machine(2, 1, 0),
       {{"no", {"ram-low"}}, {"no", {"ram-low"}}, {"no", {"ram-low"}}},
       false,
       "",
       "ram-low"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Machine m = MachineFromProfile(c.profile ? &*c.profile : nullptr, "linux", "amd64");
    const Recommendation r = Recommend(modelcatalog::LocalModels(), modelcatalog::LocalRuntimes(), m);
    std::vector<Choice> all = r.Alternatives;
    if (r.Model) all.push_back(*r.Model);
    std::sort(all.begin(), all.end(), [](const Choice& a, const Choice& b) { return a.Model.SizeBytes < b.Model.SizeBytes; });
    ASSERT_EQ(all.size(), c.fits.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i].Fit.Level, c.fits[i].first) << all[i].Model.ID;
      EXPECT_EQ(reasonsOf(all[i].Fit), c.fits[i].second) << all[i].Model.ID;
    }
    EXPECT_EQ(r.OK, c.ok);
    EXPECT_EQ(r.Model ? r.Model->Model.ID : "", c.recommended);
    EXPECT_EQ(r.Blocked, c.blocked);
    // The others, ascending; all of them when nothing is advised.
    EXPECT_EQ(r.Alternatives.size(), r.Model ? 2u : 3u);
    for (std::size_t i = 1; i < r.Alternatives.size(); ++i) {
      EXPECT_LE(r.Alternatives[i - 1].Model.SizeBytes, r.Alternatives[i].Model.SizeBytes);
    }
    // The built-in engine has no verified installer here, but is still the one used.
    EXPECT_EQ(r.Runtime.ID, "ollama");
    EXPECT_FALSE(r.AutoInstall);
  }
}

TEST(Fit, ThresholdsAreIntegerArithmetic) {
  // 16 GiB is not below 15,805,479,649 bytes; one byte less than that is.
  modelcatalog::LocalModelSpec spec;
  spec.ID = "m";
  spec.SizeBytes = 1;
  spec.MinRAMGB = 16;
  spec.MinVRAMGB = 100;
  spec.CPUComfortable = true;
  Machine m;
  m.Known = true;
  m.RAMBytes = 15805479649;
  EXPECT_EQ(FitModel(m, spec).Level, "good");
  m.RAMBytes = 15805479648;
  EXPECT_EQ(reasonsOf(FitModel(m, spec)), std::vector<std::string>{"ram-low"});
  // ram-busy below 115 % of the size, exactly.
  m.RAMBytes = 64 * GiB;
  spec.SizeBytes = 2497280256;  // 4B: 2,871,872,294 is 115 %
  m.RAMFreeBytes = 2871872294;
  EXPECT_EQ(FitModel(m, spec).Level, "good");
  m.RAMFreeBytes = 2871872293;
  EXPECT_EQ(reasonsOf(FitModel(m, spec)), (std::vector<std::string>{"cpu-only", "ram-busy"}));
}

TEST(Fit, DiskReserveAndShortfall) {
  const auto models = modelcatalog::LocalModels();
  Machine m;
  m.Known = true;
  m.RAMBytes = 64 * GiB;
  m.DiskKnown = true;
  m.DiskTotalBytes = 200 * GiB;
  m.DiskFreeBytes = 8 * GiB;
  const Fit f4 = FitModel(m, models[1]);
  EXPECT_EQ(f4.Level, "no");
  EXPECT_EQ(reasonsOf(f4), std::vector<std::string>{"disk-low"});
  EXPECT_EQ(f4.NeedDiskBytes, 9289527808);
  EXPECT_EQ(f4.ShortDiskBytes, 699593216);
  const Fit f17 = FitModel(m, models[0]);
  EXPECT_EQ(f17.NeedDiskBytes, 7963819328);
  EXPECT_NE(reasonsOf(f17), std::vector<std::string>{"disk-low"});
  EXPECT_EQ(f17.ShortDiskBytes, 0);
  // Small disks keep exactly 1 GiB back.
  for (uint64_t total : {uint64_t{10} * GiB, uint64_t{50} * GiB}) {
    m.DiskTotalBytes = total;
    EXPECT_EQ(DiskNeed(m, models[0]), static_cast<int64_t>(GiB) + 2 * models[0].SizeBytes);
  }
  // Without a disk reading the same reserve applies and nothing is checked.
  m.DiskKnown = false;
  m.DiskFreeBytes = 0;
  EXPECT_EQ(FitModel(m, models[2]).NeedDiskBytes, 2 * models[2].SizeBytes + static_cast<int64_t>(GiB));
  EXPECT_EQ(FitModel(m, models[2]).Level, "tight");
}

TEST(Fit, MachineReading) {
  sysprofile::Profile p;
  p.Hardware.Memory.TotalBytes = 32 * GiB;
  p.Hardware.Memory.AvailableBytes = 20 * GiB;
  p.Hardware.GPUs = {card("integrated", 0, 16000, false), card("virtual", 0, 24000, true, true),
                     card("first", 0, 8192), card("equal", 1, 8192)};
  p.Hardware.Disks = {disk("/broken", 100 * GiB, 90 * GiB, {"home"}), disk("/a", 100 * GiB, 10 * GiB, {"home"}),
                      disk("/b", 100 * GiB, 50 * GiB, {"system", "home"}), disk("/big", 900 * GiB, 800 * GiB)};
  p.Hardware.Disks[0].Error = "statvfs failed";
  Machine m = MachineFromProfile(&p, "linux", "amd64");
  EXPECT_TRUE(m.Known);
  EXPECT_EQ(m.GPUName, "first");  // the first of equals; the others do not count
  EXPECT_EQ(m.VRAMBytes, 8589934592u);
  EXPECT_EQ(m.DiskRoot, "/b");  // the last "home" disk that reads
  EXPECT_EQ(m.DiskFreeBytes, 50 * GiB);

  // No home disk: the roomiest. nvidia-smi's largest card replaces the reading.
  p.Hardware.Disks = {disk("/x", 100 * GiB, 10 * GiB), disk("/y", 100 * GiB, 70 * GiB), disk("/z", 100 * GiB, 70 * GiB)};
  sysprofile::NvidiaSMI smi;
  smi.Available = true;
  smi.GPUs = {{"a", 4096}, {"b", 12288}};
  p.Hardware.NvidiaSMI = smi;
  m = MachineFromProfile(&p, "linux", "amd64");
  EXPECT_EQ(m.DiskRoot, "/y");
  EXPECT_EQ(m.VRAMBytes, uint64_t{12288} << 20);

  // Without a counting card the tool is not asked.
  p.Hardware.GPUs = {card("integrated", 0, 16000, false)};
  m = MachineFromProfile(&p, "linux", "amd64");
  EXPECT_EQ(m.VRAMBytes, 0u);
  EXPECT_EQ(m.GPUName, "");
  EXPECT_EQ(m.String(), "linux/amd64 ram=32.0G vram=0.0G disk=70.0G");

  // A memory reading of 0 means nothing is known.
  p.Hardware.Memory.TotalBytes = 0;
  m = MachineFromProfile(&p, "linux", "arm64");
  EXPECT_FALSE(m.Known);
  EXPECT_FALSE(m.DiskKnown);
  EXPECT_EQ(m.GOARCH, "arm64");
}

TEST(Fit, RuntimeChoiceAndEmptyTables) {
  Machine m;
  m.GOOS = "windows";
  m.GOARCH = "amd64";
  auto runtimes = modelcatalog::LocalRuntimes();
  modelcatalog::LocalRuntimeSpec other;
  other.ID = "other";
  other.Platforms = {"linux/amd64"};
  runtimes.insert(runtimes.begin(), other);
  const Recommendation r = Recommend(modelcatalog::LocalModels(), runtimes, m);
  EXPECT_EQ(r.Runtime.ID, "ollama");
  EXPECT_TRUE(r.AutoInstall);
  EXPECT_TRUE(SupportsAutoInstall(runtimes[1], "windows", "amd64"));
  EXPECT_FALSE(SupportsAutoInstall(runtimes[1], "windows", "arm64"));

  const Recommendation none = Recommend(modelcatalog::LocalModels(), {}, m);
  EXPECT_EQ(none.Blocked, "no-runtime");
  EXPECT_FALSE(none.OK);
  const nlohmann::ordered_json j = none;
  EXPECT_TRUE(j["alternatives"].is_array());
  EXPECT_TRUE(j["alternatives"].empty());
  EXPECT_FALSE(j.contains("model"));
  EXPECT_EQ(j.begin().key(), "ok");
}

TEST(Fit, StableOrderAmongEqualSizes) {
  auto models = modelcatalog::LocalModels();
  for (auto& s : models) {
    s.SizeBytes = 1000;
    s.MinRAMGB = 1;
    s.MinVRAMGB = 1;
    s.CPUComfortable = true;
  }
  Machine m;
  m.Known = true;
  m.RAMBytes = 8 * GiB;
  const Recommendation r = Recommend(models, modelcatalog::LocalRuntimes(), m);
  // Equal level and size: the first stays best; the rest keep catalogue order.
  ASSERT_TRUE(r.Model);
  EXPECT_EQ(r.Model->Model.ID, models[0].ID);
  ASSERT_EQ(r.Alternatives.size(), 2u);
  EXPECT_EQ(r.Alternatives[0].Model.ID, models[1].ID);
  EXPECT_EQ(r.Alternatives[1].Model.ID, models[2].ID);
}

}  // namespace
}  // namespace deck::localstack

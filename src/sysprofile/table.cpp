// The probe table: which probes a collection runs, in the order their
// results are applied.
#include "sysprofile/collector.h"
#include "sysprofile/osaware.h"
#include "sysprofile/ports.h"
#include "sysprofile/probes.h"

namespace deck::sysprofile {

std::vector<sectionProbe> defaultProbes() {
  return {
      {"os", probeOS},
      // The hardware section is replaced whole, so its row comes before the
      // rows that add to it (nvidia-smi's reading, the power state).
      {"hardware", probeHardware},
      {"gpu-nvidia-smi", probeNvidiaSMI},
      {"peripherals", probePeripherals},
      {"devenv", probeDevEnv},
      // The network section is replaced whole too, before the cost is added to it.
      {"network", probeNetwork},
      {"proxy-candidates", probeProxyCandidates},
      {"power", probePower},
      {"netcost", probeNetCost},
      // After the network rows: it reads the proxies they found.
      {"ports", probePorts},
      {"envvars", probeEnvVars},
      {"products", probeProducts},
  };
}

}  // namespace deck::sysprofile

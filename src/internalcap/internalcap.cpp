#include "internalcap/internalcap.h"

#include "base/files.h"

namespace deck::internalcap {

bool Enabled() {
  auto v = Getenv("KAVRA_INTERNAL");
  return v && (*v == "1" || *v == "true" || *v == "yes");
}

Features Current() {
  bool on = Enabled();
  return Features{on, on, on, on, on};
}

}  // namespace deck::internalcap

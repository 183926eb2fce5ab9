// What a scan report suggests: a low system disk, old transcripts, large
// caches, models and the program's own data, each with the locations it
// concerns and whether the page ticks them in advance.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "diskkeeper/scan.h"

namespace deck::diskkeeper {

// The advice for a report, most severe first; none for no report.
std::vector<Advice> Advise(const Report* report);
// "1023 B", "1.5 KB", "150 MB".
std::string HumanBytes(int64_t n);

}  // namespace deck::diskkeeper

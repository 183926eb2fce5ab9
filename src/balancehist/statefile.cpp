#include "balancehist/statefile.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"

namespace deck::balancehist {

stateRead readState(const std::string& path) {
  stateRead out;
  auto data = ReadFile(path);
  if (data) {
    out.data = std::move(*data);
  } else if (data.error().Is(ErrNotExist())) {
    out.missing = true;
  } else {
    out.readErr = data.error().message();
  }
  return out;
}

void setAside(const std::string& path) { (void)std::rename(path.c_str(), (path + ".corrupt").c_str()); }

Result<void> writeCompact(const std::string& path, const nlohmann::ordered_json& doc, std::string_view fail_fmt) {
  json::MarshalOptions opts;
  opts.indent = "";
  auto written = atomicfile::WriteFile(path, json::Marshal(doc, opts), 0600);
  if (!written) return Fail(Errorf(fail_fmt, written.error()));
  return {};
}

}  // namespace deck::balancehist

#include "balancehist/statefile.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"

namespace deck::balancehist {

stateLoad loadState(const std::string& path, std::string_view read_prefix, std::string_view read_suffix,
                    std::string_view corrupt_msg, const std::function<bool(const nlohmann::ordered_json&)>& decode) {
  stateLoad out;
  auto data = ReadFile(path);
  if (!data) {
    if (!data.error().Is(ErrNotExist())) {
      out.err = std::string(read_prefix) + data.error().message() + std::string(read_suffix);
      out.unreadable = true;
    }
    return out;
  }
  auto doc = json::Unmarshal(*data);
  bool usable = doc && doc->is_object();
  if (usable) {
    auto version = doc->find("version");
    if (version != doc->end() && !version->is_null()) {
      usable = version->is_number_integer() && version->get<int64_t>() <= 1;
    }
  }
  if (!usable || !decode(*doc)) {
    // A failed rename leaves the damaged file where it is; the store starts empty all the same.
    (void)std::rename(path.c_str(), (path + ".corrupt").c_str());
    out.err = std::string(corrupt_msg);
  }
  return out;
}

Result<void> writeCompact(const std::string& path, const nlohmann::ordered_json& doc, std::string_view fail_fmt) {
  json::MarshalOptions opts;
  opts.indent = "";
  auto written = atomicfile::WriteFile(path, json::Marshal(doc, opts), 0600);
  if (!written) return Fail(Errorf(fail_fmt, written.error()));
  return {};
}

}  // namespace deck::balancehist

// The delivered-file ledger: for each file the front-end reports as
// delivered, the hash of what was written, what wrote it, its tool and when,
// in deliver-ledger.json of the data folder. It only stores and returns what
// it is told; it computes and compares nothing. It shares nothing with the
// team packs' delivery ledger.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace deck::deliverledger {

inline constexpr std::string_view kFileName = "deliver-ledger.json";

struct Entry {
  std::string Path;
  std::string Hash;
  std::string Source;
  std::string ToolID;  // left out of the JSON when empty
  Time WrittenAt;
};
void to_json(nlohmann::ordered_json& j, const Entry& e);

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}

  // One entry per path (compared exactly); a path recorded again moves to
  // the end. A zero time means now. The list in memory keeps the record even
  // when the file cannot be written.
  Result<void> Record(std::string_view path, std::string_view hash, std::string_view source, std::string_view tool_id,
                      Time written_at);
  // Oldest record first.
  std::vector<Entry> List();
  const std::string& path() const { return path_; }

 private:
  friend Result<std::unique_ptr<Store>> Open(const std::string& folder);
  Result<void> flushLocked();

  std::mutex mu_;
  std::string path_;
  std::vector<Entry> ents_;
  bool damaged_ = false;  // the file did not decode: set aside before it is replaced
};

// Creates the folder (0755) and reads deliver-ledger.json in it; a missing
// file is an empty ledger, one that does not decode keeps what decoded
// before the failure.
Result<std::unique_ptr<Store>> Open(const std::string& folder);

}  // namespace deck::deliverledger

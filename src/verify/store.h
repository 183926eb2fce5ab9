// The results file verify-results.json in the data folder: the newest five
// results per tool, newest first. One Store per path in the process, so every
// caller naming the same folder shares its lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "verify/types.h"

namespace deck::verify {

inline constexpr const char* kResultsFile = "verify-results.json";
inline constexpr std::size_t kKeepPerTool = 5;

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

  // Fails with "verify: 空结果" for a result without a tool id.
  deck::Result<void> Save(const Result& r);
  std::optional<Result> Last(const std::string& toolId);
  std::vector<Result> History(const std::string& toolId);

 private:
  std::string path_;
  std::mutex mu_;
};

std::shared_ptr<Store> NewStore(const std::string& dir);

}  // namespace deck::verify

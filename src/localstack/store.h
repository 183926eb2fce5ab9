// The local model stack's one file of memory, "localstack-state.json": which
// models this program created in the engine, when each last passed its
// self-test, which connection backups exist and which weights file the user
// picked for a model. Everything else is read live. One Store per file in
// the process; every operation runs under its lock and reads the file anew.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace deck::localstack {

inline constexpr std::string_view kStateFileName = "localstack-state.json";

struct CreatedModel {
  std::string Tag;
  std::string Runtime;
  Time At;
};

struct State {
  std::vector<CreatedModel> Created;
  std::map<std::string, Time> Verified;
  std::vector<std::string> Backups;  // oldest first
  std::map<std::string, std::string> Weights;
};

// The file's text: keys in this order, each left out when empty.
std::string encodeState(const State& s);
// Null when the text is not a JSON object.
std::optional<State> decodeState(std::string_view text);

class Store {
 public:
  const std::string& Dir() const { return dir_; }
  std::string Path() const;

  State Snapshot();
  Result<void> RecordCreated(const std::string& tag, const std::string& runtime, const Time& at);
  Result<void> ForgetCreated(const std::string& tag);
  bool WasCreated(const std::string& tag);
  Result<void> RecordVerified(const std::string& tag, const Time& at);
  bool IsVerified(const std::string& tag);
  Result<void> RecordWeightsSource(const std::string& model_id, const std::string& path);
  std::string WeightsSource(const std::string& model_id);

  // Load, change, save, all under the lock.
  Result<void> update(const std::function<void(State&)>& change);

 private:
  friend std::shared_ptr<Store> NewStore(const std::string& dir);
  explicit Store(std::string dir) : dir_(std::move(dir)) {}

  struct loaded {
    State state;
    // Set when a damaged file could not be set aside: it must not be overwritten.
    std::optional<deck::Error> keep;
  };
  loaded loadLocked();

  std::mutex mu_;
  std::string dir_;
};

// The store of the file in dir; the same object for the same folder.
std::shared_ptr<Store> NewStore(const std::string& dir);

}  // namespace deck::localstack

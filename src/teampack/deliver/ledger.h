// The delivery ledger: which team pack wrote which slot (a file and a
// locator inside it) of the tools' files, with the hashes of every version
// delivered there, kept in `teampack/ledger.json` of the data folder.
// Delivery overwrites or removes a slot only while it still holds one of
// those versions. The MCP market, the skills view and share-back make their
// own short-lived Ledger on the same file and only read it.
//
// A damaged or oversized file is set aside once as a ".corrupt-" copy and
// read as empty; a file that cannot be read at all leaves the ledger
// unloaded, so that Save never replaces what it could not read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace deck::teampack::deliver {

// A ledger file larger than this counts as damaged.
inline constexpr int64_t kMaxLedgerBytes = int64_t{16} << 20;
// How many delivered hashes a slot remembers.
inline constexpr size_t kMaxSeen = 16;

// One delivered slot.
struct Entry {
  std::string Path{};
  std::string Kind{};
  std::string Name{};
  std::string Namespace{};
  std::string Tool{};
  std::string Mode{};
  std::string Locator{};
  std::string Hash{};
  std::string SourceID{};
  std::string PackName{};
  std::string PackVersion{};
  std::string PackRev{};
  std::string DeliveredAt{};
  std::vector<std::string> Seen{};  // oldest first, the current Hash last
  std::string Root{};
  std::string Event{};
  std::string Matcher{};
  std::string Command{};
  std::vector<std::string> Args{};
};

// Keys in field order; empty optional ones left out.
void to_json(nlohmann::ordered_json& j, const Entry& e);
// Missing keys read as empty; a value of the wrong type throws.
void from_json(const nlohmann::ordered_json& j, Entry& e);

// The file `ledger.json` in the folder `teampack` of data_dir.
std::string LedgerPath(std::string_view data_dir);

// The key of a slot: the path cleaned lexically, a NUL byte, the locator.
// Paths compare exactly: two spellings that differ in case are two files.
std::string slotKey(std::string_view path, std::string_view locator);

// The 16 most recently delivered distinct hashes of a history, newest last.
std::vector<std::string> trimSeen(const std::vector<std::string>& history);

// One ledger file, loaded on first use. Safe to share between threads.
class Ledger {
 public:
  explicit Ledger(std::string path, std::function<Time()> now = {});

  const std::string& path() const { return path_; }

  // Reads the file again, dropping unsaved changes. A missing or blank file
  // is an empty ledger; a damaged one is copied aside and read as empty
  // (Recovered() is then true). Fails when the file cannot be looked up or
  // read ("读取交付账本失败: %w") or the copy cannot be made.
  Result<void> Load();
  bool Recovered();
  // Writes the table; refuses (with the load's error) while the file cannot
  // be read.
  Result<void> Save();

  // Nothing when there is no entry or the file cannot be read.
  std::optional<Entry> Get(std::string_view path, std::string_view locator);
  // Records a delivered slot in memory, extending its history of hashes.
  void Put(Entry e);
  void Remove(std::string_view path, std::string_view locator);
  // One source's entries (exact id), sorted by path and then locator.
  std::vector<Entry> ByPack(std::string_view source_id);
  std::vector<Entry> All();

 private:
  Result<void> loadLocked();
  bool ensureLoadedLocked();
  std::vector<Entry> sortedLocked(const std::function<bool(const Entry&)>& keep) const;

  std::string path_;
  std::mutex mu_;
  bool loaded_ = false;
  std::map<std::string, Entry> entries_;
  bool recovered_ = false;
  std::function<Time()> now_;
};

}  // namespace deck::teampack::deliver

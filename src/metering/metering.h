// Usage metering: one record per gateway request, kept in one JSON file per
// local calendar day under <data>/metering, and the summaries over them.
//
// The write path never waits on the disk: records collect in a buffer that
// the store's writer thread appends to the day file in batches (at 100
// records, on a record more than 30 s after the last flush, or after a quiet
// period), each batch spliced in before the file's closing bracket, so a
// flush costs the batch and not the day. A crash during a flush leaves a
// file whose tail the reader cuts back to its last whole record. Memory holds
// running totals per day and the last records, never the day's records; a
// range is read from the files. Money is never stored: summaries price the
// tokens with the current price table each time they are asked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace deck::metering {

// One usage record, also the element of a day file.
struct Record {
  std::string ID;  // the gateway's own id of the request; generated when empty
  std::string AppID;
  std::string Model;
  int64_t TokensIn = 0;  // neither read from nor written to the prompt cache
  int64_t TokensOut = 0;
  int64_t LatencyMs = 0;
  bool CachedHit = false;
  int StatusCode = 0;
  std::string ErrorMessage;
  Time Timestamp;  // zero: set to now when stored; its own zone decides its day
  int64_t CacheCreateTokens = 0;
  int64_t CacheReadTokens = 0;
  int64_t ReasoningTokens = 0;
  std::string CostCenter;
  std::string EmployeeID;
  std::string ProjectTag;
  std::string ServedBy;  // channel that served it; the channel of price lookups
  std::string MatchedBy;
  int64_t TTFTMs = 0;
  double OutputTPS = 0;
  bool Streaming = false;
  // The client's own request id (Idempotency-Key or X-Request-Id), kept apart
  // from ID: a client that sends a constant header must not make distinct
  // requests look like one.
  std::string ClientRequestID;
};

// A request the gateway refused itself before asking any upstream: a budget
// wall (429) or a DLP rule (451). Summaries count these apart as "blocked".
bool IsBlocked(const Record& r);

// Day-file form of records (compact JSON array) and back.
std::string EncodeRecords(const std::vector<Record>& records);
Result<std::vector<Record>> DecodeRecords(std::string_view data);

// A day file read record by record, forgiving a torn last write: the
// records of the longest whole prefix of the array are handed to `fn` one
// at a time (memory stays one record whatever the file's size).
struct DayFileScan {
  bool ok = false;    // an array whose elements decode, whole or cut short
  bool torn = false;  // it ended early: no closing bracket, or a half record
  size_t records = 0;
  // Where the next record goes: the offset of the closing bracket, or just
  // after the last whole record of a torn file.
  size_t append_at = 0;
  Error error{""};  // why it is not ok
};
DayFileScan ScanDayFile(std::string_view data, const std::function<void(Record&&)>& fn);
// Every record of a day file, torn tail forgiven.
Result<std::vector<Record>> DecodeDayFile(std::string_view data);
nlohmann::ordered_json ToJSON(const Record& r);

// ---- summaries --------------------------------------------------------------

struct DailySummary {
  std::string Date;
  int64_t TotalCalls = 0;  // requests that went on to an upstream
  int64_t Blocked = 0;     // refused by a budget or DLP wall, not in TotalCalls
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
  int64_t CacheHits = 0;
  double CostUSD = 0;
};

struct AppSummary {
  std::string AppID;
  int64_t TotalCalls = 0;
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
  int64_t CacheHits = 0;
  double CostUSD = 0;
};

struct CostCenterSummary {
  std::string CostCenter;
  int64_t TotalCalls = 0;
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
  int UniqueEmps = 0;
};

struct EmployeeSummary {
  std::string EmployeeID;
  std::string CostCenter;
  int64_t TotalCalls = 0;
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
};

struct ModelSummary {
  std::string Model;
  int64_t TotalCalls = 0;
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
  double CostUSD = 0;
};

struct ModelSpeed {
  std::string Model;
  int StreamSamples = 0;
  int64_t AvgTTFTMs = 0;
  int64_t P50TTFTMs = 0;
  double AvgTPS = 0;
  int BufferedSamples = 0;
  int64_t AvgBufferedMs = 0;
  double AvgBufferedTPS = 0;
};

struct ActivityEntry {
  std::string Timestamp;  // HH:MM in the record's zone
  std::string AppID;
  std::string Model;
  int64_t Tokens = 0;
};

struct InsightsRaw {
  int64_t TotalCalls = 0;
  int64_t TotalTokensIn = 0;
  int64_t TotalTokensOut = 0;
  int64_t CacheHits = 0;
  int64_t RateLimitEvents = 0;
  int64_t ErrorEvents = 0;
  int64_t TotalLatencyMs = 0;  // not serialised
  int64_t AvgLatencyMs = 0;
  std::map<std::string, int64_t> ModelTokensIn;
  std::map<std::string, int64_t> ModelTokensOut;
  double TotalCostUSD = 0;
};

nlohmann::ordered_json ToJSON(const DailySummary& s);
nlohmann::ordered_json ToJSON(const AppSummary& s);
nlohmann::ordered_json ToJSON(const CostCenterSummary& s);
nlohmann::ordered_json ToJSON(const EmployeeSummary& s);
nlohmann::ordered_json ToJSON(const ModelSummary& s);
nlohmann::ordered_json ToJSON(const ModelSpeed& s);
nlohmann::ordered_json ToJSON(const ActivityEntry& s);
nlohmann::ordered_json ToJSON(const InsightsRaw& s);

// The cost in USD of one record at the current prices, on its channel.
double RecordCost(const Record& r);

// ---- the store ----------------------------------------------------------------

inline constexpr size_t kFlushAt = 100;
inline constexpr std::chrono::seconds kFlushAfter{30};
inline constexpr size_t kRecentSize = 50;
inline constexpr size_t kMaxSeenIDs = 4096;
inline constexpr int64_t kDuplicateWindowMs = 600000;
inline constexpr std::string_view kMeteringDir = "metering";

struct StoreOptions {
  // Time for stamps, days, duplicates and the flush rules; the system clock
  // when null. Must outlive the store.
  const Clock* clock = nullptr;
  // How often the writer looks for records left in the buffer for more than
  // 30 s; zero: only when a record arrives or a batch fills.
  std::chrono::milliseconds timer_period{5000};
};

class Store;
Result<std::unique_ptr<Store>> NewStore(const std::string& data_dir, StoreOptions opts = {});

class Store {
 public:
  ~Store();  // stops the writer and flushes what is buffered
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stores one record. A replay (same client request id from the same app
  // within 10 minutes) is dropped and logged. Never touches the disk: a full
  // batch wakes the writer thread.
  void Record(metering::Record rec);
  // Writes every buffered record to its day file now, on the calling thread.
  void Flush();
  // Records with from <= timestamp <= to, day by day, in stored order: the
  // day files, then what is still buffered.
  std::vector<metering::Record> RecordsInRange(const Time& from, const Time& to) const;
  // Records of today counted by the running totals.
  int64_t TotalRequests() const;
  // Records accepted but not yet written (buffered or being written).
  size_t Buffered() const;
  const std::string& Dir() const { return base_dir_; }

  DailySummary TodaySummary() const;
  std::vector<DailySummary> DaySummaries(int n) const;
  std::vector<AppSummary> AppSummaries(const Time& from, const Time& to) const;
  std::vector<CostCenterSummary> CostCenterSummaries(const Time& from, const Time& to) const;
  std::vector<EmployeeSummary> EmployeeSummaries(const Time& from, const Time& to) const;
  // Blocked requests and records without a model (nothing was asked of one) are left out.
  std::vector<ModelSummary> ModelSummaries(const Time& from, const Time& to) const;
  std::vector<ModelSpeed> ModelSpeedSummaries(const Time& from, const Time& to) const;
  std::vector<ActivityEntry> RecentActivity(int n) const;
  std::vector<metering::Record> RecentRecords(int n) const;
  InsightsRaw Insights(const Time& from, const Time& to) const;

  // A day's running totals: counts, and token sums per model and channel so
  // the cost can be priced when asked.
  struct DayTotals {
    struct Tokens {
      std::string model, channel;
      int64_t in = 0, out = 0, cache_create = 0, cache_read = 0;
      int64_t requests = 0;  // records that used tokens
    };
    int64_t calls = 0, blocked = 0, tokens_in = 0, tokens_out = 0, cache_hits = 0;
    std::unordered_map<std::string, Tokens> priced;  // by model '\0' channel
    static std::string KeyOf(const metering::Record& r);  // the key in `priced`
    void Add(const metering::Record& r);
    void Add(const metering::Record& r, std::string key);
    DailySummary Summary(const std::string& date) const;
  };
  // The running totals of a day ("2006-01-02"): kept in memory once read, so
  // asking again costs the same however many records the day holds.
  DayTotals TotalsOf(const std::string& date);

 private:
  friend Result<std::unique_ptr<Store>> NewStore(const std::string& data_dir, StoreOptions opts);
  Store(std::string base_dir, StoreOptions opts);

  // What identifies a day file as the one this store wrote last.
  struct FileStamp {
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtime_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };

  Time clock() const;
  std::string dayPath(std::string_view date) const;
  // Writes the buffer out; file_mu_ held, mu_ not.
  void flushLocked();
  Result<void> appendToDayFile(const std::string& date, const std::vector<metering::Record>& records);
  // Missing, unreadable or undecodable files read as no records.
  std::vector<metering::Record> loadDayFile(std::string_view date) const;
  // The totals of a day file; none when it is missing or damaged.
  DayTotals loadDayTotals(std::string_view date) const;
  // The totals a day starts from when first seen: its file's for a day up to
  // the one the store opened on, none for a later one, whose file only this
  // store writes and only after the day was seen. So a request on a new day
  // reads no file.
  DayTotals firstTotals(const std::string& date) const;
  bool isDuplicateLocked(const std::string& key);
  DailySummary daySummary(const std::string& date) const;
  void writerLoop(std::stop_token stop);
  void wakeWriterLocked();

  // The state below; never held across file I/O. A plain mutex: every request
  // writes under it, and readers are few.
  mutable std::mutex mu_;
  std::string base_dir_;
  StoreOptions opts_;
  std::string opened_;  // the date the store opened on
  std::vector<metering::Record> buffer_;
  std::deque<metering::Record> recent_;
  std::unordered_map<std::string, DayTotals> days_;
  Time last_flush_;
  size_t since_attempt_ = 0;  // records accepted since the last flush attempt
  bool flush_wanted_ = false;
  size_t inflight_ = 0;  // records a flush took from the buffer and is writing
  // Client request ids seen: key -> (Unix ms last accepted, arrival order),
  // and the same pairs ordered for evicting the oldest.
  std::unordered_map<std::string, std::pair<int64_t, uint64_t>> seen_ids_;
  std::set<std::tuple<int64_t, uint64_t, std::string>> seen_order_;
  uint64_t seen_seq_ = 0;

  // Serialises the day-file writes, and readers of files against them, so a
  // range sees each record either in its file or in the buffer.
  mutable std::mutex file_mu_;
  // Day files as this store last wrote them (under file_mu_), so a flush
  // appends without reading a file it knows.
  std::unordered_map<std::string, FileStamp> written_;
  // Records the last flush took (under file_mu_): the next buffer is given
  // that much room, so a busy gateway's requests do not move the buffer
  // under the lock each time it grows.
  size_t last_batch_ = 0;

  std::condition_variable_any writer_cv_;
  std::jthread writer_;
};

// "YYYY-MM-DD" of t in its own zone.
std::string DateKey(const Time& t);
// 16 lowercase hexadecimal digits from the system's secure random source.
std::string generateRecordID();

}  // namespace deck::metering

// The metering store's write path: the buffer, the recent ring, the day
// totals, replay detection, the writer thread and the day files.
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>

#include "applog/applog.h"
#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/lockspin.h"
#include "metering/metering.h"

namespace deck::metering {

namespace {

Result<void> writeAllAt(int fd, std::string_view data, off_t at, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write " + path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  return {};
}

Result<std::string> readAll(int fd, size_t size, const std::string& path) {
  std::string out(size, '\0');
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read " + path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// What identifies the day file as the one this store wrote last.
template <class Stamp>
Stamp stampOf(const struct stat& st) {
  return Stamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
               static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace

std::string DateKey(const Time& t) {
  // Every record asks for its day: written out by hand, not through a formatter.
  const CivilTime c = t.Civil();
  if (c.year < 0 || c.year > 9999) return Sprintf("%04d-%02d-%02d", c.year, c.month, c.day);
  char buf[10] = {static_cast<char>('0' + c.year / 1000),
                  static_cast<char>('0' + c.year / 100 % 10),
                  static_cast<char>('0' + c.year / 10 % 10),
                  static_cast<char>('0' + c.year % 10),
                  '-',
                  static_cast<char>('0' + c.month / 10),
                  static_cast<char>('0' + c.month % 10),
                  '-',
                  static_cast<char>('0' + c.day / 10),
                  static_cast<char>('0' + c.day % 10)};
  return std::string(buf, sizeof buf);
}

std::string generateRecordID() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The secure source failing is near impossible; a time-based id still keeps records apart.
    const uint64_t t = static_cast<uint64_t>(Now().UnixNano());
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(t >> (8 * i));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = kHex[b[i] >> 4];
    out[2 * i + 1] = kHex[b[i] & 15];
  }
  return out;
}

Result<std::unique_ptr<Store>> NewStore(const std::string& data_dir, StoreOptions opts) {
  const std::string dir = JoinPath(data_dir, kMeteringDir);
  if (auto mk = MkdirAll(dir, 0700); !mk) return Fail(Errorf("create metering directory: %w", mk.error()));
  std::unique_ptr<Store> s(new Store(dir, opts));
  return s;
}

Store::Store(std::string base_dir, StoreOptions opts) : base_dir_(std::move(base_dir)), opts_(opts) {
  buffer_.reserve(kFlushAt);
  last_flush_ = clock();
  opened_ = DateKey(clock().Local());
  days_[opened_] = loadDayTotals(opened_);
  writer_ = std::jthread([this](std::stop_token stop) { writerLoop(std::move(stop)); });
}

Store::~Store() {
  writer_.request_stop();
  writer_cv_.notify_all();
  writer_.join();
  Flush();
}

Time Store::clock() const { return opts_.clock ? opts_.clock->Now() : Now(); }

std::string Store::dayPath(std::string_view date) const { return JoinPath(base_dir_, std::string(date) + ".json"); }

std::string Store::DayTotals::KeyOf(const metering::Record& r) {
  std::string key = r.Model;
  key += '\0';
  key += r.ServedBy;
  return key;
}

void Store::DayTotals::Add(const metering::Record& r) { Add(r, KeyOf(r)); }

void Store::DayTotals::Add(const metering::Record& r, std::string key) {
  if (IsBlocked(r)) {
    blocked++;
    return;
  }
  calls++;
  tokens_in += r.TokensIn;
  tokens_out += r.TokensOut;
  if (r.CachedHit) cache_hits++;
  auto it = priced.find(key);
  if (it == priced.end()) it = priced.emplace(std::move(key), Tokens{.model = r.Model, .channel = r.ServedBy}).first;
  it->second.in += r.TokensIn;
  it->second.out += r.TokensOut;
  it->second.cache_create += r.CacheCreateTokens;
  it->second.cache_read += r.CacheReadTokens;
  if (r.TokensIn + r.TokensOut + r.CacheCreateTokens + r.CacheReadTokens > 0) it->second.requests++;
}

Store::DayTotals Store::TotalsOf(const std::string& date) {
  {
    std::lock_guard lock(mu_);
    if (auto it = days_.find(date); it != days_.end()) return it->second;
  }
  // Read without the lock, as Record does; a record of that day accepted
  // meanwhile made its own entry from the file, which then wins.
  DayTotals base = firstTotals(date);
  std::unique_lock lock(mu_);
  return days_.emplace(date, std::move(base)).first->second;
}

// The writer: batches that filled up, and the quiet-period rule, off the
// request threads. fsync happens here and in Flush, never in Record.
void Store::writerLoop(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      auto wanted = [&] { return flush_wanted_ || stop.stop_requested(); };
      if (opts_.timer_period.count() > 0) {
        writer_cv_.wait_for(lock, stop, opts_.timer_period, wanted);
      } else {
        writer_cv_.wait(lock, stop, wanted);
      }
      if (stop.stop_requested()) return;
      const bool quiet = !buffer_.empty() && clock() - last_flush_ > kFlushAfter;
      if (!flush_wanted_ && !quiet) continue;
      flush_wanted_ = false;
    }
    std::lock_guard files(file_mu_);
    flushLocked();
  }
}

void Store::wakeWriterLocked() {
  if (flush_wanted_) return;
  flush_wanted_ = true;
  writer_cv_.notify_one();
}

void Store::Record(metering::Record rec) {
  if (rec.ID.empty()) rec.ID = generateRecordID();
  if (rec.Timestamp.IsZero()) rec.Timestamp = clock().Local();
  const std::string date = DateKey(rec.Timestamp);
  // Everything that allocates is made before the lock, which every gateway
  // request takes: the duplicate key, the totals key and the copy the recent
  // list keeps. The record the recent list lets go is freed after it.
  const std::string dup_key = rec.ClientRequestID.empty() ? std::string() : rec.AppID + '\0' + rec.ClientRequestID;
  std::string totals_key = DayTotals::KeyOf(rec);
  metering::Record shown = rec;
  std::optional<metering::Record> evicted;
  LockSpinning(mu_);
  std::unique_lock lock(mu_, std::adopt_lock);
  if (!dup_key.empty() && isDuplicateLocked(dup_key)) {
    lock.unlock();
    applog::Printf("metering: dropped replayed request %q of app %q", rec.ClientRequestID, rec.AppID);
    return;
  }
  auto day = days_.find(date);
  if (day == days_.end()) {
    // An earlier day seen for the first time may already have a file (a late
    // record of a day before the store opened); its totals start from it,
    // read without the lock. No record of that day was accepted before, so
    // the file holds none of this run's records; one accepted meanwhile made
    // the entry. A day after the opening one has no file yet: nothing is read.
    lock.unlock();
    DayTotals base = firstTotals(date);
    lock.lock();
    day = days_.find(date);
    if (day == days_.end()) day = days_.emplace(date, std::move(base)).first;
  }
  day->second.Add(rec, std::move(totals_key));
  if (recent_.size() >= kRecentSize) {
    evicted.emplace(std::move(recent_.front()));
    recent_.pop_front();
  }
  recent_.push_back(std::move(shown));
  buffer_.push_back(std::move(rec));
  // Counted since the last attempt rather than by the buffer's size: while a
  // day file keeps failing, its records would otherwise retry (and log) the
  // flush on every request instead of once per batch.
  if (++since_attempt_ >= kFlushAt || clock() - last_flush_ > kFlushAfter) wakeWriterLocked();
}

void Store::Flush() {
  std::lock_guard files(file_mu_);
  flushLocked();
}

size_t Store::Buffered() const {
  std::lock_guard lock(mu_);
  return buffer_.size() + inflight_;
}

bool Store::isDuplicateLocked(const std::string& key) {
  if (key.empty()) return false;
  const int64_t now = clock().UnixMilli();
  if (auto it = seen_ids_.find(key); it != seen_ids_.end()) {
    if (now - it->second.first < kDuplicateWindowMs) return true;
    seen_order_.erase({it->second.first, it->second.second, key});
    it->second = {now, ++seen_seq_};
    seen_order_.emplace(now, seen_seq_, key);
    return false;
  }
  if (seen_ids_.size() >= kMaxSeenIDs && !seen_order_.empty()) {
    auto oldest = seen_order_.begin();
    seen_ids_.erase(std::get<2>(*oldest));
    seen_order_.erase(oldest);
  }
  seen_ids_.emplace(key, std::make_pair(now, ++seen_seq_));
  seen_order_.emplace(now, seen_seq_, key);
  return false;
}

void Store::flushLocked() {
  std::vector<metering::Record> batch;
  // Made before the lock: a large room is an allocation of its own.
  std::vector<metering::Record> room;
  room.reserve(std::max(kFlushAt, last_batch_ + last_batch_ / 2));
  {
    std::unique_lock lock(mu_);
    flush_wanted_ = false;
    if (buffer_.empty()) return;
    since_attempt_ = 0;
    last_flush_ = clock();
    batch.swap(buffer_);
    buffer_.swap(room);
    inflight_ = batch.size();
  }
  last_batch_ = batch.size();
  std::map<std::string, std::vector<metering::Record>> groups;
  for (auto& r : batch) groups[DateKey(r.Timestamp)].push_back(std::move(r));
  std::vector<metering::Record> failed;
  for (auto& [date, records] : groups) {
    if (appendToDayFile(date, records)) continue;
    for (auto& r : records) failed.push_back(std::move(r));
  }
  std::unique_lock lock(mu_);
  inflight_ = 0;
  if (failed.empty()) return;
  // Kept for the next flush, ahead of what arrived meanwhile.
  for (auto& r : buffer_) failed.push_back(std::move(r));
  buffer_.swap(failed);
}

// The batch goes in place of the closing bracket: one write, one fsync, and
// nothing before it is rewritten, so a crash can cost at most this batch.
Result<void> Store::appendToDayFile(const std::string& date, const std::vector<metering::Record>& records) {
  const std::string path = dayPath(date);
  auto fail = [&](const Error& err) -> Result<void> {
    applog::Printf("metering: appendToDayFile failed for %s: %v", path, err);
    return Fail(err);
  };
  FD fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(ErrnoError("open " + path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(ErrnoError("stat " + path, errno));
  const auto size = static_cast<size_t>(st.st_size);
  size_t at = 0;  // where the batch goes
  bool has_records = false;
  auto known = written_.find(date);
  if (known != written_.end() && stampOf<FileStamp>(st) == known->second && size >= 2) {
    // Exactly what this store wrote last: it ends in its closing bracket.
    char tail[2];
    if (::pread(fd.get(), tail, 2, st.st_size - 2) != 2 || tail[1] != ']')
      return fail(Errorf("read %s: unexpected end", path));
    at = size - 1;
    has_records = tail[0] != '[';
  } else if (size > 0) {
    // Changed behind the store, or not seen yet in this run: read once to
    // find its end, cutting back a torn last write.
    auto data = readAll(fd.get(), size, path);
    if (!data) return fail(data.error());
    DayFileScan scan = ScanDayFile(*data, nullptr);
    if (scan.ok) {
      at = scan.append_at;
      has_records = scan.records > 0;
      if (scan.torn) {
        applog::Printf("metering: day file %s ended early; kept its %d whole records", path, scan.records);
      }
    } else {
      // Damaged content is kept beside the day file before it starts again.
      auto kept = atomicfile::BackupCorrupt(path, clock());
      if (!kept) return fail(Errorf("keep damaged day file: %w", kept.error()));
      applog::Printf("metering: day file %s did not decode (%v); kept as %s", path, scan.error, *kept);
    }
  }
  written_.erase(date);
  std::string piece = EncodeRecords(records);
  if (at == 0) {
    // A new or emptied file: the whole array.
  } else {
    piece.erase(0, 1);  // its '[': the file has one
    if (has_records) piece.insert(piece.begin(), ',');
  }
  // Anything past the insertion point (a torn tail, spaces after the
  // bracket) goes first, so a crash in the write below still leaves a file
  // that ends in whole records.
  if (size > at && ::ftruncate(fd.get(), static_cast<off_t>(at)) != 0)
    return fail(ErrnoError("truncate " + path, errno));
  if (auto w = writeAllAt(fd.get(), piece, static_cast<off_t>(at), path); !w) return fail(w.error());
  if (::fchmod(fd.get(), 0600) != 0) return fail(ErrnoError("chmod " + path, errno));
  if (::fdatasync(fd.get()) != 0) return fail(ErrnoError("sync " + path, errno));
  if (::fstat(fd.get(), &st) == 0) written_[date] = stampOf<FileStamp>(st);
  return {};
}

std::vector<metering::Record> Store::loadDayFile(std::string_view date) const {
  auto data = ReadFile(dayPath(date));
  if (!data) return {};
  auto records = DecodeDayFile(*data);
  if (!records) return {};
  return std::move(*records);
}

Store::DayTotals Store::firstTotals(const std::string& date) const {
  return date > opened_ ? DayTotals{} : loadDayTotals(date);
}

Store::DayTotals Store::loadDayTotals(std::string_view date) const {
  DayTotals t;
  auto data = ReadFile(dayPath(date));
  if (!data) return t;
  if (!ScanDayFile(*data, [&](metering::Record&& r) { t.Add(r); }).ok) return DayTotals{};
  return t;
}

std::vector<metering::Record> Store::RecordsInRange(const Time& from, const Time& to) const {
  std::vector<metering::Record> out;
  if (to < from) return out;
  // A record lies in the day file of its own zone's date, so the walk covers every date an
  // instant of the range has in some zone (offsets -12:00 to +14:00); the range itself is
  // kept exactly below.
  const CivilTime a = from.UTC().Add(-std::chrono::hours(12)).Civil();
  const CivilTime b = to.UTC().Add(std::chrono::hours(14)).Civil();
  Time day = Time::FromCivil(CivilTime{a.year, a.month, a.day, 0, 0, 0, 0}, 0);
  const Time last = Time::FromCivil(CivilTime{b.year, b.month, b.day, 0, 0, 0, 0}, 0);
  if (last < day) return out;
  auto keep = [&](const metering::Record& r) { return r.Timestamp >= from && r.Timestamp <= to; };
  // No flush runs meanwhile, so every record is in its file or in the buffer.
  std::lock_guard files(file_mu_);
  std::set<std::string> dates;
  for (; day <= last; day = day + std::chrono::hours(24)) {
    const std::string key = DateKey(day);
    dates.insert(key);
    auto data = ReadFile(dayPath(key));
    if (!data) continue;
    std::vector<metering::Record> kept;
    if (ScanDayFile(*data, [&](metering::Record&& r) {
          if (keep(r)) kept.push_back(std::move(r));
        }).ok) {
      for (auto& r : kept) out.push_back(std::move(r));
    }
  }
  std::lock_guard lock(mu_);
  for (const auto& r : buffer_) {
    if (keep(r) && dates.contains(DateKey(r.Timestamp))) out.push_back(r);
  }
  return out;
}

int64_t Store::TotalRequests() const {
  const std::string today = DateKey(clock().Local());
  std::lock_guard lock(mu_);
  auto it = days_.find(today);
  return it == days_.end() ? 0 : it->second.calls;
}

}  // namespace deck::metering

// The metering store's write path: the buffer, the recent ring, the day
// lists, replay detection and the day files.
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "applog/applog.h"
#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "metering/metering.h"

namespace deck::metering {

namespace {

Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write " + path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes data to tmp (mode 0600), makes it durable, and renames it over path,
// so a crash leaves the old day file or the new one, never a torn or empty one.
Result<void> replaceFile(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError("open " + tmp, errno));
  Result<void> r = writeAll(fd, data, tmp);
  if (r && ::fchmod(fd, 0600) != 0) r = Fail(ErrnoError("chmod " + tmp, errno));
  if (r && ::fsync(fd) != 0) r = Fail(ErrnoError("sync " + tmp, errno));
  if (::close(fd) != 0 && r) r = Fail(ErrnoError("close " + tmp, errno));
  if (!r) {
    ::unlink(tmp.c_str());
    return r;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("rename " + tmp, err));
  }
  const std::string dir = ParentDir(path);
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

namespace {

// What identifies the day file as the one this store wrote last.
Store::FileStamp stampOf(const struct stat& st) {
  return Store::FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                          static_cast<int64_t>(st.st_size),
                          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace

std::string DateKey(const Time& t) {
  const CivilTime c = t.Civil();
  return Sprintf("%04d-%02d-%02d", c.year, c.month, c.day);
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
  const std::string today = DateKey(clock().Local());
  daily_[today] = loadOwnDayFile(today);
  if (opts_.timer_period.count() > 0) {
    timer_ = std::jthread([this](std::stop_token stop) { timerLoop(std::move(stop)); });
  }
}

Store::~Store() {
  if (timer_.joinable()) {
    timer_.request_stop();
    timer_cv_.notify_all();
    timer_.join();
  }
  Flush();
}

Time Store::clock() const { return opts_.clock ? opts_.clock->Now() : Now(); }

std::string Store::dayPath(std::string_view date) const { return JoinPath(base_dir_, std::string(date) + ".json"); }

void Store::timerLoop(std::stop_token stop) {
  std::unique_lock lock(timer_mu_);
  while (!stop.stop_requested()) {
    timer_cv_.wait_for(lock, stop, opts_.timer_period, [] { return false; });
    if (stop.stop_requested()) break;
    std::unique_lock store_lock(mu_);
    if (!buffer_.empty() && clock() - last_flush_ > kFlushAfter) flushLocked();
  }
}

std::vector<Record>& Store::dayListLocked(const std::string& date) {
  auto it = daily_.find(date);
  if (it != daily_.end()) return it->second;
  // A day seen for the first time may already have a file (a late record of
  // yesterday, a restart); its list must start from it or the day's summaries
  // would forget what the file holds.
  return daily_.emplace(date, loadOwnDayFile(date)).first->second;
}

void Store::Record(metering::Record rec) {
  if (rec.ID.empty()) rec.ID = generateRecordID();
  if (rec.Timestamp.IsZero()) rec.Timestamp = clock().Local();
  std::unique_lock lock(mu_);
  if (!rec.ClientRequestID.empty()) {
    if (isDuplicateLocked(rec.AppID + '\0' + rec.ClientRequestID)) {
      lock.unlock();
      applog::Printf("metering: dropped replayed request %q of app %q", rec.ClientRequestID, rec.AppID);
      return;
    }
  }
  buffer_.push_back(rec);
  if (recent_.size() >= kRecentSize) recent_.pop_front();
  recent_.push_back(rec);
  dayListLocked(DateKey(rec.Timestamp)).push_back(std::move(rec));
  // Counted since the last attempt rather than by the buffer's size: while a
  // day file keeps failing, its records would otherwise retry (and log) the
  // flush on every request instead of once per batch.
  if (++since_attempt_ >= kFlushAt || clock() - last_flush_ > kFlushAfter) flushLocked();
}

void Store::Flush() {
  std::unique_lock lock(mu_);
  flushLocked();
}

size_t Store::Buffered() const {
  std::shared_lock lock(mu_);
  return buffer_.size();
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
  if (buffer_.empty()) return;
  since_attempt_ = 0;
  std::map<std::string, std::vector<metering::Record>> groups;
  for (auto& r : buffer_) groups[DateKey(r.Timestamp)].push_back(std::move(r));
  buffer_.clear();
  for (auto& [date, records] : groups) {
    if (appendToDayFile(date, records)) continue;
    // Kept for the next flush, in their order.
    for (auto& r : records) buffer_.push_back(std::move(r));
  }
  last_flush_ = clock();
}


Result<void> Store::appendToDayFile(const std::string& date, const std::vector<metering::Record>& records) {
  const std::string path = dayPath(date);
  auto fail = [&](const Error& err) -> Result<void> {
    applog::Printf("metering: appendToDayFile failed for %s: %v", path, err);
    return Fail(err);
  };
  std::string encoded = EncodeRecords(records);
  std::string content;
  auto data = ReadFile(path);
  if (!data) {
    // Only a missing file is an empty day; one that cannot be read now is
    // tried again at the next flush rather than replaced.
    if (!data.error().Is(ErrNotExist())) return fail(data.error());
    content = std::move(encoded);
  } else {
    struct stat st {};
    auto it = written_.find(date);
    const bool ours = it != written_.end() && ::stat(path.c_str(), &st) == 0 && stampOf(st) == it->second &&
                      static_cast<int64_t>(data->size()) == it->second.size && data->size() >= 2 &&
                      data->front() == '[' && data->back() == ']';
    if (ours) {
      // The file is exactly what this store wrote last: the new records are
      // spliced in before its closing bracket instead of decoding it all.
      content = std::move(*data);
      content.pop_back();
      if (content.size() > 1) content += ',';
      content.append(encoded, 1, std::string::npos);
    } else if (auto existing = DecodeRecords(*data)) {
      existing->insert(existing->end(), records.begin(), records.end());
      content = EncodeRecords(*existing);
    } else {
      // Damaged content is kept beside the day file before the new file replaces it.
      auto kept = atomicfile::BackupCorrupt(path, clock());
      if (!kept) return fail(Errorf("keep damaged day file: %w", kept.error()));
      applog::Printf("metering: day file %s did not decode (%v); kept as %s", path, existing.error(), *kept);
      content = std::move(encoded);
    }
  }
  written_.erase(date);
  if (auto w = replaceFile(path, content); !w) return fail(w.error());
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0) written_[date] = stampOf(st);
  return {};
}

std::vector<metering::Record> Store::loadOwnDayFile(const std::string& date) {
  const std::string path = dayPath(date);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  auto data = ReadFile(path);
  if (!data) return {};
  auto records = DecodeRecords(*data);
  if (!records) return {};
  // Decoded once here; the next flush of this day can append without decoding it again.
  if (static_cast<int64_t>(data->size()) == st.st_size && data->size() >= 2 && data->front() == '[' &&
      data->back() == ']') {
    written_[date] = stampOf(st);
  }
  return std::move(*records);
}

std::vector<metering::Record> Store::loadDayFile(std::string_view date) const {
  auto data = ReadFile(dayPath(date));
  if (!data) return {};
  auto records = DecodeRecords(*data);
  if (!records) return {};
  return std::move(*records);
}

std::vector<metering::Record> Store::RecordsInRange(const Time& from, const Time& to) const {
  std::vector<metering::Record> out;
  const CivilTime a = from.Civil();
  const CivilTime b = to.Civil();
  Time day = Time::FromCivil(CivilTime{a.year, a.month, a.day, 0, 0, 0, 0}, 0);
  const Time last = Time::FromCivil(CivilTime{b.year, b.month, b.day, 0, 0, 0, 0}, 0);
  std::shared_lock lock(mu_);
  for (; day <= last; day = day + std::chrono::hours(24)) {
    const std::string key = DateKey(day);
    auto keep = [&](const metering::Record& r) {
      if (r.Timestamp >= from && r.Timestamp <= to) out.push_back(r);
    };
    if (auto it = daily_.find(key); it != daily_.end()) {
      for (const auto& r : it->second) keep(r);
    } else {
      for (const auto& r : loadDayFile(key)) keep(r);
    }
  }
  return out;
}

int64_t Store::TotalRequests() const {
  const std::string today = DateKey(clock().Local());
  std::shared_lock lock(mu_);
  auto it = daily_.find(today);
  return it == daily_.end() ? 0 : static_cast<int64_t>(it->second.size());
}

}  // namespace deck::metering

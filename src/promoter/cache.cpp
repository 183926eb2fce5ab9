#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "promoter/promoter.h"

namespace deck::promoter {

namespace {

// The file: null members mean none.
struct cacheData {
  std::optional<PromoterInfo> info;
  std::optional<std::vector<HistoryRecord>> history;
  static constexpr std::string_view kTsName = "PromoterCacheData";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("info", &cacheData::info), bind::Field("history", &cacheData::history)};
  }
};

}  // namespace

HistoryRecord ToRecord(const HistoryEntry& h) { return {FormatRFC3339Nano(h.Timestamp), h.TotalEarned, h.Delta}; }

Cache::Cache(std::string path, std::function<Time()> now) : path_(std::move(path)), now_(std::move(now)) {
  if (!now_) now_ = [] { return Now(); };
}

std::shared_ptr<Cache> NewCache(std::string_view dir, std::function<Time()> now) {
  auto c = std::make_shared<Cache>(JoinPath(dir, kCacheFile), std::move(now));
  (void)c->Load();
  return c;
}

Result<void> Cache::Load() {
  auto data = ReadFile(path_);
  if (!data) {
    if (data.error().Is(ErrNotExist())) return {};
    return Fail(Errorf("read promoter cache: %w", data.error()));
  }
  auto j = json::Unmarshal(*data);
  if (!j) return Fail(Errorf("parse promoter cache: %w", j.error()));
  cacheData doc;
  if (auto err = bind::detail::DecodeInto(*j, doc)) {
    return Fail(Errorf("parse promoter cache: %w", Error(bind::detail::AtPath(err->path, err->message))));
  }
  std::vector<HistoryEntry> history;
  for (const auto& w : doc.history.value_or(std::vector<HistoryRecord>{})) {
    HistoryEntry h{Time(), w.total_earned, w.delta};
    if (auto t = ParseRFC3339(w.timestamp)) h.Timestamp = *t;
    history.push_back(h);
  }
  std::unique_lock lock(mu_);
  info_ = std::move(doc.info);
  history_ = std::move(history);
  return {};
}

Result<void> Cache::Save() {
  std::lock_guard saving(saveMu_);
  Json doc;
  {
    std::shared_lock lock(mu_);
    cacheData out{info_, std::nullopt};
    if (!history_.empty()) {
      out.history.emplace();
      for (const auto& h : history_) out.history->push_back(ToRecord(h));
    }
    doc = bind::detail::Encode(out);
  }
  const std::string data = json::Marshal(doc);
  if (auto m = MkdirAll(ParentDir(path_), 0755); !m) return Fail(Errorf("create promoter cache dir: %w", m.error()));
  const std::string tmp = path_ + ".tmp";
  if (auto w = atomicfile::WriteFile(tmp, data, 0600); !w) return Fail(Errorf("write promoter cache temp: %w", w.error()));
  if (std::rename(tmp.c_str(), path_.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Fail(Errorf("rename promoter cache: %w", ErrnoError("rename " + tmp, e)));
  }
  return {};
}

void Cache::Record(const std::optional<PromoterInfo>& info) {
  if (!info) return;
  std::unique_lock lock(mu_);
  // A changed total (a value that is not a number never equals itself) is one entry.
  if (info_ && info_->TotalEarned != info->TotalEarned) {
    history_.push_back(HistoryEntry{now_().Local(), info->TotalEarned, info->TotalEarned - info_->TotalEarned});
    if (history_.size() > kMaxHistory) history_.erase(history_.begin(), history_.end() - kMaxHistory);
  }
  info_ = *info;
}

std::optional<PromoterInfo> Cache::Info() const {
  std::shared_lock lock(mu_);
  return info_;
}

std::vector<HistoryEntry> Cache::History() const {
  std::shared_lock lock(mu_);
  return history_;
}

}  // namespace deck::promoter

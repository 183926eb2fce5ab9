// DLP scanner: finds secrets and personal data in text with named RE2
// patterns, each with a severity and a policy (allow, warn, redact, block).
// The pattern list lives in dlp-policy.json, seeded with the built-in
// patterns only when the file is missing; the last 200 hits are kept in
// memory and never written anywhere.
#pragma once

#include <memory>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace re2 {
class RE2;
}

namespace deck::dlp {

using Severity = std::string;
using Policy = std::string;

inline constexpr std::string_view kPolicyAllow = "allow";
inline constexpr std::string_view kPolicyWarn = "warn";
inline constexpr std::string_view kPolicyRedact = "redact";
inline constexpr std::string_view kPolicyBlock = "block";

inline constexpr size_t kMaxHits = 200;
inline constexpr std::string_view kPolicyFileName = "dlp-policy.json";

struct Pattern {
  std::string Name;
  std::string Description;
  std::string Regex;
  Severity severity;
  Policy policy;
  std::vector<std::string> Tags;
  // Compiled once when the pattern is added or loaded; shared read-only by scans.
  std::shared_ptr<const re2::RE2> compiled;
};

struct Hit {
  std::string PatternName;
  Severity severity;
  Policy policy;
  size_t Start = 0;
  size_t End = 0;
  // The match masked; the match itself is never kept.
  std::string Snippet;
  bool operator==(const Hit&) const = default;
};

struct Result {
  std::vector<Hit> Hits;
  Policy HighestPolicy;
  bool Blocked = false;
  std::string Redacted;
};

struct HitRecord {
  Time Timestamp;
  std::string Source;
  std::string Path;
  Hit hit;
};

struct HitStats {
  int Total = 0;
  std::map<std::string, int> BySeverity;
  std::map<std::string, int> ByPolicy;
  std::map<std::string, int> ByPattern;
  std::map<std::string, int> BySource;
};

// Front-end records, keys as in dlp-policy.json and the pages.
nlohmann::ordered_json ToJSON(const Pattern& p);
nlohmann::ordered_json ToJSON(const Hit& h);
nlohmann::ordered_json ToJSON(const Result& r);
nlohmann::ordered_json ToJSON(const HitRecord& r);
nlohmann::ordered_json ToJSON(const HitStats& s);

// Rank of a policy: allow 1 ... block 4; unknown words 0.
int PolicyRank(std::string_view policy);

// A fresh, uncompiled copy of the twelve built-in patterns in scan order.
std::vector<Pattern> DefaultPatterns();

// Validates, fills defaults and compiles.
deck::Result<void> preparePattern(Pattern& p);

class Scanner {
 public:
  using NowFn = Time (*)();

  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  deck::Result<void> Add(Pattern p);
  // (removed, error)
  deck::Result<bool> Remove(std::string_view name);
  // (found, error); any word is stored, only the four policies have an effect.
  deck::Result<bool> SetPolicy(std::string_view name, std::string_view policy);
  // Copies without their compiled form, sorted by name.
  std::vector<Pattern> Patterns() const;

  dlp::Result Scan(std::string_view text) const;
  // As Scan, for a caller that keeps the text itself: Redacted is filled only
  // when a redaction changed it, and stays empty otherwise.
  dlp::Result ScanForRedaction(std::string_view text) const;
  void RecordHits(std::string_view source, std::string_view path, const std::vector<Hit>& hits);
  // The newest n records, newest first (all when n <= 0 or n exceeds what is held).
  std::vector<HitRecord> RecentHits(int n) const;
  HitStats Stats() const;

  const std::string& path() const { return path_; }

  // The clock of hit records; tests replace it.
  void SetNowForTest(NowFn fn) { now_ = fn; }

 private:
  friend std::unique_ptr<Scanner> NewScanner();
  friend deck::Result<std::unique_ptr<Scanner>> NewScannerWithStore(const std::string& path);
  explicit Scanner(std::string path) : path_(std::move(path)) {}

  dlp::Result scan(std::string_view text, bool copy_unchanged) const;
  deck::Result<void> persistLocked() const;
  // Rebuilds how each pattern is searched (built-in matcher or RE2, and the
  // set of the RE2 ones); mu_ held exclusively, after every change to the patterns.
  void refreshFilterLocked();
  // true when a file was read.
  deck::Result<bool> loadFromDisk();

  mutable std::shared_mutex mu_;
  std::vector<Pattern> patterns_;
  struct prefilter;
  std::shared_ptr<const prefilter> filter_;  // null only while there are no patterns
  std::vector<HitRecord> hits_;  // newest first
  std::string path_;
  NowFn now_ = &deck::Now;
};

// A scanner with the built-in patterns and no file.
std::unique_ptr<Scanner> NewScanner();
// A scanner backed by the policy file at path; seeds the file when missing.
deck::Result<std::unique_ptr<Scanner>> NewScannerWithStore(const std::string& path);

// Exposed for tests.
std::string anonymize(std::string_view match);
std::string applyRedaction(std::string_view text, const std::vector<Hit>& hits);
// Whether text is exactly one JSON value, as the redaction of JSON bodies judges it.
bool validJSON(std::string_view text);

}  // namespace deck::dlp

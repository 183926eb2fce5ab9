// Plain-language notices about the program's own state files that were found
// damaged at load: one was replaced by its last-good copy ("restored"), or
// nothing usable was left and its store started empty ("unreadable"). The
// notices are rebuilt on every request; nothing here is stored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "atomicfile/atomicfile.h"
#include "base/time.h"

namespace deck::config {

inline constexpr std::string_view kKindRestored = "restored";
inline constexpr std::string_view kKindUnreadable = "unreadable";
// The file name of a warning that names no known state file.
inline constexpr std::string_view kUnknownStateFile = "状态文件";
inline constexpr size_t kMaxNotices = 32;

struct RecoveryNotice {
  std::string ID;
  std::string Kind;
  std::string File;
  std::string Reason;
  std::string Backup;
  std::string Saved;
  std::string At;  // RFC 3339 UTC; empty when the time is zero
  std::string Message;
  std::string NextStep;
};

nlohmann::ordered_json ToJSON(const RecoveryNotice& n);

std::vector<RecoveryNotice> DescribeRecovered(const std::vector<atomicfile::Note>& notes);
RecoveryNotice DescribeUnreadable(std::string_view path, std::string_view reason, const Time& at);
RecoveryNotice DescribeWarning(std::string_view data_dir, std::string_view warning, const Time& at);
// Unreadable before restored, newest first within a kind (stable); at most 32.
std::vector<RecoveryNotice> SortRecoveryNotices(std::vector<RecoveryNotice> notices);

// Base name of the bad copy "<path>.bad-<stamp>" that holds the damaged
// content of the event at `at` (the newest when `at` is zero); empty when none.
std::string latestBad(std::string_view path, const Time& at);

}  // namespace deck::config

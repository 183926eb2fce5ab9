// Links that reach the engine from outside its own window (links pasted or
// handed to the download centre, deck://download links, the clipboard, AI
// tools) are checked here as one batch before anything reaches the engine,
// then handed to the engine's capture intake one by one.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "dlengine/client/client.h"

namespace deck::dlengine {

inline constexpr size_t kMaxSubmitURLs = 20;
inline constexpr size_t kMaxSubmitURLBytes = 8192;
inline constexpr size_t kMaxSubmitFileNameRunes = 255;

// One batch of links; Source names where it came from and is never sent on.
struct SubmitRequest {
  std::vector<std::string> URLs;
  std::string FileName;
  std::string Referer;
  std::string Source;
};

struct SubmitResult {
  int Accepted = 0;
  int Ignored = 0;
  int Failed = 0;
  std::vector<std::string> TransactionIDs;
  std::vector<std::string> TaskIDs;
  std::string FirstError;

  // {"accepted", "ignored", "failed", "transactionIds", "taskIds"[, "firstError"]}
  nlohmann::ordered_json ToJSON() const;
};

// The distinct trimmed links in first-seen order, or the Chinese refusal of
// the first rule the batch breaks.
Result<std::vector<std::string>> ValidateSubmit(const SubmitRequest& req);

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9, with or without an extension: the
// engine may save onto a disk that Windows reads.
bool isWindowsReservedName(std::string_view name);

// Hands one link to the engine: nullopt is an empty answer.
using CaptureSubmitFunc =
    std::function<Result<std::optional<client::CaptureSubmitResult>>(const Context&, const client::DownloadRequest&)>;

// Checks the batch, then submits each distinct link in turn and counts the
// outcomes. When every link failed the result comes with the first failure.
struct SubmitOutcome {
  std::optional<SubmitResult> result;  // none when the batch was refused
  std::optional<deck::Error> err;
};
SubmitOutcome SubmitURLs(const Context& ctx, const CaptureSubmitFunc& submit, const SubmitRequest& req);

}  // namespace deck::dlengine

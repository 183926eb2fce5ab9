// The record of one applied starter pack: one JSON file per application in
// the folder "starterpack" of the data folder, holding what is needed to
// revert it. Other features read these files too, so decoding is lenient.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "configapply/revert.h"
#include "starterpack/text.h"

namespace deck::starterpack {

inline constexpr std::string_view kStatusApplied = "applied";
inline constexpr std::string_view kStatusRestored = "restored";

using BilingualText = Text;

struct Record {
  std::string ID;
  std::string PackID;
  BilingualText PackTitle;  // both languages, so lists follow a later language switch
  std::string Tool;
  std::string AppliedAt;
  std::string Status;
  std::string RestoredAt;
  configapply::RevertSpec Spec;
  std::vector<std::string> Skipped;  // titles of retryable skipped items
  std::string KeptPath;              // copies of the user's edits taken by a forced restore
};

// The folder "starterpack" of data_dir.
std::string RecordsDir(std::string_view data_dir);

// Fails only when the text is not a JSON object; a member of the wrong type
// counts as absent, and a file entry that is not an object is skipped.
Result<Record> DecodeRecord(std::string_view text);
// Two-space indented JSON.
std::string EncodeRecord(const Record& r);

// A record id names one file of the records folder and nothing outside it.
bool validRecordID(std::string_view id);
// "sp-" + YYYYMMDD-HHMMSS (UTC) + "-" + 8 random hex digits.
std::string newRecordID(const Time& t);
// "2006-01-02T15:04:05.000Z".
std::string recordTime(const Time& t);
// "YYYYMMDD-HHMMSS" in UTC.
std::string stampUTC(const Time& t);

}  // namespace deck::starterpack

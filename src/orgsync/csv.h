// A CSV reader after RFC 4180 for the employee import: quoted fields may
// hold commas, line breaks and doubled quotes; records may differ in length;
// each field loses its leading white space; empty lines are skipped. A quote
// inside an unquoted field is an error naming its line and column.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace deck::orgsync {

class CSVReader {
 public:
  explicit CSVReader(std::string_view text) : text_(text) {}

  // The next record; std::nullopt at the end of the input.
  Result<std::optional<std::vector<std::string>>> Read();

 private:
  // The next physical line with its line end ("\r\n" becomes "\n"); empty
  // at the end of the input.
  std::string nextLine();

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 0;  // physical lines read so far
};

}  // namespace deck::orgsync

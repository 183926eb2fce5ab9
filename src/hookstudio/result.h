// The coded outcome that the plan, apply and revert results share: success,
// or a StudioError's code, message, fix and parameters copied in.
#pragma once

#include <map>
#include <string>

#include "hookstudio/studio.h"

namespace deck::hookstudio {

StudioError studioErr(std::string code, std::string message, std::string fix = {},
                      std::map<std::string, std::string> params = {});

struct CodedResult {
  bool Success = false;
  std::string Code;
  std::string Message;
  std::string Fix;
  std::map<std::string, std::string> Params;

  void setError(const StudioError& e);
};
// "success" and the coded fields that are not empty.
Json codedJson(const CodedResult& r);

}  // namespace deck::hookstudio

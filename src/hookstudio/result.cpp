/*
 * Builds coded errors, copies them into results and turns results into JSON. A result with no
 * coded text encodes as just {"success":true} or {"success":false}.
 */
#include "hookstudio/result.h"

namespace deck::hookstudio {

StudioError studioErr(std::string code, std::string message, std::string fix,
                      std::map<std::string, std::string> params) {
  return StudioError{std::move(code), std::move(message), std::move(fix), std::move(params)};
}

void CodedResult::setError(const StudioError& e) {
  // All four coded fields are overwritten, so nothing from an earlier error remains.
  Success = false;
  Code = e.Code;
  Message = e.Message;
  Fix = e.Fix;
  Params = e.Params;
}

Json codedJson(const CodedResult& r) {
  Json j{{"success", r.Success}};
  if (!r.Code.empty()) j["code"] = r.Code;
  if (!r.Message.empty()) j["message"] = r.Message;
  if (!r.Fix.empty()) j["fix"] = r.Fix;
  if (!r.Params.empty()) j["params"] = r.Params;
  return j;
}

}  // namespace deck::hookstudio

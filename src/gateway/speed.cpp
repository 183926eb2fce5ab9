#include "gateway/speed.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace deck::gateway {

bool deltaHasContent(std::string_view payload) {
  // Most events of a stream are checked here: skip the parse when there is no delta at all.
  if (payload.find("\"delta\"") == std::string_view::npos) return false;
  auto j = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
  if (!j.is_object()) return false;
  auto choices = j.find("choices");
  if (choices == j.end() || !choices->is_array() || choices->empty()) return false;
  const auto& first = (*choices)[0];
  if (!first.is_object()) return false;
  auto delta = first.find("delta");
  if (delta == first.end() || !delta->is_object()) return false;
  auto nonEmptyString = [&](const char* key) {
    auto it = delta->find(key);
    return it != delta->end() && it->is_string() && !it->get_ref<const std::string&>().empty();
  };
  if (nonEmptyString("content")) return true;
  if (delta->contains("reasoning_content") ? nonEmptyString("reasoning_content") : nonEmptyString("reasoning")) {
    return true;
  }
  auto calls = delta->find("tool_calls");
  return calls != delta->end() && calls->is_array() && !calls->empty();
}

void applySpeed(metering::Record& rec, const RequestMeta* meta, const Time& now) {
  if (!meta || meta->FirstTokenAt.IsZero() || meta->StartTime.IsZero()) return;
  auto ttft = meta->FirstTokenAt - meta->StartTime;
  if (ttft.count() < 0) return;
  rec.TTFTMs = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(ttft).count());
  rec.Streaming = meta->Streamed;
  double tps = 0;
  constexpr auto kMinSpan = std::chrono::milliseconds(100);
  if (meta->Streamed) {
    auto span = meta->LastTokenAt - meta->FirstTokenAt;
    if (rec.TokensOut < 2 || span < kMinSpan) return;
    tps = static_cast<double>(rec.TokensOut - 1) / std::chrono::duration<double>(span).count();
  } else {
    auto span = now - meta->StartTime;
    if (rec.TokensOut < 1 || span < kMinSpan) return;
    tps = static_cast<double>(rec.TokensOut) / std::chrono::duration<double>(span).count();
  }
  rec.OutputTPS = std::round(tps * 10) / 10;  // halves away from zero
}

}  // namespace deck::gateway

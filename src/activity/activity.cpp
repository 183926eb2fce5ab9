#include "activity/activity.h"

#include <exception>
#include <mutex>

#include <nlohmann/json.hpp>

#include "audit/audit.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace deck::activity {

using Json = nlohmann::ordered_json;

Json EventToJSON(const Event& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["phase"] = e.phase;
  j["titleZh"] = e.title_zh;
  j["titleEn"] = e.title_en;
  if (!e.detail_zh.empty()) j["detailZh"] = e.detail_zh;
  if (!e.detail_en.empty()) j["detailEn"] = e.detail_en;
  if (e.progress != 0) j["progress"] = e.progress;
  if (e.total != 0) j["total"] = e.total;
  if (e.step != 0) j["step"] = e.step;
  if (!e.error.empty()) j["error"] = e.error;
  j["startedAt"] = FormatRFC3339Nano(e.started_at);
  j["updatedAt"] = FormatRFC3339Nano(e.updated_at);
  return j;
}

Op::Op(const Bus* bus, std::string id, std::string title_zh, std::string title_en, Time started_at)
    : bus_(bus), id_(std::move(id)), title_zh_(std::move(title_zh)), title_en_(std::move(title_en)),
      started_at_(started_at) {}

Event Op::Base(std::string_view phase) const {
  Event e;
  e.id = id_;
  e.phase = std::string(phase);
  e.title_zh = title_zh_;
  e.title_en = title_en_;
  e.started_at = started_at_;
  e.updated_at = bus_->Now();
  return e;
}

void Op::Progress(std::string_view detail_zh, std::string_view detail_en, int percent, int total,
                  int step) const {
  Event e = Base(kPhaseProgress);
  e.detail_zh = std::string(detail_zh);
  e.detail_en = std::string(detail_en);
  e.progress = percent;
  e.total = total;
  e.step = step;
  bus_->Emit(e);
}

void Op::Done(std::string_view detail_zh, std::string_view detail_en) const {
  Event e = Base(kPhaseDone);
  e.detail_zh = std::string(detail_zh);
  e.detail_en = std::string(detail_en);
  e.progress = 100;
  bus_->Emit(e);
}

void Op::Error(std::string_view error_text) const {
  Event e = Base(kPhaseError);
  e.error = std::string(error_text);
  bus_->Emit(e);
}

Bus::Bus(const Clock& clock) : clock_(&clock) {}

void Bus::Bind(EmitFunc emit) {
  std::unique_lock lock(mu_);
  emit_ = std::move(emit);
}

Time Bus::Now() const { return clock_->Now().Local(); }

activity::Op Bus::Op(std::string_view id, std::string_view title_zh, std::string_view title_en) {
  Time now = Now();
  std::string op_id(id);
  if (op_id.empty()) {
    uint64_t n = id_gen_.fetch_add(1, std::memory_order_relaxed) + 1;
    CivilTime c = now.Civil();
    op_id = Sprintf("act-%02d%02d%02d-%d", c.hour, c.minute, c.second, n);
  }
  activity::Op op(this, std::move(op_id), std::string(title_zh), std::string(title_en), now);
  Event e;
  e.id = op.id();
  e.phase = std::string(kPhaseStart);
  e.title_zh = op.title_zh();
  e.title_en = op.title_en();
  e.started_at = now;
  e.updated_at = now;
  Emit(e);
  return op;
}

void Bus::Emit(const Event& e) const {
  EmitFunc emit;
  {
    std::shared_lock lock(mu_);
    emit = emit_;
  }
  if (!emit) return;
  // Reporting progress must never break the operation being reported.
  try {
    emit(kEventName, EventToJSON(e));
  } catch (const std::exception&) {
  } catch (...) {
  }
}

Result<void> LogFrontendError(audit::Journal* journal, std::string_view boundary, std::string_view message,
                              std::string_view stack, std::string_view page) {
  if (journal == nullptr) return Fail(deck::Error("audit journal not initialised"));
  std::string target(TrimSpace(boundary));
  if (target.empty()) target = "unknown";
  // Keys in byte order, as such a table is written elsewhere too.
  Json after = Json::object();
  after["boundary"] = target;
  after["message"] = std::string(message);
  after["page"] = std::string(page);
  after["stack"] = std::string(stack);
  journal->RecordSystem(audit::kFrontendPrincipal, "frontend_error", target, nullptr, audit::Value(after));
  return {};
}

}  // namespace deck::activity

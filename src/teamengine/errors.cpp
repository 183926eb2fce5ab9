// The captain's words for every failure of the engine host.
#include "base/fmt.h"
#include "base/strings.h"
#include "platform/http/client.h"
#include "teamengine/internal.h"

namespace deck::teamengine {

namespace {

constexpr std::string_view kRetryHint = "稍后重试;若反复出现,在小队长页面打开引擎日志查看原因,或停止后重新启动引擎";

bool canceledOrLate(const Error& err) {
  return err.Is(ErrContextCanceled()) || err.Is(ErrContextDeadlineExceeded()) ||
         err.Is(platform::http::ErrCanceled) || err.Is(platform::http::ErrTimeout);
}

}  // namespace

std::string UserError::Error() const {
  if (Hint.empty()) return Msg;
  return Msg + "。下一步:" + Hint;
}

deck::Error MakeUserError(std::string msg, std::string hint, std::optional<deck::Error> cause) {
  UserError u{std::move(msg), std::move(hint)};
  if (cause) return deck::Error::Typed(std::move(u), *cause);
  return deck::Error::Typed(std::move(u));
}

std::pair<std::string, std::string> splitUserError(const std::optional<deck::Error>& err) {
  if (!err) return {};
  if (const auto* u = err->As<UserError>()) return {u->Msg, u->Hint};
  return {"队伍引擎出错:" + err->message(), std::string(kRetryHint)};
}

deck::Error wrapCallErr(std::string_view op, const deck::Error& err) {
  if (err.Is(teamapi::ErrEngineNotReady()) || err.As<UserError>()) return err;
  if (canceledOrLate(err)) {
    return MakeUserError(std::string(op) + "超时或被取消", "稍后重试;若引擎一直无响应,在小队长页面重启引擎", err);
  }
  return MakeUserError(std::string(op) + "失败:" + engineMessage(err), std::string(kRetryHint), err);
}

bool isAuthErr(const deck::Error& err) {
  const auto* h = err.As<hub::admin::HubError>();
  if (!h) return false;
  if (h->HTTPStatus == 401) return true;
  const std::string lower = ToLower(h->Message);
  return Contains(lower, "access token") || Contains(lower, "未登录") || Contains(lower, "not logged in");
}

std::string engineMessage(const deck::Error& err) {
  if (const auto* h = err.As<hub::admin::HubError>(); h && !h->Message.empty()) return h->Message;
  return err.message();
}

}  // namespace deck::teamengine

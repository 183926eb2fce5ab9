// The one request routine of the sign-in component: through the process-wide
// default client (with its upstream proxy), under the caller's context, the
// answer read whole or cut at a limit. Failures say at which stage they came
// so each caller can word them its own way.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/http/client.h"

namespace deck::auth {

enum class Stage { Build, Send, Read };

struct Answer {
  int status = 0;
  std::string body;
};

struct Failure {
  Stage stage;
  Error err;
};

inline constexpr size_t kUnlimitedBody = 0;
inline constexpr size_t kOneMiB = size_t{1} << 20;

// The failure worded by its stage: each format takes the cause as its one %w.
Error describe(const Failure& f, std::string_view build, std::string_view send, std::string_view read);

// limit 0 reads the whole body; otherwise the body is cut at `limit` bytes
// without notice.
std::expected<Answer, Failure> roundTrip(const Context& ctx, platform::http::ClientRequest req, size_t limit);

}  // namespace deck::auth

// The fake OpenAI-dialect answer of the gateway benchmarks: a small chat
// completion, or a short event stream with a usage chunk when the body asks
// for a stream. Every answer has an id of its own, as a real upstream's do, so
// the gateway keeps one per answer in its activity meter as it would in use.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/server.h"

namespace deck::bench {

inline constexpr std::string_view kChatAnswerTail =
    R"(","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":)"
    R"({"role":"assistant","content":"hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":11,)"
    R"("completion_tokens":2,"total_tokens":13}})";

inline std::string ChatAnswer() {
  static std::atomic<uint64_t> next{0};
  std::string out = R"({"id":"chatcmpl-)" + std::to_string(next.fetch_add(1, std::memory_order_relaxed));
  out += kChatAnswerTail;
  return out;
}

inline void AnswerChat(platform::http::Request& r, platform::http::ResponseWriter& w) {
  const std::string body = r.ReadBody(size_t{64} << 20).value_or("");
  if (body.find("\"stream\":true") == std::string::npos) {
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(ChatAnswer());
    return;
  }
  w.header().Set("Content-Type", "text/event-stream");
  w.WriteHeader(200);
  for (const char* part : {"Hel", "lo"}) {
    (void)w.Write(std::string("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"") + part +
                  "\"},\"finish_reason\":null}]}\n\n");
    (void)w.Flush();
  }
  (void)w.Write("data: {\"choices\":[],\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":2}}\n\ndata: [DONE]\n\n");
}

}  // namespace deck::bench

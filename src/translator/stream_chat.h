// Turns the Messages event stream of an Anthropic-protocol channel into the
// Chat Completions chunk stream the caller asked for, as a body that is read
// in place of the upstream's: one line converted at a time, nothing held but
// that line and the output not yet read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "translator/pump.h"
#include "translator/wire.h"

namespace deck::translator {

// The upstream ended before the answer was complete (no stop reason seen).
extern const Error ErrUnexpectedEOF;

inline constexpr size_t kChatStreamReadBuffer = 65536;
inline constexpr size_t kChatStreamMaxLine = size_t{4} << 20;

// One Anthropic content block as the Chat stream sees it.
struct streamBlock {
  std::string kind;  // "text", "thinking", "tool" or "skip"
  int64_t tool = 0;  // Chat tool-call index, for kind "tool"
};

// One per answer. Read and Close are called by the single task that
// forwards the answer; there is no lock. As an UpstreamBody it can stand in
// for the upstream's body wherever a Chat event stream is read.
class AnthropicToChatStream final : public UpstreamBody {
 public:
  AnthropicToChatStream(std::unique_ptr<UpstreamBody> src, std::string model, bool includeUsage,
                        const Clock& clock = SystemClock());

  // Up to n (> 0) converted bytes; 0 once the converted stream has ended (after
  // all output). Errors come after the output converted before them:
  // ErrUnexpectedEOF for a cut upstream, "upstream SSE line too long", or the
  // upstream's own read error. An error is returned again on every later call.
  Result<size_t> Read(char* buf, size_t n);

  // UpstreamBody: the converted output in pieces, nullopt at its end.
  Result<std::optional<std::string>> Next() override;
  // Closes the upstream body.
  void Close() override;

 private:
  Result<void> fill();
  Result<std::optional<std::string>> readLine();
  void handleLine(std::string_view line);
  void start();
  void chunk(const std::string& delta, std::string_view finishReason);
  void finish();

  std::unique_ptr<UpstreamBody> src;
  std::string br;  // bytes read from src, not yet split into lines
  size_t brPos = 0;
  bool srcEnded = false;
  std::string out;
  size_t outPos = 0;
  bool includeUsage = false;
  std::string id;
  std::string model;
  int64_t created = 0;
  const Clock* clock_ = nullptr;
  AnthropicWireUsage usage;
  std::map<int64_t, streamBlock> blocks;
  int64_t toolN = 0;
  std::string stop;
  bool started = false;
  bool final = false;
  bool done = false;  // end of the converted stream reached normally
  std::optional<Error> err;
  std::string event;
};

std::unique_ptr<AnthropicToChatStream> NewAnthropicToChatStream(std::unique_ptr<UpstreamBody> src, std::string model,
                                                                bool includeUsage,
                                                                const Clock& clock = SystemClock());

}  // namespace deck::translator

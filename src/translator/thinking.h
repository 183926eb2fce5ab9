// Lets reasoning cross between the Chat and Anthropic dialects: the bridged
// signature that marks thinking this gateway made itself, the splitter that
// takes a leading <think> section out of answer text, the filters that clean
// thinking out of a Messages body bound for an Anthropic upstream, and the
// effort-to-budget table.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace deck::translator {

// Prefix of the signatures this gateway gives the thinking it bridges. A
// kind tag, not a secret: anyone can compute the signature.
inline constexpr std::string_view kBridgeMarker = "kavra-rc1:";

// The marker followed by the first 8 bytes of SHA-256(thinking) in hex.
std::string BridgeSignature(std::string_view thinking);
bool BridgeSignatureMatches(std::string_view signature, std::string_view thinking);

// Thinking budget in tokens for an effort word; 0 when the word is unknown.
int64_t BudgetOfEffort(std::string_view effort);

// Separates a think section at the very start of an answer from the answer,
// piece by piece as a stream delivers it. Text that may still turn out to be
// a tag is held back in `pending` until the next piece, or until the owner
// takes it with TakePending.
class thinkSplitter {
 public:
  enum class State { start, inside, after };
  // (is thinking, text); text is never empty.
  using Emit = std::function<void(bool, std::string_view)>;

  void feed(std::string_view piece, const Emit& out);

  State state() const { return state_; }
  bool sawThink() const { return sawThink_; }
  const std::string& pending() const { return pending_; }
  // Hands out the held-back text and clears it; the state stays.
  std::string TakePending() { return std::exchange(pending_, {}); }

 private:
  State state_ = State::start;
  std::string pending_;
  std::string_view closeTag_;
  bool trimNewline_ = false;
  bool sawThink_ = false;
};

// (think section, rest). Without a leading opening tag: ("", text).
std::pair<std::string, std::string> SplitLeadingThink(std::string_view text);

// Return the body to send and whether it changed; a body that cannot be read
// comes back unchanged with false.
//
// Drops thinking blocks with an empty or bridged signature.
std::pair<std::string, bool> DropForeignThinking(std::string_view body);
// Drops every thinking and redacted_thinking block.
std::pair<std::string, bool> DropAllThinking(std::string_view body);

// Whether an upstream error body refuses thinking blocks or their signatures.
bool AnthropicThinkingSignatureRefused(std::string_view body);

// Whether a Messages list (JSON array) has, after its last genuine user turn,
// an assistant turn that calls a tool without opening with thinking; such a
// list must not be sent with thinking enabled. An unreadable list gives false.
bool loopHasToolUseWithoutThinking(std::string_view messages);

}  // namespace deck::translator

#include "translator/anthropic.h"

#include <atomic>
#include <cstdio>
#include <vector>

#include "base/encoding.h"
#include "base/fmt.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "translator/jsonio.h"
#include "translator/thinking.h"

namespace deck::translator {
namespace {

std::string JSONString(std::string_view s) { return json::QuoteJSONString(s, jsonio::kEscapeHTML); }

// The text of a raw member that holds a JSON string; nullopt otherwise.
std::optional<std::string> RawString(std::string_view raw) {
  const std::string_view t = TrimSpace(raw);
  if (!HasPrefix(t, "\"")) return std::nullopt;
  auto v = json::ParseValue(t);
  if (!v || !v->is_string()) return std::nullopt;
  return v->text();
}

std::string JoinParts(const std::vector<std::string>& parts, std::string_view sep) { return Join(parts, sep); }

std::string extractSystemText(std::string_view raw) {
  if (raw.empty()) return {};
  if (auto s = RawString(raw)) return *s;
  std::vector<ContentBlock> blocks;
  if (!HasPrefix(TrimSpace(raw), "[") || !Unmarshal(raw, blocks)) return {};
  std::vector<std::string> texts;
  for (const auto& b : blocks) {
    if (b.Type == "text" && !b.Text.empty()) texts.push_back(b.Text);
  }
  return JoinParts(texts, "\n\n");
}

Result<std::vector<ContentBlock>> normalizeContentBlocks(std::string_view raw) {
  std::vector<ContentBlock> blocks;
  if (raw.empty()) return blocks;
  const std::string_view t = TrimSpace(raw);
  if (t == "null") {
    blocks.push_back(ContentBlock{.Type = "text"});
    return blocks;
  }
  if (auto s = RawString(t)) {
    blocks.push_back(ContentBlock{.Type = "text", .Text = *s});
    return blocks;
  }
  if (auto r = Unmarshal(raw, blocks); !r) return Fail(r.error());
  return blocks;
}

std::string stubNoteForBlock(const ContentBlock& b) {
  const std::string& t = b.Type;
  if (t.empty() || t == "text" || t == "thinking" || t == "redacted_thinking" || t == "tool_use" ||
      t == "tool_result") {
    return {};
  }
  if (t == "image" || t == "document") {
    const std::string media = (b.Source && !b.Source->MediaType.empty()) ? b.Source->MediaType : "unknown type";
    return Sprintf(t == "image" ? "[image attached: %s — not forwarded to this upstream]"
                                : "[document attached: %s — not forwarded to this upstream]",
                   media);
  }
  return Sprintf("[%s block — not forwarded to this upstream]", t);
}

std::string flattenToolResultContent(std::string_view raw) {
  if (raw.empty()) return {};
  if (auto s = RawString(raw)) return *s;
  std::vector<ContentBlock> blocks;
  if (!Unmarshal(raw, blocks)) return std::string(raw);
  std::vector<std::string> pieces;
  for (const auto& b : blocks) {
    std::string piece = b.Type == "text" ? b.Text : stubNoteForBlock(b);
    if (!piece.empty()) pieces.push_back(std::move(piece));
  }
  return JoinParts(pieces, "\n");
}

OpenAIMessage assistantBlocksToOpenAI(const std::vector<ContentBlock>& blocks, bool in_loop) {
  std::vector<std::string> texts, reasoning;
  OpenAIMessage msg;
  msg.Role = "assistant";
  for (const auto& b : blocks) {
    if (b.Type == "text") {
      if (!b.Text.empty()) texts.push_back(b.Text);
    } else if (b.Type == "tool_use") {
      msg.ToolCalls.push_back(OpenAIToolCall{
          .ID = b.ID, .Type = "function", .Function = {.Name = b.Name, .Arguments = b.Input.empty() ? "{}" : b.Input}});
    } else if (b.Type == "thinking") {
      if (BridgeSignatureMatches(b.Signature, b.Thinking)) {
        // Our own reasoning goes back upstream only inside the current tool
        // loop, where reasoning models expect it.
        if (in_loop && !b.Thinking.empty()) reasoning.push_back(b.Thinking);
      } else if (!b.Thinking.empty()) {
        texts.push_back("[thinking] " + b.Thinking);
      }
    } else if (b.Type == "redacted_thinking") {
      if (!b.Data.empty()) texts.push_back("[redacted_thinking] " + b.Data);
    }
  }
  msg.Content = JSONString(JoinParts(texts, "\n\n"));
  if (!reasoning.empty()) msg.ReasoningContent = JoinParts(reasoning, "\n\n");
  return msg;
}

void userBlocksToOpenAI(const std::vector<ContentBlock>& blocks, std::vector<OpenAIMessage>& out) {
  std::vector<std::string> texts;
  for (const auto& b : blocks) {
    if (b.Type == "text") {
      if (!b.Text.empty()) texts.push_back(b.Text);
    } else if (b.Type == "tool_result") {
      std::string text = flattenToolResultContent(b.Content);
      if (b.IsError && !text.empty()) text = "[ERROR] " + text;
      OpenAIMessage tool;
      tool.Role = "tool";
      tool.ToolCallID = b.ToolUseID;
      tool.Content = JSONString(text);
      out.push_back(std::move(tool));
    } else if (std::string note = stubNoteForBlock(b); !note.empty()) {
      texts.push_back(std::move(note));
    }
  }
  if (!texts.empty()) {
    OpenAIMessage user;
    user.Role = "user";
    user.Content = JSONString(JoinParts(texts, "\n\n"));
    out.push_back(std::move(user));
  }
}

void blocksToOpenAI(const std::string& role, const std::vector<ContentBlock>& blocks, bool in_loop,
                    std::vector<OpenAIMessage>& out) {
  if (blocks.empty()) return;
  if (role == "assistant") {
    out.push_back(assistantBlocksToOpenAI(blocks, in_loop));
  } else if (role == "system") {
    // Some clients send instructions as a system-role message; as a user
    // message the model would answer the instructions instead of the prompt.
    std::vector<std::string> texts;
    for (const auto& b : blocks) {
      if (b.Type == "text" && !b.Text.empty()) texts.push_back(b.Text);
    }
    if (texts.empty()) return;
    OpenAIMessage sys;
    sys.Role = "system";
    sys.Content = JSONString(JoinParts(texts, "\n\n"));
    out.push_back(std::move(sys));
  } else {
    userBlocksToOpenAI(blocks, out);
  }
}

std::string effortFromThinking(std::string_view raw) {
  if (raw.empty()) return {};
  std::string type;
  int64_t budget = 0;
  static constexpr std::array<std::string_view, 2> keys{"type", "budget_tokens"};
  auto r = jsonio::Decode(raw, [&](const json::Value& v, jsonio::Ctx& c) {
    jsonio::Fields(v, c, "thinking", keys, [&](int i, const json::Value& m) {
      if (i == 0) jsonio::ReadString(m, c, "thinking.type", type);
      if (i == 1) jsonio::ReadInt(m, c, "thinking.budget_tokens", budget);
    });
  });
  if (!r) return {};
  if (type == "adaptive") return "medium";
  if (type != "enabled") return {};
  if (budget <= 0) return "medium";
  if (budget <= 4096) return "low";
  if (budget <= 12000) return "medium";
  return "high";
}

std::string readContentString(std::string_view raw) {
  if (raw.empty()) return {};
  return RawString(raw).value_or(std::string());
}

std::string stopReasonOf(std::string_view finish, bool has_tools) {
  if (finish == "stop" || finish == "content_filter") return "end_turn";
  if (finish == "length") return "max_tokens";
  if (finish == "tool_calls" || finish == "function_call") return "tool_use";
  return has_tools ? "tool_use" : "end_turn";
}

std::optional<std::string> RandomHex(size_t bytes) {
  auto r = RandomBytes(bytes);
  if (!r) return std::nullopt;
  return HexEncode(*r);
}

}  // namespace

Result<OpenAIRequest> RequestToOpenAI(const AnthropicRequest* req) {
  if (req == nullptr) return Fail("nil anthropic request");
  if (TrimSpace(req->Model).empty()) return Fail("model is required");
  if (req->Messages.empty()) return Fail("messages array is required");

  OpenAIRequest out;
  out.Model = req->Model;
  out.MaxTokens = req->MaxTokens;
  out.Temperature = req->Temperature;
  out.TopP = req->TopP;
  out.Stop = req->StopSequences;
  out.Stream = req->Stream;
  if (req->Stream) out.StreamOpts = StreamOptions{.IncludeUsage = true};

  if (std::string sys = extractSystemText(req->System); !sys.empty()) {
    OpenAIMessage m;
    m.Role = "system";
    m.Content = JSONString(sys);
    out.Messages.push_back(std::move(m));
  }

  std::vector<std::vector<ContentBlock>> blocks;
  blocks.reserve(req->Messages.size());
  for (const auto& m : req->Messages) {
    auto b = normalizeContentBlocks(m.Content);
    if (!b) return Fail(Errorf("message %s content: %w", m.Role, b.error()));
    blocks.push_back(std::move(*b));
  }

  // Messages after the last genuine user turn form the current tool loop.
  int last_user = -1;
  for (size_t i = 0; i < req->Messages.size(); ++i) {
    if (req->Messages[i].Role != "user") continue;
    for (const auto& b : blocks[i]) {
      if (b.Type != "tool_result") {
        last_user = static_cast<int>(i);
        break;
      }
    }
  }
  for (size_t i = 0; i < req->Messages.size(); ++i) {
    blocksToOpenAI(req->Messages[i].Role, blocks[i], static_cast<int>(i) > last_user, out.Messages);
  }

  out.ReasoningEffort = effortFromThinking(req->Thinking);

  for (const auto& t : req->Tools) {
    out.Tools.push_back(OpenAITool{
        .Type = "function",
        .Function = {.Name = t.Name, .Description = t.Description, .Parameters = t.InputSchema}});
  }

  if (req->ToolChoice) {
    const std::string& type = req->ToolChoice->Type;
    if (type == "auto") {
      out.ToolChoice = "\"auto\"";
    } else if (type == "any") {
      out.ToolChoice = "\"required\"";
    } else if (type == "none") {
      out.ToolChoice = "\"none\"";
    } else if (type == "tool") {
      out.ToolChoice = "{\"function\":{\"name\":" + JSONString(req->ToolChoice->Name) + "},\"type\":\"function\"}";
    }
  }
  return out;
}

AnthropicResponse ResponseToAnthropic(const OpenAIResponse& resp, std::string_view model) {
  AnthropicResponse out;
  out.ID = "msg_" + idFromOpenAI(resp.ID);
  out.Type = "message";
  out.Role = "assistant";
  out.Model = std::string(model);

  const auto& u = resp.Usage;
  out.Usage.InputTokens = std::max<int64_t>(
      0, u.PromptTokens - u.PromptTokensDetails.CachedTokens - u.PromptTokensDetails.CacheWriteTokens);
  out.Usage.OutputTokens = u.CompletionTokens;
  out.Usage.CacheCreationInputTokens = u.PromptTokensDetails.CacheWriteTokens;
  out.Usage.CacheReadInputTokens = u.PromptTokensDetails.CachedTokens;

  if (resp.Choices.empty()) {
    out.Content.push_back(ContentBlock{.Type = "text"});
    out.StopReason = "end_turn";
    return out;
  }
  const OpenAIChoice& choice = resp.Choices[0];
  const OpenAIMessage& msg = choice.Message;
  std::string text = readContentString(msg.Content);
  std::string thinking = !msg.ReasoningContent.empty() ? msg.ReasoningContent : msg.Reasoning;
  if (thinking.empty()) {
    auto [think, rest] = SplitLeadingThink(text);
    if (!think.empty()) {
      thinking = std::move(think);
      text = std::move(rest);
    }
  }
  if (!thinking.empty()) {
    out.Content.push_back(ContentBlock{.Type = "thinking", .Thinking = thinking, .Signature = BridgeSignature(thinking)});
  }
  if (!text.empty()) out.Content.push_back(ContentBlock{.Type = "text", .Text = text});
  for (const auto& call : msg.ToolCalls) {
    out.Content.push_back(ContentBlock{.Type = "tool_use",
                                       .ID = call.ID.empty() ? newToolUseID() : call.ID,
                                       .Name = call.Function.Name,
                                       .Input = argsObject(call.Function.Arguments)});
  }
  if (out.Content.empty()) out.Content.push_back(ContentBlock{.Type = "text"});
  out.StopReason = stopReasonOf(choice.FinishReason, !msg.ToolCalls.empty());
  return out;
}

std::string idFromOpenAI(std::string_view id) {
  id = TrimPrefix(id, "chatcmpl-");
  id = TrimPrefix(id, "chatcmpl_");
  if (id.size() > 15) return std::string(id);
  return RandomHex(12).value_or("0123456789abcdef0123");
}

RawJSON argsObject(std::string_view arguments) {
  const std::string_view t = TrimSpace(arguments);
  if (t.empty()) return "{}";
  if (auto v = json::ParseValue(t); v && v->is_object()) return std::string(t);
  return "{\"arguments\":" + JSONString(t) + "}";
}

std::string newToolUseID() {
  if (auto hex = RandomHex(12)) return "toolu_" + *hex;
  // The random source failed: still give each call of this run its own id.
  static std::atomic<uint64_t> counter{0};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%024llx", static_cast<unsigned long long>(++counter));
  return std::string("toolu_") + buf;
}

}  // namespace deck::translator

#include "translator/wire.h"

#include <algorithm>
#include <array>

#include "base/rawjson.h"
#include "translator/jsonio.h"
#include "translator/wire_read.h"

namespace deck::translator {

using jsonio::Ctx;
using jsonio::ObjectWriter;
using json::Value;

namespace wireread {

void Read(const Value& v, Ctx& c, OpenAIFunctionCall& out) {
  static constexpr std::array<std::string_view, 2> keys{"name", "arguments"};
  jsonio::Fields(v, c, "OpenAIFunctionCall", keys, [&](int i, const Value& m) {
    if (i == 0) jsonio::ReadString(m, c, "OpenAIFunctionCall.name", out.Name);
    if (i == 1) jsonio::ReadString(m, c, "OpenAIFunctionCall.arguments", out.Arguments);
  });
}

void Read(const Value& v, Ctx& c, OpenAIToolCall& out) {
  static constexpr std::array<std::string_view, 3> keys{"id", "type", "function"};
  jsonio::Fields(v, c, "OpenAIToolCall", keys, [&](int i, const Value& m) {
    if (i == 0) jsonio::ReadString(m, c, "OpenAIToolCall.id", out.ID);
    if (i == 1) jsonio::ReadString(m, c, "OpenAIToolCall.type", out.Type);
    if (i == 2) Read(m, c, out.Function);
  });
}

void Read(const Value& v, Ctx& c, OpenAITool& out) {
  static constexpr std::array<std::string_view, 2> keys{"type", "function"};
  static constexpr std::array<std::string_view, 3> fkeys{"name", "description", "parameters"};
  jsonio::Fields(v, c, "OpenAITool", keys, [&](int i, const Value& m) {
    if (i == 0) jsonio::ReadString(m, c, "OpenAITool.type", out.Type);
    if (i == 1) {
      jsonio::Fields(m, c, "OpenAIToolFunction", fkeys, [&](int j, const Value& f) {
        if (j == 0) jsonio::ReadString(f, c, "OpenAIToolFunction.name", out.Function.Name);
        if (j == 1) jsonio::ReadString(f, c, "OpenAIToolFunction.description", out.Function.Description);
        if (j == 2) jsonio::ReadRaw(f, c, out.Function.Parameters);
      });
    }
  });
}

}  // namespace wireread

namespace {

using wireread::Read;

// ---- writing ----

// An empty list is written null unless the readers of this list iterate it
// without a null check, in which case it is written [].
template <class T, class F>
void AppendList(std::string& out, const std::vector<T>& list, bool empty_as_array, F&& each) {
  if (list.empty()) {
    out += empty_as_array ? "[]" : "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    each(out, list[i]);
  }
  out += ']';
}

void AppendStrings(std::string& out, const std::vector<std::string>& list) {
  AppendList(out, list, false, [](std::string& o, const std::string& s) { jsonio::AppendString(o, s); });
}

void Write(std::string& out, const OpenAIFunctionCall& v) {
  ObjectWriter w(out);
  w.Str("name", v.Name);
  w.Str("arguments", v.Arguments);
  w.End();
}

void Write(std::string& out, const OpenAIToolCall& v) {
  ObjectWriter w(out);
  w.Str("id", v.ID);
  w.Str("type", v.Type);
  Write(w.Key("function"), v.Function);
  w.End();
}

void Write(std::string& out, const OpenAIMessage& v) {
  ObjectWriter w(out);
  w.Str("role", v.Role);
  w.RawIfSet("content", v.Content);
  if (!v.ToolCalls.empty()) {
    AppendList(w.Key("tool_calls"), v.ToolCalls, false, [](std::string& o, const auto& c) { Write(o, c); });
  }
  w.StrIfSet("tool_call_id", v.ToolCallID);
  w.StrIfSet("name", v.Name);
  w.StrIfSet("reasoning_content", v.ReasoningContent);
  w.StrIfSet("reasoning", v.Reasoning);
  w.End();
}

void Write(std::string& out, const OpenAITool& v) {
  ObjectWriter w(out);
  w.Str("type", v.Type);
  {
    ObjectWriter f(w.Key("function"));
    f.Str("name", v.Function.Name);
    f.StrIfSet("description", v.Function.Description);
    f.Raw("parameters", v.Function.Parameters);
    f.End();
  }
  w.End();
}

void Write(std::string& out, const OpenAIRequest& v) {
  ObjectWriter w(out);
  w.Str("model", v.Model);
  AppendList(w.Key("messages"), v.Messages, false, [](std::string& o, const auto& m) { Write(o, m); });
  if (!v.Tools.empty()) {
    AppendList(w.Key("tools"), v.Tools, false, [](std::string& o, const auto& t) { Write(o, t); });
  }
  w.RawIfSet("tool_choice", v.ToolChoice);
  if (v.Temperature) w.Double("temperature", *v.Temperature);
  if (v.TopP) w.Double("top_p", *v.TopP);
  w.IntIfSet("max_tokens", v.MaxTokens);
  if (!v.Stop.empty()) AppendStrings(w.Key("stop"), v.Stop);
  w.BoolIfSet("stream", v.Stream);
  if (v.StreamOpts) {
    ObjectWriter s(w.Key("stream_options"));
    s.Bool("include_usage", v.StreamOpts->IncludeUsage);
    s.End();
  }
  w.StrIfSet("reasoning_effort", v.ReasoningEffort);
  if (v.PresencePenalty) w.Double("presence_penalty", *v.PresencePenalty);
  if (v.FrequencyPenalty) w.Double("frequency_penalty", *v.FrequencyPenalty);
  if (v.Seed) w.Int("seed", *v.Seed);
  w.RawIfSet("response_format", v.ResponseFormat);
  if (v.ParallelToolCalls) w.Bool("parallel_tool_calls", *v.ParallelToolCalls);
  w.End();
}

void Write(std::string& out, const OpenAIUsage& v) {
  ObjectWriter w(out);
  w.Int("prompt_tokens", v.PromptTokens);
  w.Int("completion_tokens", v.CompletionTokens);
  w.Int("total_tokens", v.TotalTokens);
  {
    ObjectWriter d(w.Key("prompt_tokens_details"));
    d.IntIfSet("cached_tokens", v.PromptTokensDetails.CachedTokens);
    d.IntIfSet("cache_write_tokens", v.PromptTokensDetails.CacheWriteTokens);
    d.End();
  }
  {
    ObjectWriter d(w.Key("completion_tokens_details"));
    d.IntIfSet("reasoning_tokens", v.CompletionTokensDetails.ReasoningTokens);
    d.End();
  }
  w.End();
}

void Write(std::string& out, const OpenAIResponse& v) {
  ObjectWriter w(out);
  w.Str("id", v.ID);
  w.Str("object", v.Object);
  w.Int("created", v.Created);
  w.Str("model", v.Model);
  AppendList(w.Key("choices"), v.Choices, true, [](std::string& o, const OpenAIChoice& c) {
    ObjectWriter cw(o);
    cw.Int("index", c.Index);
    Write(cw.Key("message"), c.Message);
    cw.Str("finish_reason", c.FinishReason);
    cw.End();
  });
  Write(w.Key("usage"), v.Usage);
  w.End();
}

void Write(std::string& out, const OpenAIDeltaToolCall& v) {
  ObjectWriter w(out);
  w.Int("index", v.Index);
  w.StrIfSet("id", v.ID);
  w.StrIfSet("type", v.Type);
  if (v.Function) {
    ObjectWriter f(w.Key("function"));
    f.StrIfSet("name", v.Function->Name);
    f.StrIfSet("arguments", v.Function->Arguments);
    f.End();
  }
  w.End();
}

void Write(std::string& out, const OpenAIStreamChunk& v) {
  ObjectWriter w(out);
  w.Str("id", v.ID);
  w.Str("object", v.Object);
  w.Int("created", v.Created);
  w.Str("model", v.Model);
  AppendList(w.Key("choices"), v.Choices, true, [](std::string& o, const OpenAIStreamChoice& c) {
    ObjectWriter cw(o);
    cw.Int("index", c.Index);
    {
      ObjectWriter d(cw.Key("delta"));
      d.StrIfSet("role", c.Delta.Role);
      d.StrIfSet("content", c.Delta.Content);
      if (!c.Delta.ToolCalls.empty()) {
        AppendList(d.Key("tool_calls"), c.Delta.ToolCalls, false,
                   [](std::string& oo, const auto& t) { Write(oo, t); });
      }
      d.StrIfSet("reasoning_content", c.Delta.ReasoningContent);
      d.StrIfSet("reasoning", c.Delta.Reasoning);
      d.End();
    }
    if (c.FinishReason) cw.Str("finish_reason", *c.FinishReason);
    cw.End();
  });
  if (v.Usage) Write(w.Key("usage"), *v.Usage);
  w.End();
}

void Write(std::string& out, const ContentBlock& v) {
  ObjectWriter w(out);
  w.Str("type", v.Type);
  // Clients append text deltas to the start block's text, so a text block
  // always carries the member, even empty.
  if (!v.Text.empty() || v.Type == "text") w.Str("text", v.Text);
  w.StrIfSet("id", v.ID);
  w.StrIfSet("name", v.Name);
  w.RawIfSet("input", v.Input);
  w.StrIfSet("tool_use_id", v.ToolUseID);
  w.BoolIfSet("is_error", v.IsError);
  w.RawIfSet("content", v.Content);
  if (v.Source) {
    ObjectWriter s(w.Key("source"));
    s.Str("type", v.Source->Type);
    s.StrIfSet("media_type", v.Source->MediaType);
    s.End();
  }
  w.StrIfSet("thinking", v.Thinking);
  w.StrIfSet("data", v.Data);
  w.StrIfSet("signature", v.Signature);
  w.End();
}

void Write(std::string& out, const AnthropicRequest& v) {
  ObjectWriter w(out);
  w.Str("model", v.Model);
  w.Int("max_tokens", v.MaxTokens);
  w.RawIfSet("system", v.System);
  AppendList(w.Key("messages"), v.Messages, false, [](std::string& o, const AnthropicMessage& m) {
    ObjectWriter mw(o);
    mw.Str("role", m.Role);
    mw.Raw("content", m.Content);
    mw.End();
  });
  if (!v.Tools.empty()) {
    AppendList(w.Key("tools"), v.Tools, false, [](std::string& o, const AnthropicTool& t) {
      ObjectWriter tw(o);
      tw.Str("name", t.Name);
      tw.StrIfSet("description", t.Description);
      tw.Raw("input_schema", t.InputSchema);
      tw.End();
    });
  }
  if (v.ToolChoice) {
    ObjectWriter c(w.Key("tool_choice"));
    c.Str("type", v.ToolChoice->Type);
    c.StrIfSet("name", v.ToolChoice->Name);
    c.End();
  }
  if (v.Temperature) w.Double("temperature", *v.Temperature);
  if (v.TopP) w.Double("top_p", *v.TopP);
  if (v.TopK) w.Int("top_k", *v.TopK);
  if (!v.StopSequences.empty()) AppendStrings(w.Key("stop_sequences"), v.StopSequences);
  w.BoolIfSet("stream", v.Stream);
  w.RawIfSet("metadata", v.Metadata);
  w.RawIfSet("thinking", v.Thinking);
  w.End();
}

void Write(std::string& out, const AnthropicResponse& v) {
  ObjectWriter w(out);
  w.Str("id", v.ID);
  w.Str("type", v.Type);
  w.Str("role", v.Role);
  w.Str("model", v.Model);
  AppendList(w.Key("content"), v.Content, true, [](std::string& o, const ContentBlock& b) { Write(o, b); });
  w.Str("stop_reason", v.StopReason);
  if (v.StopSequence) {
    w.Str("stop_sequence", *v.StopSequence);
  } else {
    w.Null("stop_sequence");
  }
  {
    ObjectWriter u(w.Key("usage"));
    u.Int("input_tokens", v.Usage.InputTokens);
    u.Int("output_tokens", v.Usage.OutputTokens);
    u.IntIfSet("cache_creation_input_tokens", v.Usage.CacheCreationInputTokens);
    u.IntIfSet("cache_read_input_tokens", v.Usage.CacheReadInputTokens);
    u.End();
  }
  w.End();
}

void Write(std::string& out, const AnthropicWireUsage& v) {
  ObjectWriter w(out);
  w.Int("input_tokens", v.InputTokens);
  w.Int("output_tokens", v.OutputTokens);
  w.Int("cache_read_input_tokens", v.CacheReadInputTokens);
  w.Int("cache_creation_input_tokens", v.CacheCreationInputTokens);
  if (v.CacheCreation) {
    ObjectWriter c(w.Key("cache_creation"));
    c.Int("ephemeral_5m_input_tokens", v.CacheCreation->Ephemeral5m);
    c.Int("ephemeral_1h_input_tokens", v.CacheCreation->Ephemeral1h);
    c.End();
  }
  w.End();
}

void Write(std::string& out, const AnthropicError& v) {
  ObjectWriter w(out);
  w.Str("type", v.Type);
  {
    ObjectWriter b(w.Key("error"));
    b.Str("type", v.Error.Type);
    b.Str("message", v.Error.Message);
    b.End();
  }
  w.End();
}

template <class T>
std::string MarshalOf(const T& v) {
  std::string out;
  Write(out, v);
  return out;
}

// ---- reading ----



void Read(const Value& v, Ctx& c, OpenAIMessage& out) {
  static constexpr std::array<std::string_view, 7> keys{
      "role", "content", "tool_calls", "tool_call_id", "name", "reasoning_content", "reasoning"};
  jsonio::Fields(v, c, "OpenAIMessage", keys, [&](int i, const Value& m) {
    switch (i) {
      case 0: jsonio::ReadString(m, c, "OpenAIMessage.role", out.Role); break;
      case 1: jsonio::ReadRaw(m, c, out.Content); break;
      case 2:
        jsonio::ReadList(m, c, "OpenAIMessage.tool_calls", out.ToolCalls,
                         [&](const Value& e, OpenAIToolCall& t) { Read(e, c, t); });
        break;
      case 3: jsonio::ReadString(m, c, "OpenAIMessage.tool_call_id", out.ToolCallID); break;
      case 4: jsonio::ReadString(m, c, "OpenAIMessage.name", out.Name); break;
      case 5: jsonio::ReadString(m, c, "OpenAIMessage.reasoning_content", out.ReasoningContent); break;
      case 6: jsonio::ReadString(m, c, "OpenAIMessage.reasoning", out.Reasoning); break;
    }
  });
}


void Read(const Value& v, Ctx& c, OpenAIRequest& out) {
  static constexpr std::array<std::string_view, 16> keys{
      "model",           "messages",         "tools",           "tool_choice",      "temperature", "top_p",
      "max_tokens",      "stop",             "stream",          "stream_options",   "reasoning_effort",
      "presence_penalty", "frequency_penalty", "seed",          "response_format",  "parallel_tool_calls"};
  jsonio::Fields(v, c, "OpenAIRequest", keys, [&](int i, const Value& m) {
    switch (i) {
      case 0: jsonio::ReadString(m, c, "OpenAIRequest.model", out.Model); break;
      case 1:
        jsonio::ReadList(m, c, "OpenAIRequest.messages", out.Messages,
                         [&](const Value& e, OpenAIMessage& x) { Read(e, c, x); });
        break;
      case 2:
        jsonio::ReadList(m, c, "OpenAIRequest.tools", out.Tools,
                         [&](const Value& e, OpenAITool& x) { Read(e, c, x); });
        break;
      case 3: jsonio::ReadRaw(m, c, out.ToolChoice); break;
      case 4: jsonio::ReadOptDouble(m, c, "OpenAIRequest.temperature", out.Temperature); break;
      case 5: jsonio::ReadOptDouble(m, c, "OpenAIRequest.top_p", out.TopP); break;
      case 6: jsonio::ReadInt(m, c, "OpenAIRequest.max_tokens", out.MaxTokens); break;
      case 7: jsonio::ReadStringList(m, c, "OpenAIRequest.stop", out.Stop); break;
      case 8: jsonio::ReadBool(m, c, "OpenAIRequest.stream", out.Stream); break;
      case 9:
        if (m.is_null()) {
          out.StreamOpts.reset();
        } else {
          if (!out.StreamOpts) out.StreamOpts.emplace();
          static constexpr std::array<std::string_view, 1> skeys{"include_usage"};
          jsonio::Fields(m, c, "StreamOptions", skeys, [&](int, const Value& s) {
            jsonio::ReadBool(s, c, "StreamOptions.include_usage", out.StreamOpts->IncludeUsage);
          });
        }
        break;
      case 10: jsonio::ReadString(m, c, "OpenAIRequest.reasoning_effort", out.ReasoningEffort); break;
      case 11: jsonio::ReadOptDouble(m, c, "OpenAIRequest.presence_penalty", out.PresencePenalty); break;
      case 12: jsonio::ReadOptDouble(m, c, "OpenAIRequest.frequency_penalty", out.FrequencyPenalty); break;
      case 13: jsonio::ReadOptInt(m, c, "OpenAIRequest.seed", out.Seed); break;
      case 14: jsonio::ReadRaw(m, c, out.ResponseFormat); break;
      case 15: jsonio::ReadOptBool(m, c, "OpenAIRequest.parallel_tool_calls", out.ParallelToolCalls); break;
    }
  });
}

// The cache members of other upstream shapes, read loosely.
struct cacheCounts {
  int64_t hit = 0, cached = 0, cacheRead = 0, cacheCreation = 0, detailsCreation = 0;
};

// Where the other shapes' cache counts go when the standard members are silent.
void foldCacheCounts(OpenAIUsage& u, const cacheCounts& x) {
  const int64_t hit = x.hit, cached = x.cached, cache_read = x.cacheRead, cache_creation = x.cacheCreation,
                details_creation = x.detailsCreation;
  auto& det = u.PromptTokensDetails;
  if (det.CacheWriteTokens == 0) det.CacheWriteTokens = details_creation;
  if (det.CachedTokens == 0) {
    if (hit > 0) {
      det.CachedTokens = hit;
    } else if (cached > 0) {
      det.CachedTokens = cached;
    }
  }
  if (det.CachedTokens == 0 && det.CacheWriteTokens == 0 && (cache_read > 0 || cache_creation > 0)) {
    // The Anthropic shape: its input count leaves the cached tokens out.
    det.CachedTokens = cache_read;
    det.CacheWriteTokens = cache_creation;
    const int64_t sum = cache_read + cache_creation;
    if (u.PromptTokens < sum) {
      u.PromptTokens += sum;
      if (u.TotalTokens > 0) u.TotalTokens += sum;
    }
  }
}

// The tolerant usage reader: the standard members strictly, then the cache
// members of other upstream shapes, whose read errors are ignored.
void ReadUsage(const Value& v, Ctx& c, OpenAIUsage& u) {
  if (v.is_null()) return;
  static constexpr std::array<std::string_view, 5> keys{"prompt_tokens", "completion_tokens", "total_tokens",
                                                        "prompt_tokens_details", "completion_tokens_details"};
  static constexpr std::array<std::string_view, 2> pkeys{"cached_tokens", "cache_write_tokens"};
  static constexpr std::array<std::string_view, 1> ckeys{"reasoning_tokens"};
  jsonio::Fields(v, c, "OpenAIUsage", keys, [&](int i, const Value& m) {
    switch (i) {
      case 0: jsonio::ReadInt(m, c, "OpenAIUsage.prompt_tokens", u.PromptTokens); break;
      case 1: jsonio::ReadInt(m, c, "OpenAIUsage.completion_tokens", u.CompletionTokens); break;
      case 2: jsonio::ReadInt(m, c, "OpenAIUsage.total_tokens", u.TotalTokens); break;
      case 3:
        jsonio::Fields(m, c, "OpenAIPromptTokensDetails", pkeys, [&](int j, const Value& d) {
          if (j == 0) jsonio::ReadInt(d, c, "OpenAIPromptTokensDetails.cached_tokens", u.PromptTokensDetails.CachedTokens);
          if (j == 1)
            jsonio::ReadInt(d, c, "OpenAIPromptTokensDetails.cache_write_tokens",
                            u.PromptTokensDetails.CacheWriteTokens);
        });
        break;
      case 4:
        jsonio::Fields(m, c, "OpenAICompletionTokensDetails", ckeys, [&](int, const Value& d) {
          jsonio::ReadInt(d, c, "OpenAICompletionTokensDetails.reasoning_tokens",
                          u.CompletionTokensDetails.ReasoningTokens);
        });
        break;
    }
  });

  Ctx loose{c.src, std::nullopt};
  int64_t hit = 0, cached = 0, cache_read = 0, cache_creation = 0, details_creation = 0;
  static constexpr std::array<std::string_view, 5> xkeys{"prompt_cache_hit_tokens", "cached_tokens",
                                                         "cache_read_input_tokens", "cache_creation_input_tokens",
                                                         "prompt_tokens_details"};
  static constexpr std::array<std::string_view, 1> xdkeys{"cache_creation_input_tokens"};
  jsonio::Fields(v, loose, "", xkeys, [&](int i, const Value& m) {
    switch (i) {
      case 0: jsonio::ReadInt(m, loose, "", hit); break;
      case 1: jsonio::ReadInt(m, loose, "", cached); break;
      case 2: jsonio::ReadInt(m, loose, "", cache_read); break;
      case 3: jsonio::ReadInt(m, loose, "", cache_creation); break;
      case 4:
        jsonio::Fields(m, loose, "", xdkeys, [&](int, const Value& d) { jsonio::ReadInt(d, loose, "", details_creation); });
        break;
    }
  });

  foldCacheCounts(u, {hit, cached, cache_read, cache_creation, details_creation});
}

void Read(const Value& v, Ctx& c, OpenAIResponse& out) {
  static constexpr std::array<std::string_view, 6> keys{"id", "object", "created", "model", "choices", "usage"};
  static constexpr std::array<std::string_view, 3> ckeys{"index", "message", "finish_reason"};
  jsonio::Fields(v, c, "OpenAIResponse", keys, [&](int i, const Value& m) {
    switch (i) {
      case 0: jsonio::ReadString(m, c, "OpenAIResponse.id", out.ID); break;
      case 1: jsonio::ReadString(m, c, "OpenAIResponse.object", out.Object); break;
      case 2: jsonio::ReadInt(m, c, "OpenAIResponse.created", out.Created); break;
      case 3: jsonio::ReadString(m, c, "OpenAIResponse.model", out.Model); break;
      case 4:
        jsonio::ReadList(m, c, "OpenAIResponse.choices", out.Choices, [&](const Value& e, OpenAIChoice& ch) {
          jsonio::Fields(e, c, "OpenAIChoice", ckeys, [&](int j, const Value& f) {
            if (j == 0) jsonio::ReadInt(f, c, "OpenAIChoice.index", ch.Index);
            if (j == 1) Read(f, c, ch.Message);
            if (j == 2) jsonio::ReadString(f, c, "OpenAIChoice.finish_reason", ch.FinishReason);
          });
        });
        break;
      case 5: ReadUsage(m, c, out.Usage); break;
    }
  });
}

void Read(const Value& v, Ctx& c, OpenAIDeltaToolCall& out) {
  static constexpr std::array<std::string_view, 4> keys{"index", "id", "type", "function"};
  static constexpr std::array<std::string_view, 2> fkeys{"name", "arguments"};
  jsonio::Fields(v, c, "OpenAIDeltaToolCall", keys, [&](int i, const Value& m) {
    switch (i) {
      case 0: jsonio::ReadInt(m, c, "OpenAIDeltaToolCall.index", out.Index); break;
      case 1: jsonio::ReadString(m, c, "OpenAIDeltaToolCall.id", out.ID); break;
      case 2: jsonio::ReadString(m, c, "OpenAIDeltaToolCall.type", out.Type); break;
      case 3:
        if (m.is_null()) {
          out.Function.reset();
          break;
        }
        if (!out.Function) out.Function.emplace();
        jsonio::Fields(m, c, "OpenAIDeltaFunction", fkeys, [&](int j, const Value& f) {
          if (j == 0) jsonio::ReadString(f, c, "OpenAIDeltaFunction.name", out.Function->Name);
          if (j == 1) jsonio::ReadString(f, c, "OpenAIDeltaFunction.arguments", out.Function->Arguments);
        });
        break;
    }
  });
}

void Read(const Value& v, Ctx& c, OpenAIStreamChunk& out) {
  static constexpr std::array<std::string_view, 6> keys{"id", "object", "created", "model", "choices", "usage"};
  static constexpr std::array<std::string_view, 3> ckeys{"index", "delta", "finish_reason"};
  static constexpr std::array<std::string_view, 5> dkeys{"role", "content", "tool_calls", "reasoning_content",
                                                         "reasoning"};
  jsonio::Fields(v, c, "OpenAIStreamChunk", keys, [&](int i, const Value& m) {
    switch (i) {
      case 0: jsonio::ReadString(m, c, "OpenAIStreamChunk.id", out.ID); break;
      case 1: jsonio::ReadString(m, c, "OpenAIStreamChunk.object", out.Object); break;
      case 2: jsonio::ReadInt(m, c, "OpenAIStreamChunk.created", out.Created); break;
      case 3: jsonio::ReadString(m, c, "OpenAIStreamChunk.model", out.Model); break;
      case 4:
        jsonio::ReadList(m, c, "OpenAIStreamChunk.choices", out.Choices, [&](const Value& e, OpenAIStreamChoice& ch) {
          jsonio::Fields(e, c, "OpenAIStreamChoice", ckeys, [&](int j, const Value& f) {
            if (j == 0) jsonio::ReadInt(f, c, "OpenAIStreamChoice.index", ch.Index);
            if (j == 2) jsonio::ReadOptString(f, c, "OpenAIStreamChoice.finish_reason", ch.FinishReason);
            if (j != 1) return;
            jsonio::Fields(f, c, "OpenAIDelta", dkeys, [&](int k, const Value& d) {
              switch (k) {
                case 0: jsonio::ReadString(d, c, "OpenAIDelta.role", ch.Delta.Role); break;
                case 1: jsonio::ReadString(d, c, "OpenAIDelta.content", ch.Delta.Content); break;
                case 2:
                  jsonio::ReadList(d, c, "OpenAIDelta.tool_calls", ch.Delta.ToolCalls,
                                   [&](const Value& t, OpenAIDeltaToolCall& tc) { Read(t, c, tc); });
                  break;
                case 3: jsonio::ReadString(d, c, "OpenAIDelta.reasoning_content", ch.Delta.ReasoningContent); break;
                case 4: jsonio::ReadString(d, c, "OpenAIDelta.reasoning", ch.Delta.Reasoning); break;
              }
            });
          });
        });
        break;
      case 5:
        if (m.is_null()) {
          out.Usage.reset();
        } else {
          if (!out.Usage) out.Usage.emplace();
          ReadUsage(m, c, *out.Usage);
        }
        break;
    }
  });
}

void Read(const Value& v, Ctx& c, ContentBlock& out) {
  static constexpr std::array<std::string_view, 12> keys{"type",        "text",     "id",      "name",
                                                         "input",       "tool_use_id", "is_error", "content",
                                                         "source",      "thinking", "data",    "signature"};
  static constexpr std::array<std::string_view, 2> skeys{"type", "media_type"};
  jsonio::Fields(v, c, "ContentBlock", keys, [&](int i, const Value& m) {
    switch (i) {
      case 0: jsonio::ReadString(m, c, "ContentBlock.type", out.Type); break;
      case 1: jsonio::ReadString(m, c, "ContentBlock.text", out.Text); break;
      case 2: jsonio::ReadString(m, c, "ContentBlock.id", out.ID); break;
      case 3: jsonio::ReadString(m, c, "ContentBlock.name", out.Name); break;
      case 4: jsonio::ReadRaw(m, c, out.Input); break;
      case 5: jsonio::ReadString(m, c, "ContentBlock.tool_use_id", out.ToolUseID); break;
      case 6: jsonio::ReadBool(m, c, "ContentBlock.is_error", out.IsError); break;
      case 7: jsonio::ReadRaw(m, c, out.Content); break;
      case 8:
        if (m.is_null()) {
          out.Source.reset();
          break;
        }
        if (!out.Source) out.Source.emplace();
        jsonio::Fields(m, c, "ContentBlockSource", skeys, [&](int j, const Value& s) {
          if (j == 0) jsonio::ReadString(s, c, "ContentBlockSource.type", out.Source->Type);
          if (j == 1) jsonio::ReadString(s, c, "ContentBlockSource.media_type", out.Source->MediaType);
        });
        break;
      case 9: jsonio::ReadString(m, c, "ContentBlock.thinking", out.Thinking); break;
      case 10: jsonio::ReadString(m, c, "ContentBlock.data", out.Data); break;
      case 11: jsonio::ReadString(m, c, "ContentBlock.signature", out.Signature); break;
    }
  });
}

void Read(const Value& v, Ctx& c, AnthropicRequest& out) {
  static constexpr std::array<std::string_view, 13> keys{
      "model", "max_tokens", "system", "messages",       "tools",  "tool_choice", "temperature",
      "top_p", "top_k",      "stop_sequences", "stream", "metadata", "thinking"};
  static constexpr std::array<std::string_view, 2> mkeys{"role", "content"};
  static constexpr std::array<std::string_view, 3> tkeys{"name", "description", "input_schema"};
  static constexpr std::array<std::string_view, 2> ckeys{"type", "name"};
  jsonio::Fields(v, c, "AnthropicRequest", keys, [&](int i, const Value& m) {
    switch (i) {
      case 0: jsonio::ReadString(m, c, "AnthropicRequest.model", out.Model); break;
      case 1: jsonio::ReadInt(m, c, "AnthropicRequest.max_tokens", out.MaxTokens); break;
      case 2: jsonio::ReadRaw(m, c, out.System); break;
      case 3:
        jsonio::ReadList(m, c, "AnthropicRequest.messages", out.Messages, [&](const Value& e, AnthropicMessage& am) {
          jsonio::Fields(e, c, "AnthropicMessage", mkeys, [&](int j, const Value& f) {
            if (j == 0) jsonio::ReadString(f, c, "AnthropicMessage.role", am.Role);
            if (j == 1) jsonio::ReadRaw(f, c, am.Content);
          });
        });
        break;
      case 4:
        jsonio::ReadList(m, c, "AnthropicRequest.tools", out.Tools, [&](const Value& e, AnthropicTool& t) {
          jsonio::Fields(e, c, "AnthropicTool", tkeys, [&](int j, const Value& f) {
            if (j == 0) jsonio::ReadString(f, c, "AnthropicTool.name", t.Name);
            if (j == 1) jsonio::ReadString(f, c, "AnthropicTool.description", t.Description);
            if (j == 2) jsonio::ReadRaw(f, c, t.InputSchema);
          });
        });
        break;
      case 5:
        if (m.is_null()) {
          out.ToolChoice.reset();
          break;
        }
        if (!out.ToolChoice) out.ToolChoice.emplace();
        jsonio::Fields(m, c, "AnthropicToolChoice", ckeys, [&](int j, const Value& f) {
          if (j == 0) jsonio::ReadString(f, c, "AnthropicToolChoice.type", out.ToolChoice->Type);
          if (j == 1) jsonio::ReadString(f, c, "AnthropicToolChoice.name", out.ToolChoice->Name);
        });
        break;
      case 6: jsonio::ReadOptDouble(m, c, "AnthropicRequest.temperature", out.Temperature); break;
      case 7: jsonio::ReadOptDouble(m, c, "AnthropicRequest.top_p", out.TopP); break;
      case 8: jsonio::ReadOptInt(m, c, "AnthropicRequest.top_k", out.TopK); break;
      case 9: jsonio::ReadStringList(m, c, "AnthropicRequest.stop_sequences", out.StopSequences); break;
      case 10: jsonio::ReadBool(m, c, "AnthropicRequest.stream", out.Stream); break;
      case 11: jsonio::ReadRaw(m, c, out.Metadata); break;
      case 12: jsonio::ReadRaw(m, c, out.Thinking); break;
    }
  });
}

void Read(const Value& v, Ctx& c, AnthropicWireUsage& out) {
  static constexpr std::array<std::string_view, 5> keys{"input_tokens", "output_tokens", "cache_read_input_tokens",
                                                        "cache_creation_input_tokens", "cache_creation"};
  static constexpr std::array<std::string_view, 2> ckeys{"ephemeral_5m_input_tokens", "ephemeral_1h_input_tokens"};
  jsonio::Fields(v, c, "AnthropicWireUsage", keys, [&](int i, const Value& m) {
    switch (i) {
      case 0: jsonio::ReadInt(m, c, "AnthropicWireUsage.input_tokens", out.InputTokens); break;
      case 1: jsonio::ReadInt(m, c, "AnthropicWireUsage.output_tokens", out.OutputTokens); break;
      case 2: jsonio::ReadInt(m, c, "AnthropicWireUsage.cache_read_input_tokens", out.CacheReadInputTokens); break;
      case 3:
        jsonio::ReadInt(m, c, "AnthropicWireUsage.cache_creation_input_tokens", out.CacheCreationInputTokens);
        break;
      case 4:
        if (m.is_null()) {
          out.CacheCreation.reset();
          break;
        }
        if (!out.CacheCreation) out.CacheCreation.emplace();
        jsonio::Fields(m, c, "AnthropicCacheCreation", ckeys, [&](int j, const Value& f) {
          if (j == 0) jsonio::ReadInt(f, c, "AnthropicCacheCreation.ephemeral_5m_input_tokens", out.CacheCreation->Ephemeral5m);
          if (j == 1) jsonio::ReadInt(f, c, "AnthropicCacheCreation.ephemeral_1h_input_tokens", out.CacheCreation->Ephemeral1h);
        });
        break;
    }
  });
}

void Read(const Value& v, Ctx& c, AnthropicError& out) {
  static constexpr std::array<std::string_view, 2> keys{"type", "error"};
  static constexpr std::array<std::string_view, 2> bkeys{"type", "message"};
  jsonio::Fields(v, c, "AnthropicError", keys, [&](int i, const Value& m) {
    if (i == 0) jsonio::ReadString(m, c, "AnthropicError.type", out.Type);
    if (i == 1) {
      jsonio::Fields(m, c, "AnthropicErrorBody", bkeys, [&](int j, const Value& f) {
        if (j == 0) jsonio::ReadString(f, c, "AnthropicErrorBody.type", out.Error.Type);
        if (j == 1) jsonio::ReadString(f, c, "AnthropicErrorBody.message", out.Error.Message);
      });
    }
  });
}

template <class T>
Result<void> UnmarshalOf(std::string_view data, T& out) {
  return jsonio::Decode(data, [&](const Value& root, Ctx& c) { Read(root, c, out); });
}

}  // namespace

// ---- AnthropicWireUsage ----

int64_t AnthropicWireUsage::cacheWrite() const {
  int64_t w = CacheCreationInputTokens;
  if (CacheCreation) w = std::max(w, CacheCreation->Ephemeral5m + CacheCreation->Ephemeral1h);
  return w;
}

AnthropicWireUsage AnthropicWireUsage::Merge(const AnthropicWireUsage& later) const {
  AnthropicWireUsage m;
  m.InputTokens = later.InputTokens > 0 ? later.InputTokens : InputTokens;
  m.OutputTokens = later.OutputTokens > 0 ? later.OutputTokens : OutputTokens;
  m.CacheReadInputTokens = later.CacheReadInputTokens > 0 ? later.CacheReadInputTokens : CacheReadInputTokens;
  if (const int64_t w = later.cacheWrite(); w > 0) {
    m.CacheCreationInputTokens = w;
    m.CacheCreation = later.CacheCreation;
  } else {
    m.CacheCreationInputTokens = CacheCreationInputTokens;
    m.CacheCreation = CacheCreation;
  }
  return m;
}

OpenAIUsage AnthropicWireUsage::ToOpenAI() const {
  const int64_t w = cacheWrite();
  OpenAIUsage u;
  u.PromptTokens = InputTokens + CacheReadInputTokens + w;
  u.CompletionTokens = OutputTokens;
  u.TotalTokens = u.PromptTokens + u.CompletionTokens;
  u.PromptTokensDetails.CachedTokens = CacheReadInputTokens;
  u.PromptTokensDetails.CacheWriteTokens = w;
  return u;
}

// ---- public JSON ----

std::string Marshal(const OpenAIRequest& v) { return MarshalOf(v); }
std::string Marshal(const OpenAIMessage& v) { return MarshalOf(v); }
std::string Marshal(const OpenAIUsage& v) { return MarshalOf(v); }
std::string Marshal(const OpenAIResponse& v) { return MarshalOf(v); }
std::string Marshal(const OpenAIStreamChunk& v) { return MarshalOf(v); }
std::string Marshal(const ContentBlock& v) { return MarshalOf(v); }
std::string Marshal(const AnthropicRequest& v) { return MarshalOf(v); }
std::string Marshal(const AnthropicResponse& v) { return MarshalOf(v); }
std::string Marshal(const AnthropicWireUsage& v) { return MarshalOf(v); }
std::string Marshal(const AnthropicError& v) { return MarshalOf(v); }

Result<void> Unmarshal(std::string_view data, OpenAIRequest& out) { return UnmarshalOf(data, out); }
Result<void> Unmarshal(std::string_view data, OpenAIUsage& out) {
  return jsonio::Decode(data, [&](const Value& root, Ctx& c) { ReadUsage(root, c, out); });
}

namespace {

// An integer literal Int64 takes for certain: no fraction, no exponent, at
// most 18 digits.
bool plainInt(std::string_view lit, int64_t& out) {
  const bool negative = !lit.empty() && lit.front() == '-';
  if (negative) lit.remove_prefix(1);
  if (lit.empty() || lit.size() > 18) return false;
  int64_t v = 0;
  for (char c : lit) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = negative ? -v : v;
  return true;
}

bool hasUpper(std::string_view k) {
  return std::any_of(k.begin(), k.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

std::optional<OpenAIUsage> QuickUsage(std::string_view text) {
  OpenAIUsage u;
  cacheCounts x;
  bool sure = true;
  // null leaves a count as it was, as ReadInt does; anything but a plain
  // integer is Unmarshal's to judge.
  auto count = [&](json::Kind kind, json::Span at, int64_t& out) {
    if (kind == json::Kind::kNull) return;
    if (kind != json::Kind::kNumber || !plainInt(text.substr(at.begin, at.size()), out)) sure = false;
  };
  // A details object: null changes nothing, anything but an object is a type error.
  auto details = [&](json::Kind kind, json::Span at, auto&& member) {
    if (kind == json::Kind::kNull) return;
    const std::string_view sub = text.substr(at.begin, at.size());
    if (kind != json::Kind::kObject ||
        !json::SkimObject(sub, [&](std::string_view k, json::Kind kk, json::Span v) {
          // Names are matched ignoring case too: a name in capitals is Unmarshal's.
          if (hasUpper(k)) sure = false;
          member(k, kk, json::Span{at.begin + v.begin, at.begin + v.end});
        }))
      sure = false;
  };
  const bool skimmed = json::SkimObject(text, [&](std::string_view k, json::Kind kind, json::Span v) {
    if (hasUpper(k)) sure = false;
    if (k == "prompt_tokens") {
      count(kind, v, u.PromptTokens);
    } else if (k == "completion_tokens") {
      count(kind, v, u.CompletionTokens);
    } else if (k == "total_tokens") {
      count(kind, v, u.TotalTokens);
    } else if (k == "prompt_tokens_details") {
      details(kind, v, [&](std::string_view dk, json::Kind dkind, json::Span dv) {
        if (dk == "cached_tokens") count(dkind, dv, u.PromptTokensDetails.CachedTokens);
        if (dk == "cache_write_tokens") count(dkind, dv, u.PromptTokensDetails.CacheWriteTokens);
        if (dk == "cache_creation_input_tokens") count(dkind, dv, x.detailsCreation);
      });
    } else if (k == "completion_tokens_details") {
      details(kind, v, [&](std::string_view dk, json::Kind dkind, json::Span dv) {
        if (dk == "reasoning_tokens") count(dkind, dv, u.CompletionTokensDetails.ReasoningTokens);
      });
    } else if (k == "prompt_cache_hit_tokens") {
      count(kind, v, x.hit);
    } else if (k == "cached_tokens") {
      count(kind, v, x.cached);
    } else if (k == "cache_read_input_tokens") {
      count(kind, v, x.cacheRead);
    } else if (k == "cache_creation_input_tokens") {
      count(kind, v, x.cacheCreation);
    }
  });
  if (!skimmed || !sure) return std::nullopt;
  foldCacheCounts(u, x);
  return u;
}
Result<void> Unmarshal(std::string_view data, OpenAIResponse& out) { return UnmarshalOf(data, out); }
Result<void> Unmarshal(std::string_view data, OpenAIStreamChunk& out) { return UnmarshalOf(data, out); }
Result<void> Unmarshal(std::string_view data, std::vector<ContentBlock>& out) {
  return jsonio::Decode(data, [&](const Value& root, Ctx& c) {
    jsonio::ReadList(root, c, "[]ContentBlock", out, [&](const Value& e, ContentBlock& b) { Read(e, c, b); });
  });
}
Result<void> Unmarshal(std::string_view data, AnthropicRequest& out) { return UnmarshalOf(data, out); }
Result<void> Unmarshal(std::string_view data, AnthropicWireUsage& out) { return UnmarshalOf(data, out); }
Result<void> Unmarshal(std::string_view data, AnthropicError& out) { return UnmarshalOf(data, out); }

}  // namespace deck::translator

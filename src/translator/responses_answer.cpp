// Chat answers in the Responses dialect: the records, the buffered answer and
// the replay of a finished answer as an event stream.
#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>

#include "base/encoding.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "translator/gemini.h"
#include "translator/jsonio.h"
#include "translator/responses.h"
#include "translator/responses_events.h"

namespace deck::translator {

using jsonio::ObjectWriter;

namespace {

std::optional<std::string> rawString(std::string_view raw) {
  const std::string_view t = TrimSpace(raw);
  if (!HasPrefix(t, "\"")) return std::nullopt;
  auto v = json::ParseValue(t);
  if (!v || !v->is_string()) return std::nullopt;
  return v->text();
}

void WriteTexts(std::string& out, const std::vector<ResponsesReasoningText>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    ObjectWriter w(out);
    w.Str("type", list[i].Type);
    w.Str("text", list[i].Text);
    w.End();
  }
  out += ']';
}

void Write(std::string& out, const ResponsesMessageItem& v) {
  ObjectWriter w(out);
  w.Str("type", v.Type);
  w.Str("id", v.ID);
  w.Str("status", v.Status);
  w.Str("role", v.Role);
  std::string& list = w.Key("content");
  list += '[';
  for (size_t i = 0; i < v.Content.size(); ++i) {
    if (i > 0) list += ',';
    ObjectWriter p(list);
    p.Str("type", v.Content[i].Type);
    p.Str("text", v.Content[i].Text);
    p.Key("annotations") += "[]";
    p.End();
  }
  list += ']';
  w.End();
}

void Write(std::string& out, const ResponsesFunctionCallItem& v) {
  ObjectWriter w(out);
  w.Str("type", v.Type);
  w.Str("id", v.ID);
  w.Str("status", v.Status);
  w.Str("call_id", v.CallID);
  w.Str("name", v.Name);
  w.StrIfSet("namespace", v.Namespace);
  w.Str("arguments", v.Arguments);
  w.End();
}

void Write(std::string& out, const ResponsesCustomToolCallItem& v) {
  ObjectWriter w(out);
  w.Str("type", v.Type);
  w.Str("id", v.ID);
  w.Str("status", v.Status);
  w.Str("call_id", v.CallID);
  w.Str("name", v.Name);
  w.Str("input", v.Input);
  w.End();
}

void Write(std::string& out, const ResponsesReasoningItem& v) {
  ObjectWriter w(out);
  w.Str("type", v.Type);
  w.Str("id", v.ID);
  WriteTexts(w.Key("summary"), v.Summary);
  if (!v.Content.empty()) WriteTexts(w.Key("content"), v.Content);
  w.StrIfSet("encrypted_content", v.EncryptedContent);
  w.End();
}

void Write(std::string& out, const ResponsesUsage& u) {
  ObjectWriter w(out);
  w.Int("input_tokens", u.InputTokens);
  {
    ObjectWriter d(w.Key("input_tokens_details"));
    d.Int("cached_tokens", u.CachedTokens);
    d.End();
  }
  w.Int("output_tokens", u.OutputTokens);
  {
    ObjectWriter d(w.Key("output_tokens_details"));
    d.Int("reasoning_tokens", u.ReasoningTokens);
    d.End();
  }
  w.Int("total_tokens", u.TotalTokens);
  w.End();
}

std::string RandomHex12() {
  if (auto r = RandomBytes(12)) return HexEncode(*r);
  static std::atomic<uint64_t> counter{0};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%024llx", static_cast<unsigned long long>(++counter));
  return buf;
}

}  // namespace

std::string Marshal(const ResponsesOutputItem& v) {
  std::string out;
  std::visit([&](const auto& item) { Write(out, item); }, v);
  return out;
}

std::string Marshal(const ResponsesResponse& v) {
  std::string out;
  ObjectWriter w(out);
  w.Str("id", v.ID);
  w.Str("object", v.Object);
  w.Int("created_at", v.CreatedAt);
  w.Str("status", v.Status);
  w.Str("model", v.Model);
  {
    std::string& list = w.Key("output");
    list += '[';
    for (size_t i = 0; i < v.Output.size(); ++i) {
      if (i > 0) list += ',';
      list += Marshal(v.Output[i]);
    }
    list += ']';
  }
  if (v.Usage) Write(w.Key("usage"), *v.Usage);
  if (v.IncompleteDetails) {
    ObjectWriter d(w.Key("incomplete_details"));
    d.Str("reason", v.IncompleteDetails->Reason);
    d.End();
  }
  if (v.Error) {
    ObjectWriter e(w.Key("error"));
    e.Str("code", v.Error->Code);
    e.Str("message", v.Error->Message);
    e.End();
  }
  w.End();
  return out;
}

ResponsesUsage ResponsesUsageFromOpenAI(const OpenAIUsage& u) {
  return ResponsesUsage{.InputTokens = u.PromptTokens,
                        .CachedTokens = u.PromptTokensDetails.CachedTokens,
                        .OutputTokens = u.CompletionTokens,
                        .ReasoningTokens = u.CompletionTokensDetails.ReasoningTokens,
                        .TotalTokens = u.TotalTokens != 0 ? u.TotalTokens : u.PromptTokens + u.CompletionTokens};
}

void applyFinish(ResponsesResponse& r, std::string_view finishReason) {
  if (finishReason == "length") {
    r.Status = "incomplete";
    r.IncompleteDetails = ResponsesIncompleteDetails{.Reason = "max_output_tokens"};
  } else if (finishReason == "content_filter") {
    r.Status = "incomplete";
    r.IncompleteDetails = ResponsesIncompleteDetails{.Reason = "content_filter"};
  }
}

std::string newItemID(std::string_view prefix) { return std::string(prefix) + "_" + RandomHex12(); }

std::string responsesID(std::string_view chatID) {
  const std::string_view rest = TrimPrefix(chatID, "chatcmpl-");
  if (rest.empty()) return newItemID("resp");
  return "resp_" + std::string(rest);
}

int64_t orNow(int64_t created) { return created > 0 ? created : static_cast<int64_t>(std::time(nullptr)); }

ResponsesReasoningItem reasoningItem(std::string id, std::string_view text) {
  ResponsesReasoningItem item;
  item.ID = std::move(id);
  if (!text.empty()) {
    item.Content.push_back(ResponsesReasoningText{.Type = "reasoning_text", .Text = std::string(text)});
    item.EncryptedContent = encodeReasoning(text);
  }
  return item;
}

ResponsesMessageItem messageItem(std::string id, std::string status, std::vector<ResponsesOutputText> content) {
  ResponsesMessageItem item;
  item.ID = std::move(id);
  item.Status = std::move(status);
  item.Content = std::move(content);
  return item;
}

std::string customToolInput(std::string_view arguments) {
  auto v = json::ParseValue(TrimSpace(arguments));
  if (v && v->is_object()) {
    if (const auto* in = v->FindLast("input"); in && in->is_string()) return in->text();
    if (v->members().size() == 1 && v->members()[0].value.is_string()) return v->members()[0].value.text();
  }
  return std::string(arguments);
}

ResponsesOutputItem toolCallItem(const ResponsesToolMap& tools, std::string itemID, std::string callID,
                                 std::string_view upstreamName, std::string_view arguments) {
  auto it = tools.find(std::string(upstreamName));
  if (it != tools.end() && it->second.Kind == "custom") {
    ResponsesCustomToolCallItem item;
    item.ID = std::move(itemID);
    item.Status = "completed";
    item.CallID = std::move(callID);
    item.Name = it->second.Name;
    item.Input = customToolInput(arguments);
    return item;
  }
  ResponsesFunctionCallItem item;
  item.ID = std::move(itemID);
  item.Status = "completed";
  item.CallID = std::move(callID);
  if (it != tools.end()) {
    item.Name = it->second.Name;
    item.Namespace = it->second.Namespace;
  } else {
    item.Name = std::string(upstreamName);
  }
  item.Arguments = TrimSpace(arguments).empty() ? std::string("{}") : std::string(arguments);
  return item;
}

ResponsesResponse ResponsesFromOpenAI(const OpenAIResponse& resp, std::string_view model, const ResponsesToolMap& tools) {
  ResponsesResponse out;
  out.ID = responsesID(resp.ID);
  out.CreatedAt = orNow(resp.Created);
  out.Status = "completed";
  out.Model = std::string(model);
  out.Usage = ResponsesUsageFromOpenAI(resp.Usage);
  if (resp.Choices.empty()) return out;
  const auto& choice = resp.Choices[0];
  const auto& msg = choice.Message;
  if (!msg.ReasoningContent.empty()) out.Output.push_back(reasoningItem(newItemID("rs"), msg.ReasoningContent));
  if (auto text = rawString(msg.Content); text && !text->empty()) {
    out.Output.push_back(messageItem(newItemID("msg"), "completed", {ResponsesOutputText{.Text = *text}}));
  }
  for (size_t i = 0; i < msg.ToolCalls.size(); ++i) {
    const auto& call = msg.ToolCalls[i];
    out.Output.push_back(toolCallItem(tools, newItemID("fc"), orGeneratedCallID(call.ID, static_cast<int64_t>(i)),
                                      call.Function.Name, call.Function.Arguments));
  }
  applyFinish(out, choice.FinishReason);
  return out;
}

Result<void> WriteResponsesAsSSE(ClientWriter& w, const FlushFn& flush, const ResponsesResponse& resp) {
  responsesEventWriter ev(w, flush);
  ResponsesResponse created = resp;
  created.Status = "in_progress";
  created.Output.clear();
  created.Usage.reset();
  created.IncompleteDetails.reset();
  if (auto r = ev.emit("response.created", {{"response", Marshal(created)}}); !r) return r;
  for (size_t i = 0; i < resp.Output.size(); ++i) {
    const auto& item = resp.Output[i];
    const auto idx = std::to_string(i);
    const auto* msg = std::get_if<ResponsesMessageItem>(&item);
    if (msg != nullptr && !msg->Content.empty()) {
      // The message is announced empty and its text arrives once, as the
      // delta: a client that adds the delta to the announced item would
      // otherwise hold the text twice.
      ResponsesMessageItem announced = messageItem(msg->ID, "in_progress", {});
      if (auto r = ev.emit("response.output_item.added", {{"item", Marshal(ResponsesOutputItem(announced))},
                                                          {"output_index", idx}});
          !r) {
        return r;
      }
      const std::string id = quoteJSON(msg->ID);
      if (auto r = ev.emit("response.content_part.added", {{"content_index", "0"},
                                                           {"item_id", id},
                                                           {"output_index", idx},
                                                           {"part", outputTextPart("")}});
          !r) {
        return r;
      }
      if (auto r = ev.emit("response.output_text.delta", {{"content_index", "0"},
                                                          {"delta", quoteJSON(msg->Content[0].Text)},
                                                          {"item_id", id},
                                                          {"output_index", idx}});
          !r) {
        return r;
      }
    } else {
      if (auto r = ev.emit("response.output_item.added", {{"item", Marshal(item)}, {"output_index", idx}}); !r) {
        return r;
      }
    }
    if (auto r = ev.emit("response.output_item.done", {{"item", Marshal(item)}, {"output_index", idx}}); !r) {
      return r;
    }
  }
  return ev.emit(resp.Status == "incomplete" ? "response.incomplete" : "response.completed",
                 {{"response", Marshal(resp)}});
}

}  // namespace deck::translator

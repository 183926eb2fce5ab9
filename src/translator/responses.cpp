/*
 * Turns a Responses API request into a chat completions request for the upstream. Unmarshal reads
 * the client's JSON and leaves members that may take several shapes raw; ResponsesRequestToOpenAI
 * then converts them step by step. Tools come first, because the tool choice and the message
 * builder both look up upstream names in the map that step produces. The input items then go in
 * order through responsesMsgBuilder, which gathers neighbouring items into messages, and the
 * collected system texts become one leading message. Reasoning makes the round trip through the
 * client as marked, encoded text, written by encodeReasoning and read back by decodeReasoning.
 */
#include "translator/responses.h"

#include <array>
#include <cctype>
#include <utility>

#include "base/encoding.h"
#include "base/fmt.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "translator/gemini.h"
#include "translator/jsonio.h"
#include "translator/thinking.h"

namespace deck::translator {

using jsonio::Ctx;
using json::Value;

const Error ErrPreviousResponseUnsupported(
    "previous_response_id is not supported by the Kavra Deck gateway (stateless bridge): send the full "
    "conversation in input");

namespace {

// Quotes text for the JSON that is put together by concatenation below; a bare quote or newline in
// client text would otherwise break the document.
std::string JSONString(std::string_view s) { return json::QuoteJSONString(s, jsonio::kEscapeHTML); }

// A missing member and an explicit null count as the same thing, so callers need only one test.
bool RawEmpty(std::string_view raw) {
  const std::string_view t = TrimSpace(raw);
  return t.empty() || t == "null";
}

constexpr std::string_view kEmptySchema = R"({"type":"object","properties":{}})";
// Wraps a custom tool's free text in a single string property. The name "input" is written again
// where responsesMsgBuilder replays a custom_tool_call, and the two must stay equal.
constexpr std::string_view kCustomToolSchema =
    R"({"type":"object","properties":{"input":{"type":"string","description":"The complete raw input for this tool, exactly as its format requires (plain text, not JSON)."}},"required":["input"]})";
constexpr std::string_view kJSONOnly = "Respond with a single JSON object only (no prose, no code fences).";
constexpr std::string_view kJSONSchema =
    "Respond with a single JSON object only (no prose, no code fences) that conforms to this JSON schema:\n";
// Goes at the end of a tool's text when its images are moved out; flushImages later adds the
// message it refers to.
constexpr std::string_view kImageNote = "\n[image output attached in the next message]";
constexpr std::string_view kImageCaption = "Image output from the previous tool call:";

// Trimming serves only as the test for blankness; the chosen string is returned with its own
// spaces.
std::string firstNonBlank(std::string_view a, std::string_view b) {
  if (!TrimSpace(a).empty()) return std::string(a);
  if (!TrimSpace(b).empty()) return std::string(b);
  return {};
}
std::string orUnknown(std::string s) { return TrimSpace(s).empty() ? std::string("unknown type") : s; }
std::string orDefault(std::string_view s, std::string_view def) {
  return TrimSpace(s).empty() ? std::string(def) : std::string(s);
}

std::string textPart(std::string_view text) { return "{\"text\":" + JSONString(text) + ",\"type\":\"text\"}"; }
std::string imagePart(std::string_view url) {
  return "{\"image_url\":{\"url\":" + JSONString(url) + "},\"type\":\"image_url\"}";
}
std::string JSONList(const std::vector<std::string>& parts) { return "[" + Join(parts, ",") + "]"; }

// ---- reading ----

void Read(const Value& v, Ctx& c, ResponsesReasoningText& out) {
  // The callback gets the position of the member in keys, so this array and the indices below must
  // change together. The same holds for the other readers here.
  static constexpr std::array<std::string_view, 2> keys{"type", "text"};
  jsonio::Fields(v, c, "ResponsesReasoningText", keys, [&](int i, const Value& m) {
    if (i == 0) jsonio::ReadString(m, c, "ResponsesReasoningText.type", out.Type);
    if (i == 1) jsonio::ReadString(m, c, "ResponsesReasoningText.text", out.Text);
  });
}

void Read(const Value& v, Ctx& c, ResponsesInputItem& out) {
  // One flat record takes the members of all item kinds; those an item lacks keep their defaults,
  // and the builder picks by type which ones it looks at.
  static constexpr std::array<std::string_view, 13> keys{"type",      "id",        "status",   "role",  "content",
                                                         "call_id",   "name",      "namespace", "arguments",
                                                         "input",     "output",    "summary",  "encrypted_content"};
  jsonio::Fields(v, c, "ResponsesInputItem", keys, [&](int i, const Value& m) {
    switch (i) {
      case 0: jsonio::ReadString(m, c, "ResponsesInputItem.type", out.Type); break;
      case 1: jsonio::ReadString(m, c, "ResponsesInputItem.id", out.ID); break;
      case 2: jsonio::ReadString(m, c, "ResponsesInputItem.status", out.Status); break;
      case 3: jsonio::ReadString(m, c, "ResponsesInputItem.role", out.Role); break;
      // Kept raw because content may be a string or a list of parts; rawString and contentParts
      // decide that later. Output is kept raw for the same reason.
      case 4: jsonio::ReadRaw(m, c, out.Content); break;
      case 5: jsonio::ReadString(m, c, "ResponsesInputItem.call_id", out.CallID); break;
      case 6: jsonio::ReadString(m, c, "ResponsesInputItem.name", out.Name); break;
      case 7: jsonio::ReadString(m, c, "ResponsesInputItem.namespace", out.Namespace); break;
      case 8: jsonio::ReadString(m, c, "ResponsesInputItem.arguments", out.Arguments); break;
      case 9: jsonio::ReadString(m, c, "ResponsesInputItem.input", out.Input); break;
      case 10: jsonio::ReadRaw(m, c, out.Output); break;
      case 11:
        jsonio::ReadList(m, c, "ResponsesInputItem.summary", out.Summary,
                         [&](const Value& e, ResponsesReasoningText& t) { Read(e, c, t); });
        break;
      case 12: jsonio::ReadString(m, c, "ResponsesInputItem.encrypted_content", out.EncryptedContent); break;
    }
  });
}

void Read(const Value& v, Ctx& c, ResponsesContentPart& out) {
  static constexpr std::array<std::string_view, 6> keys{"type", "text", "refusal", "image_url", "file_id", "filename"};
  jsonio::Fields(v, c, "ResponsesContentPart", keys, [&](int i, const Value& m) {
    // The targets stand in the order of keys; swapping two entries in only one of the arrays would
    // store text in the wrong member.
    std::string* dst[] = {&out.Type, &out.Text, &out.Refusal, &out.ImageURL, &out.FileID, &out.Filename};
    jsonio::ReadString(m, c, "ResponsesContentPart", *dst[i]);
  });
}

// A list of content parts; nullopt when the value is no such list.
std::optional<std::vector<ResponsesContentPart>> contentParts(std::string_view raw) {
  if (!HasPrefix(TrimSpace(raw), "[")) return std::nullopt;
  std::vector<ResponsesContentPart> parts;
  auto r = jsonio::Decode(raw, [&](const Value& v, Ctx& c) {
    jsonio::ReadList(v, c, "content", parts, [&](const Value& e, ResponsesContentPart& p) { Read(e, c, p); });
  });
  // A list that fails to decode gives nothing at all, not the parts read up to the failure.
  if (!r) return std::nullopt;
  return parts;
}

// Decodes a JSON string. The JSON text \"\" gives an empty string, while a value of another kind
// gives nullopt, so callers can tell "empty" from "try the list form".
std::optional<std::string> rawString(std::string_view raw) {
  const std::string_view t = TrimSpace(raw);
  if (!HasPrefix(t, "\"")) return std::nullopt;
  auto v = json::ParseValue(t);
  if (!v || !v->is_string()) return std::nullopt;
  return v->text();
}

struct responsesFormat {
  std::string Type, Syntax, Definition;
};

// Serves functions, custom tools and namespaces alike. Tools holds a namespace's members
// undecoded; each goes through decodeToolDecl again when its turn comes.
struct responsesToolDecl {
  std::string Type, Name, Description;
  RawJSON Parameters;
  std::optional<responsesFormat> Format;
  std::vector<RawJSON> Tools;
};

std::optional<responsesToolDecl> decodeToolDecl(std::string_view raw) {
  responsesToolDecl d;
  static constexpr std::array<std::string_view, 6> keys{"type", "name", "description", "parameters", "format", "tools"};
  static constexpr std::array<std::string_view, 3> fkeys{"type", "syntax", "definition"};
  auto r = jsonio::Decode(raw, [&](const Value& v, Ctx& c) {
    jsonio::Fields(v, c, "responsesToolDecl", keys, [&](int i, const Value& m) {
      switch (i) {
        case 0: jsonio::ReadString(m, c, "responsesToolDecl.type", d.Type); break;
        case 1: jsonio::ReadString(m, c, "responsesToolDecl.name", d.Name); break;
        case 2: jsonio::ReadString(m, c, "responsesToolDecl.description", d.Description); break;
        case 3: jsonio::ReadRaw(m, c, d.Parameters); break;
        case 4:
          // A null format leaves Format unset, the same as a missing one.
          if (m.is_null()) break;
          if (!d.Format) d.Format.emplace();
          jsonio::Fields(m, c, "responsesFormat", fkeys, [&](int j, const Value& f) {
            std::string* dst[] = {&d.Format->Type, &d.Format->Syntax, &d.Format->Definition};
            jsonio::ReadString(f, c, "responsesFormat", *dst[j]);
          });
          break;
        case 5:
          jsonio::ReadList(m, c, "responsesToolDecl.tools", d.Tools,
                           [&](const Value& e, RawJSON& t) { jsonio::ReadRaw(e, c, t); });
          break;
      }
    });
  });
  if (!r) return std::nullopt;
  return d;
}

// ---- conversion steps ----

std::string responsesContentText(std::string_view raw) {
  // Text parts are joined without a separator, so "ab" and "cd" give "abcd", and a refusal counts
  // as text. Parts of other types add nothing, and content that is neither string nor list gives
  // an empty string.
  if (auto s = rawString(raw)) return *s;
  auto parts = contentParts(raw);
  if (!parts) return {};
  std::string out;
  for (const auto& p : *parts) {
    if (p.Type == "text" || p.Type == "input_text" || p.Type == "output_text") out += p.Text;
    if (p.Type == "refusal") out += p.Refusal;
  }
  return out;
}

// Gives nullopt when nothing is left to send, so the caller adds no message.
std::optional<OpenAIMessage> responsesUserMessage(std::string_view raw) {
  OpenAIMessage m;
  m.Role = "user";
  if (auto s = rawString(raw)) {
    if (s->empty()) return std::nullopt;
    m.Content = JSONString(*s);
    return m;
  }
  auto parts = contentParts(raw);
  if (!parts) return std::nullopt;
  // The parts are collected in two forms at once, because an image may turn up only at the end.
  // Without one, "a" and "b" are sent as the single string "a\n\nb"; with one, the list of parts
  // is used and keeps the order of text and images.
  std::vector<std::string> texts, out;
  bool image = false;
  for (const auto& p : *parts) {
    if (p.Type == "input_text" || p.Type == "text" || p.Type == "output_text") {
      if (p.Text.empty()) continue;
      texts.push_back(p.Text);
      out.push_back(textPart(p.Text));
    } else if (p.Type == "input_image") {
      if (p.ImageURL.empty()) continue;
      out.push_back(imagePart(p.ImageURL));
      image = true;
    } else if (p.Type == "input_file") {
      // The model is told about a file it will not see. The note names it by filename, else by
      // file id, else as "unknown type".
      const std::string note =
          Sprintf("[file %s — not forwarded to this upstream]", orUnknown(firstNonBlank(p.Filename, p.FileID)));
      texts.push_back(note);
      out.push_back(textPart(note));
    }
  }
  if (out.empty()) return std::nullopt;
  m.Content = image ? JSONList(out) : JSONString(Join(texts, "\n\n"));
  return m;
}

// (text, image parts) of a tool's output.
std::pair<std::string, std::vector<std::string>> responsesOutputContent(std::string_view raw) {
  if (auto s = rawString(raw)) return {*s, {}};
  auto parts = contentParts(raw);
  // Any other JSON value is passed on as its own text, so an object like {"ok":true} reaches the
  // model unchanged.
  if (!parts) return {std::string(raw), {}};
  std::vector<std::string> texts, images;
  for (const auto& p : *parts) {
    if (p.Type == "input_image") {
      if (!p.ImageURL.empty()) images.push_back(imagePart(p.ImageURL));
      continue;
    }
    // The part's type is not looked at here: whatever is not an image gives its text or, if that
    // is blank, its refusal.
    if (std::string t = firstNonBlank(p.Text, p.Refusal); !t.empty()) texts.push_back(std::move(t));
  }
  return {Join(texts, "\n"), std::move(images)};
}

std::string customToolDescription(const responsesToolDecl& d) {
  std::string hint = "Pass the tool's raw text input as the `input` string argument.";
  // The fixed schema of a custom tool can only say "a string", so the grammar is spelled out in
  // the description.
  if (d.Format && d.Format->Type == "grammar" && !TrimSpace(d.Format->Definition).empty()) {
    hint += Sprintf(" The input must match this %s grammar:\n%s", orDefault(d.Format->Syntax, "formal"),
                    d.Format->Definition);
  }
  // Trimming removes the blank line left in front when the tool has no description of its own.
  return std::string(TrimSpace(d.Description + "\n\n" + hint));
}

// The map's keys are the names sent upstream, and each tool in the list has its entry there;
// dropped holds readable notes on declarations that were left out.
struct toolsResult {
  std::vector<OpenAITool> tools;
  ResponsesToolMap map;
  std::vector<std::string> dropped;
};

toolsResult responsesToolsToOpenAI(const std::vector<RawJSON>& decls) {
  toolsResult out;
  // Adds the tool and its map entry together, so the two cannot drift apart.
  auto forward = [&](std::string_view wanted, std::string description, RawJSON params, ResponsesToolRef ref) {
    const std::string name = sanitizeFunctionName(wanted);
    if (name.empty()) return;
    // Names are compared after sanitizing: "a.b" and "a_b" both become "a_b", and the second one
    // is dropped with a note. Two upstream tools of one name could not be told apart in a call.
    if (out.map.contains(name)) {
      out.dropped.push_back(name + " (duplicate name)");
      return;
    }
    if (RawEmpty(params)) params = std::string(kEmptySchema);
    out.tools.push_back(OpenAITool{
        .Type = "function", .Function = {.Name = name, .Description = std::move(description), .Parameters = params}});
    out.map.emplace(name, std::move(ref));
  };
  for (const auto& raw : decls) {
    auto d = decodeToolDecl(raw);
    if (!d) continue;
    if (d->Type == "function") {
      forward(d->Name, d->Description, d->Parameters, {.Kind = "function", .Name = d->Name});
    } else if (d->Type == "namespace") {
      for (const auto& memberRaw : d->Tools) {
        auto m = decodeToolDecl(memberRaw);
        if (!m || m->Type != "function" || m->Name.empty()) continue;
        std::string desc = m->Description;
        // The upstream sees a flat list without groups, so each member carries the namespace's
        // description in front of its own.
        if (!d->Description.empty()) desc = std::string(TrimSpace(d->Description + "\n\n" + m->Description));
        // Member "read" of namespace "fs" is sent as "fs__read", while the entry keeps both halves
        // apart; upstreamName searches by them.
        forward(d->Name + "__" + m->Name, std::move(desc), m->Parameters,
                {.Kind = "namespace", .Name = m->Name, .Namespace = d->Name});
      }
    } else if (d->Type == "custom") {
      // Any parameters the declaration has are passed over; the wrapper schema is always used for
      // this kind.
      forward(d->Name, customToolDescription(*d), std::string(kCustomToolSchema), {.Kind = "custom", .Name = d->Name});
    } else {
      // Other tool types have no function form here and are noted as "type:name", or as the type
      // alone when unnamed.
      out.dropped.push_back(d->Name.empty() ? d->Type : d->Type + ":" + d->Name);
    }
  }
  return out;
}

// Gives an empty value when the client made no choice and falls back to "auto" for one it cannot
// express; it never fails the request.
RawJSON responsesToolChoice(std::string_view raw, const ResponsesToolMap& tools) {
  const std::string_view t = TrimSpace(raw);
  if (t.empty() || t == "null") return {};
  auto v = json::ParseValue(t);
  if (!v) return "\"auto\"";
  if (v->is_string()) {
    const std::string& s = v->text();
    if (s == "auto" || s == "none" || s == "required") return JSONString(s);
    return "\"auto\"";
  }
  if (!v->is_object()) return "\"auto\"";
  std::string type, name, mode;
  static constexpr std::array<std::string_view, 3> keys{"type", "name", "mode"};
  auto r = jsonio::Decode(t, [&](const Value& root, Ctx& c) {
    jsonio::Fields(root, c, "tool_choice", keys, [&](int i, const Value& m) {
      std::string* dst[] = {&type, &name, &mode};
      jsonio::ReadString(m, c, "tool_choice", *dst[i]);
    });
  });
  if (!r) return "\"auto\"";
  if ((type == "function" || type == "custom") && !name.empty()) {
    for (const auto& [key, ref] : tools) {
      // The client names the tool as it declared it, but the answer must use the map key: a choice
      // of "a.b" becomes "a_b". Namespace members are not matched by their bare name, and a tool
      // that was dropped ends at "auto" below.
      if (ref.Name == name && ref.Namespace.empty()) {
        return "{\"function\":{\"name\":" + JSONString(key) + "},\"type\":\"function\"}";
      }
    }
    return "\"auto\"";
  }
  // Only the mode is carried over here, not the list of allowed tools.
  if (type == "allowed_tools" && mode == "required") return "\"required\"";
  return "\"auto\"";
}

// The instruction for the leading system text; sets response_format.
std::string responsesTextFormat(const std::optional<ResponsesText>& text, OpenAIRequest& out) {
  // The caller must put the returned text into the prompt, since response_format alone does not
  // carry the schema.
  if (!text || RawEmpty(text->Format)) return {};
  std::string type;
  RawJSON schema;
  static constexpr std::array<std::string_view, 2> keys{"type", "schema"};
  auto r = jsonio::Decode(text->Format, [&](const Value& v, Ctx& c) {
    jsonio::Fields(v, c, "format", keys, [&](int i, const Value& m) {
      if (i == 0) jsonio::ReadString(m, c, "format.type", type);
      if (i == 1) jsonio::ReadRaw(m, c, schema);
    });
  });
  if (!r) return {};
  if (type == "json_object") {
    out.ResponseFormat = R"({"type":"json_object"})";
    return std::string(kJSONOnly);
  }
  if (type == "json_schema") {
    // A schema request is lowered to plain JSON mode, and the schema itself travels in the
    // instruction text.
    out.ResponseFormat = R"({"type":"json_object"})";
    if (RawEmpty(schema)) return std::string(kJSONOnly);
    return std::string(kJSONSchema) + schema;
  }
  return {};
}

std::string responsesEffort(std::string_view raw) {
  if (raw.empty()) return {};
  std::string effort;
  static constexpr std::array<std::string_view, 1> keys{"effort"};
  auto r = jsonio::Decode(raw, [&](const Value& v, Ctx& c) {
    jsonio::Fields(v, c, "reasoning", keys,
                   [&](int, const Value& m) { jsonio::ReadString(m, c, "reasoning.effort", effort); });
  });
  if (!r) return {};
  // Case and outer spaces do not matter, so " High " becomes "high". A value outside the list
  // below gives an empty string, as if no effort had been asked for.
  effort = ToLowerASCII(TrimSpace(effort));
  if (effort == "minimal" || effort == "low" || effort == "medium" || effort == "high" || effort == "xhigh") {
    return effort;
  }
  return {};
}

Result<std::vector<ResponsesInputItem>> parseResponsesInput(std::string_view raw) {
  const std::string_view t = TrimSpace(raw);
  std::vector<ResponsesInputItem> items;
  // No input is not an error at this point; the caller decides once it knows whether any message
  // came out.
  if (t.empty() || t == "null") return items;
  if (HasPrefix(t, "\"")) {
    auto v = json::ParseValue(t);
    if (!v) return Fail(Errorf("malformed input: %w", v.error()));
    if (!v->is_string()) return Fail(Error("malformed input: input is not a string"));
    // The text is quoted again because Content holds raw JSON; the builder then treats it like any
    // decoded item.
    items.push_back(ResponsesInputItem{.Type = "message", .Role = "user", .Content = JSONString(v->text())});
    return items;
  }
  auto r = jsonio::Decode(t, [&](const Value& v, Ctx& c) {
    if (!v.is_array()) {
      c.TypeError(v, "input", "[]ResponsesInputItem");
      return;
    }
    jsonio::ReadList(v, c, "input", items, [&](const Value& e, ResponsesInputItem& it) { Read(e, c, it); });
  });
  if (!r) return Fail(Errorf("malformed input: %w", r.error()));
  return items;
}

// Builds the chat messages from input items fed to add in their original order, followed by one
// call of finish. Three things are held back meanwhile: the assistant message still being filled
// (pending_ with pendingText_), reasoning waiting for the next assistant message, and images
// waiting for a run of tool outputs to end. The tool map is kept by reference and must outlive the
// builder.
class responsesMsgBuilder {
 public:
  explicit responsesMsgBuilder(const ResponsesToolMap& tools) : tools_(tools) {}

  // Shared with the caller, which puts its own texts in before the first add and reads the whole
  // list after finish.
  std::vector<std::string> system;

  void add(const ResponsesInputItem& item) {
    std::string type = item.Type;
    // An item may leave out its type if it has a role. One with neither matches no branch below
    // and adds no message of its own.
    if (type.empty() && !item.Role.empty()) type = "message";
    const bool output = type == "function_call_output" || type == "custom_tool_call_output";
    // Images wait until the run of tool outputs is over. For calls A and B with an image in A's
    // output the order is tool A, tool B, then the user message with the image; sending it at once
    // would split B's answer from its call.
    if (!output) flushImages();
    if (type == "message") {
      if (item.Role == "system" || item.Role == "developer") {
        closeAssistant();
        std::string text = responsesContentText(item.Content);
        if (TrimSpace(text).empty()) return;
        // System text ahead of the conversation joins the leading message; later text stays at its
        // place. closeAssistant has to run before this test, because it may append a message and
        // set started_.
        if (!started_) {
          system.push_back(std::move(text));
        } else {
          OpenAIMessage m;
          m.Role = "system";
          m.Content = JSONString(text);
          msgs_.push_back(std::move(m));
        }
        return;
      }
      if (item.Role == "assistant") {
        // Each assistant item starts a message of its own. It stays open, so that tool calls right
        // after it end up in the same message as its text.
        closeAssistant();
        openAssistant();
        pendingText_ += responsesContentText(item.Content);
        return;
      }
      closeAssistant();
      // Reasoning that no assistant message has picked up by now belongs to the turn that just
      // ended.
      reasoning_.clear();
      if (auto m = responsesUserMessage(item.Content)) {
        // Taken before the push, so it is the index of this very message; finish uses it as a
        // boundary.
        lastUser_ = static_cast<int64_t>(msgs_.size());
        msgs_.push_back(std::move(*m));
        started_ = true;
      }
      return;
    }
    if (type == "reasoning") {
      // Closing first makes the reasoning go to the assistant message that follows, not to the one
      // before. Several reasoning items in a row are joined, and one that decodeReasoning does not
      // recognise is skipped.
      closeAssistant();
      if (auto text = decodeReasoning(item.EncryptedContent)) reasoning_ += *text;
      return;
    }
    if (type == "function_call" || type == "custom_tool_call") {
      // Consecutive calls share one assistant message. When none is open, a new one starts with
      // empty text and takes the waiting reasoning.
      ensureAssistant();
      OpenAIToolCall call{.ID = item.CallID, .Type = "function"};
      if (type == "function_call") {
        call.Function.Name = upstreamName(item.Namespace, item.Name);
        std::string args(TrimSpace(item.Arguments));
        // Blank arguments become an empty object, so that the string still holds valid JSON.
        call.Function.Arguments = args.empty() ? "{}" : args;
      } else {
        call.Function.Name = upstreamName("", item.Name);
        // Has the shape of kCustomToolSchema, so the replayed call looks like one the upstream
        // could have made.
        call.Function.Arguments = "{\"input\":" + JSONString(item.Input) + "}";
      }
      pending_->ToolCalls.push_back(std::move(call));
      return;
    }
    if (output) {
      closeAssistant();
      auto [text, images] = responsesOutputContent(item.Output);
      if (!images.empty()) {
        for (auto& i : images) images_.push_back(std::move(i));
        // With no text besides the images, trimming takes off the note's leading newline.
        text = std::string(TrimSpace(text + std::string(kImageNote)));
      }
      OpenAIMessage m;
      m.Role = "tool";
      m.ToolCallID = item.CallID;
      m.Content = JSONString(text);
      msgs_.push_back(std::move(m));
      started_ = true;
    }
  }

  std::vector<OpenAIMessage> finish() {
    closeAssistant();
    flushImages();
    // Only the current turn keeps its reasoning. With user 0, assistant 1, user 2 and assistant 3,
    // lastUser_ is 2: message 1 loses it and message 3 keeps it. Without a user message lastUser_
    // is -1 and nothing is cleared.
    for (int64_t i = 0; i < lastUser_ && i < static_cast<int64_t>(msgs_.size()); ++i) msgs_[i].ReasoningContent.clear();
    // Moves the messages out, so the builder is spent afterwards; system stays readable.
    return std::move(msgs_);
  }

 private:
  // Overwrites pending_, so an open message must be closed first or it is lost. The exchange
  // empties reasoning_, which ties the reasoning to this one message.
  void openAssistant() {
    pending_ = OpenAIMessage{.Role = "assistant"};
    pending_->ReasoningContent = std::exchange(reasoning_, {});
    pendingText_.clear();
  }
  void ensureAssistant() {
    if (!pending_) openAssistant();
  }
  std::string upstreamName(std::string_view ns, std::string_view name) const {
    // History must use the names under which the tools are declared upstream, so the map is
    // searched by the client's name and namespace. A call to a tool no longer declared gets its
    // name built by the same rule: "fs" and "read" give "fs__read".
    for (const auto& [key, ref] : tools_) {
      if (ref.Name == name && ref.Namespace == ns) return key;
    }
    return sanitizeFunctionName(ns.empty() ? std::string(name) : std::string(ns) + "__" + std::string(name));
  }
  void closeAssistant() {
    if (!pending_) return;
    OpenAIMessage m = std::move(*pending_);
    // A moved-from optional still counts as holding a value; without the reset the next tool call
    // would join an emptied message.
    pending_.reset();
    std::string text = std::exchange(pendingText_, {});
    // A message with neither text nor calls is dropped, and its reasoning with it.
    if (text.empty() && m.ToolCalls.empty()) return;
    m.Content = JSONString(text);
    msgs_.push_back(std::move(m));
    started_ = true;
  }
  // Sends the images as a user message, since the tool message carries text only. lastUser_ is
  // left alone on purpose: this is no new user turn, and moving the boundary would strip the
  // reasoning of the tool calls before it.
  void flushImages() {
    if (images_.empty()) return;
    std::vector<std::string> parts{textPart(kImageCaption)};
    for (auto& i : images_) parts.push_back(std::move(i));
    images_.clear();
    OpenAIMessage m;
    m.Role = "user";
    m.Content = JSONList(parts);
    msgs_.push_back(std::move(m));
  }

  const ResponsesToolMap& tools_;
  std::vector<OpenAIMessage> msgs_;
  std::optional<OpenAIMessage> pending_;
  std::string pendingText_;
  std::string reasoning_;
  std::vector<std::string> images_;
  // Set once a user, assistant or tool message has been added; system messages do not count.
  bool started_ = false;
  int64_t lastUser_ = -1;
};

}  // namespace

Result<void> Unmarshal(std::string_view data, ResponsesRequest& out) {
  // The positions here are the case numbers below, so a new key belongs at the end or the cases
  // must be renumbered.
  static constexpr std::array<std::string_view, 16> keys{
      "model",       "instructions", "input",  "tools",  "tool_choice",          "parallel_tool_calls",
      "max_output_tokens", "temperature", "top_p", "reasoning", "text", "store", "stream", "previous_response_id",
      "include",     "prompt_cache_key"};
  static constexpr std::array<std::string_view, 2> tkeys{"format", "verbosity"};
  return jsonio::Decode(data, [&](const Value& v, Ctx& c) {
    jsonio::Fields(v, c, "ResponsesRequest", keys, [&](int i, const Value& m) {
      switch (i) {
        case 0: jsonio::ReadString(m, c, "ResponsesRequest.model", out.Model); break;
        case 1: jsonio::ReadString(m, c, "ResponsesRequest.instructions", out.Instructions); break;
        // Left raw because it may be a string or a list of items; parseResponsesInput sorts that
        // out.
        case 2: jsonio::ReadRaw(m, c, out.Input); break;
        case 3:
          jsonio::ReadList(m, c, "ResponsesRequest.tools", out.Tools,
                           [&](const Value& e, RawJSON& t) { jsonio::ReadRaw(e, c, t); });
          break;
        case 4: jsonio::ReadRaw(m, c, out.ToolChoice); break;
        case 5: jsonio::ReadOptBool(m, c, "ResponsesRequest.parallel_tool_calls", out.ParallelToolCalls); break;
        case 6: jsonio::ReadInt(m, c, "ResponsesRequest.max_output_tokens", out.MaxOutputTokens); break;
        case 7: jsonio::ReadOptDouble(m, c, "ResponsesRequest.temperature", out.Temperature); break;
        case 8: jsonio::ReadOptDouble(m, c, "ResponsesRequest.top_p", out.TopP); break;
        case 9: jsonio::ReadRaw(m, c, out.Reasoning); break;
        case 10:
          // An explicit null clears Text, so later steps see it as never given.
          if (m.is_null()) {
            out.Text.reset();
            break;
          }
          if (!out.Text) out.Text.emplace();
          jsonio::Fields(m, c, "ResponsesText", tkeys, [&](int j, const Value& f) {
            if (j == 0) jsonio::ReadRaw(f, c, out.Text->Format);
            if (j == 1) jsonio::ReadString(f, c, "ResponsesText.verbosity", out.Text->Verbosity);
          });
          break;
        case 11: jsonio::ReadOptBool(m, c, "ResponsesRequest.store", out.Store); break;
        case 12: jsonio::ReadBool(m, c, "ResponsesRequest.stream", out.Stream); break;
        case 13: jsonio::ReadString(m, c, "ResponsesRequest.previous_response_id", out.PreviousResponseID); break;
        case 14: jsonio::ReadStringList(m, c, "ResponsesRequest.include", out.Include); break;
        case 15: jsonio::ReadString(m, c, "ResponsesRequest.prompt_cache_key", out.PromptCacheKey); break;
      }
    });
  });
}

Result<ResponsesTranslation> ResponsesRequestToOpenAI(const ResponsesRequest* req) {
  if (req == nullptr) return Fail("nil responses request");
  // The history is rebuilt from the input alone. Going on without the earlier response would
  // answer from a cut conversation, so the request is refused.
  if (!TrimSpace(req->PreviousResponseID).empty()) return Fail(ErrPreviousResponseUnsupported);
  const std::string_view model = TrimSpace(req->Model);
  if (model.empty()) return Fail("model is required");

  ResponsesTranslation out;
  OpenAIRequest& chat = out.Request;
  chat.Model = std::string(model);
  chat.Stream = req->Stream;
  chat.Temperature = req->Temperature;
  chat.TopP = req->TopP;
  chat.MaxTokens = req->MaxOutputTokens;
  if (req->Stream) chat.StreamOpts = StreamOptions{.IncludeUsage = true};
  chat.ReasoningEffort = responsesEffort(req->Reasoning);

  auto tools = responsesToolsToOpenAI(req->Tools);
  chat.Tools = std::move(tools.tools);
  // The map has to sit in its final place before the tool choice and the builder use it, since the
  // builder keeps a reference to it.
  out.Tools = std::move(tools.map);
  out.Dropped = std::move(tools.dropped);
  // Without any forwarded tool, a choice or a parallel setting would refer to nothing, so both
  // stay unset.
  if (!chat.Tools.empty()) {
    chat.ToolChoice = responsesToolChoice(req->ToolChoice, out.Tools);
    chat.ParallelToolCalls = req->ParallelToolCalls;
  }

  auto items = parseResponsesInput(req->Input);
  if (!items) return Fail(items.error());

  responsesMsgBuilder b(out.Tools);
  // The order of the system texts is fixed here: instructions, then the format hint, then system
  // items from the start of the input. The hint's call also sets response_format on chat.
  if (!TrimSpace(req->Instructions).empty()) b.system.push_back(req->Instructions);
  if (std::string hint = responsesTextFormat(req->Text, chat); !hint.empty()) b.system.push_back(std::move(hint));
  for (const auto& item : *items) b.add(item);
  std::vector<OpenAIMessage> msgs = b.finish();
  if (!b.system.empty()) {
    OpenAIMessage sys;
    sys.Role = "system";
    sys.Content = JSONString(Join(b.system, "\n\n"));
    msgs.insert(msgs.begin(), std::move(sys));
  }
  // Runs on the finished list, with the system message already in front.
  chat.Messages = repairToolPairing(msgs);
  if (chat.Messages.empty()) return Fail("input is required");
  return out;
}

// Keeps ASCII letters, digits, "_" and "-" and turns any other character into "_": "get.weather"
// becomes "get_weather". The result is empty only for an empty name.
std::string sanitizeFunctionName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    // std::isalnum is undefined for negative values, which a plain char above 0x7F can be.
    const unsigned char ch = static_cast<unsigned char>(name[i]);
    if (ch < 0x80) {
      out += (std::isalnum(ch) || ch == '_' || ch == '-') ? static_cast<char>(ch) : '_';
      ++i;
      continue;
    }
    // One replacement per character, however many bytes it takes.
    const auto r = DecodeRune(name, i);
    out += '_';
    // Moves on by at least one byte, so the loop ends even if no character could be decoded.
    i += r.size == 0 ? 1 : r.size;
  }
  // The text is pure ASCII by now, so the cut cannot split a character. Long names that differ
  // only after 64 characters become equal here, and responsesToolsToOpenAI then treats the second
  // as a duplicate.
  if (out.size() > 64) out.resize(64);
  return out;
}

std::optional<std::string> decodeReasoning(std::string_view encrypted) {
  // Text without the marker was not written by encodeReasoning and is ignored rather than
  // reported; the bare marker carries no reasoning either.
  if (encrypted.size() <= kBridgeMarker.size() || !HasPrefix(encrypted, kBridgeMarker)) return std::nullopt;
  auto bytes = StdEncoding.Decode(encrypted.substr(kBridgeMarker.size()));
  if (!bytes || bytes->empty()) return std::nullopt;
  return *bytes;
}

// The marker in front is how decodeReasoning knows the text again, so both must use the same one.
// Empty text gives the bare marker, which reads back as nullopt.
std::string encodeReasoning(std::string_view text) {
  return std::string(kBridgeMarker) + StdEncoding.Encode(text);
}

}  // namespace deck::translator

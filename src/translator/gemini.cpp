/*
 * Translates between the Gemini and the OpenAI chat formats, and reads and writes the Gemini JSON.
 * A request goes through Unmarshal into structs and then GeminiRequestToOpenAI, which builds the
 * system message, converts the turns in order with one shared callIDAllocator, repairs the tool
 * pairing over the whole list, and adds the tools last. A chat response goes the other way through
 * GeminiResponseFromOpenAI and Marshal. The readers and writers are overloads that nest like the
 * JSON does. The only state kept between calls is the counter behind the fallback ids.
 */
#include "translator/gemini.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <deque>
#include <map>

#include "base/encoding.h"
#include "base/fmt.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "translator/anthropic.h"
#include "translator/jsonio.h"

namespace deck::translator {

using jsonio::Ctx;
using jsonio::ObjectWriter;
using json::Value;

namespace {

// The result includes the quotes, so it can be placed directly into raw JSON such as a message's
// Content.
std::string JSONString(std::string_view s) { return json::QuoteJSONString(s, jsonio::kEscapeHTML); }

// Raw text that is absent or the literal null.
bool RawEmpty(std::string_view raw) {
  const std::string_view t = TrimSpace(raw);
  return t.empty() || t == "null";
}

// Decodes raw JSON that is a string. Null, arrays, objects and broken text give nullopt, while ""
// gives an engaged but empty string, so callers that care must test both.
std::optional<std::string> RawString(std::string_view raw) {
  const std::string_view t = TrimSpace(raw);
  // A value that does not open with a quote cannot be a string, so larger arrays and objects are
  // turned away without being parsed.
  if (!HasPrefix(t, "\"")) return std::nullopt;
  auto v = json::ParseValue(t);
  if (!v || !v->is_string()) return std::nullopt;
  return v->text();
}

// Random lower-case hex of n bytes; a counter when the random source fails,
// so ids stay distinct within the process.
std::string RandomHexOr(size_t bytes) {
  if (auto r = RandomBytes(bytes)) return HexEncode(*r);
  static std::atomic<uint64_t> counter{0};
  char buf[40];
  // Two digits per byte, padded with zeros to the width of the random form: for 6 bytes the first
  // fallback is 000000000001. The buffer has room for 39 digits, so a caller asking for 20 bytes
  // or more would get a cut id.
  std::snprintf(buf, sizeof buf, "%0*llx", static_cast<int>(bytes * 2), static_cast<unsigned long long>(++counter));
  return buf;
}

// ---- writing ----

void AppendStrings(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    jsonio::AppendString(out, list[i]);
  }
  out += ']';
}

// Nested writers append to the string that Key returns, so each one has to be ended before the
// outer writer starts its next member.
void Write(std::string& out, const GeminiPart& p) {
  ObjectWriter w(out);
  w.StrIfSet("text", p.Text);
  w.BoolIfSet("thought", p.Thought);
  w.StrIfSet("thoughtSignature", p.ThoughtSignature);
  if (p.InlineData) {
    ObjectWriter b(w.Key("inlineData"));
    b.Str("mimeType", p.InlineData->MimeType);
    // Data is written even when empty, as are fileUri and the function names below; the ids go
    // through StrIfSet instead.
    b.Str("data", p.InlineData->Data);
    b.End();
  }
  if (p.FileData) {
    ObjectWriter f(w.Key("fileData"));
    f.StrIfSet("mimeType", p.FileData->MimeType);
    f.Str("fileUri", p.FileData->FileURI);
    f.End();
  }
  if (p.FunctionCall) {
    ObjectWriter f(w.Key("functionCall"));
    f.StrIfSet("id", p.FunctionCall->ID);
    f.Str("name", p.FunctionCall->Name);
    f.RawIfSet("args", p.FunctionCall->Args);
    f.End();
  }
  if (p.FunctionResponse) {
    ObjectWriter f(w.Key("functionResponse"));
    f.StrIfSet("id", p.FunctionResponse->ID);
    f.Str("name", p.FunctionResponse->Name);
    f.RawIfSet("response", p.FunctionResponse->Response);
    f.End();
  }
  w.End();
}

void Write(std::string& out, const GeminiContent& c) {
  ObjectWriter w(out);
  w.StrIfSet("role", c.Role);
  // The array is written even for a content without parts, which gives "parts":[].
  std::string& parts = w.Key("parts");
  parts += '[';
  for (size_t i = 0; i < c.Parts.size(); ++i) {
    if (i > 0) parts += ',';
    Write(parts, c.Parts[i]);
  }
  parts += ']';
  w.End();
}

void Write(std::string& out, const GeminiTool& t) {
  ObjectWriter w(out);
  // Without declarations the key is left out, so a tool that only carries googleSearch does not
  // get an empty list beside it.
  if (!t.FunctionDeclarations.empty()) {
    std::string& list = w.Key("functionDeclarations");
    list += '[';
    for (size_t i = 0; i < t.FunctionDeclarations.size(); ++i) {
      if (i > 0) list += ',';
      const auto& d = t.FunctionDeclarations[i];
      ObjectWriter dw(list);
      dw.Str("name", d.Name);
      dw.StrIfSet("description", d.Description);
      dw.RawIfSet("parameters", d.Parameters);
      dw.RawIfSet("parametersJsonSchema", d.ParametersJSONSchema);
      dw.End();
    }
    list += ']';
  }
  w.RawIfSet("googleSearch", t.GoogleSearch);
  w.RawIfSet("googleSearchRetrieval", t.GoogleSearchRetrieval);
  w.RawIfSet("codeExecution", t.CodeExecution);
  w.RawIfSet("urlContext", t.URLContext);
  w.End();
}

// Used both by the request writer and by EstimateGeminiTokens, so the estimate measures the same
// text that Marshal would produce.
std::string ToolListJSON(const std::vector<GeminiTool>& tools) {
  std::string out = "[";
  for (size_t i = 0; i < tools.size(); ++i) {
    if (i > 0) out += ',';
    Write(out, tools[i]);
  }
  out += ']';
  return out;
}

void Write(std::string& out, const GeminiRequest& r) {
  ObjectWriter w(out);
  {
    std::string& list = w.Key("contents");
    list += '[';
    for (size_t i = 0; i < r.Contents.size(); ++i) {
      if (i > 0) list += ',';
      Write(list, r.Contents[i]);
    }
    list += ']';
  }
  if (r.SystemInstruction) Write(w.Key("systemInstruction"), *r.SystemInstruction);
  // The list is already JSON, so it is appended as it stands; passing it through a string writer
  // would quote it.
  if (!r.Tools.empty()) w.Key("tools") += ToolListJSON(r.Tools);
  if (r.ToolConfig) {
    ObjectWriter tc(w.Key("toolConfig"));
    if (r.ToolConfig->FunctionCallingConfig) {
      const auto& f = *r.ToolConfig->FunctionCallingConfig;
      ObjectWriter fw(tc.Key("functionCallingConfig"));
      fw.StrIfSet("mode", f.Mode);
      // An empty list is left out, so the output does not distinguish it from a list that was not
      // given.
      if (!f.AllowedFunctionNames.empty()) AppendStrings(fw.Key("allowedFunctionNames"), f.AllowedFunctionNames);
      fw.End();
    }
    tc.End();
  }
  if (r.GenerationConfig) {
    const auto& g = *r.GenerationConfig;
    ObjectWriter gw(w.Key("generationConfig"));
    // Optional numbers are written whenever they hold a value, so an explicit temperature of 0
    // survives. MaxOutputTokens and CandidateCount are no optionals and go through IntIfSet.
    if (g.Temperature) gw.Double("temperature", *g.Temperature);
    if (g.TopP) gw.Double("topP", *g.TopP);
    if (g.TopK) gw.Double("topK", *g.TopK);
    gw.IntIfSet("maxOutputTokens", g.MaxOutputTokens);
    if (!g.StopSequences.empty()) AppendStrings(gw.Key("stopSequences"), g.StopSequences);
    gw.IntIfSet("candidateCount", g.CandidateCount);
    if (g.PresencePenalty) gw.Double("presencePenalty", *g.PresencePenalty);
    if (g.FrequencyPenalty) gw.Double("frequencyPenalty", *g.FrequencyPenalty);
    if (g.Seed) gw.Int("seed", *g.Seed);
    gw.StrIfSet("responseMimeType", g.ResponseMimeType);
    gw.RawIfSet("responseSchema", g.ResponseSchema);
    gw.RawIfSet("responseJsonSchema", g.ResponseJSONSchema);
    gw.RawIfSet("thinkingConfig", g.ThinkingConfig);
    gw.End();
  }
  w.End();
}

void Write(std::string& out, const GeminiResponse& r) {
  ObjectWriter w(out);
  {
    std::string& list = w.Key("candidates");
    list += '[';
    for (size_t i = 0; i < r.Candidates.size(); ++i) {
      if (i > 0) list += ',';
      const auto& c = r.Candidates[i];
      ObjectWriter cw(list);
      // A candidate without content still gets its index, and its content key is left out.
      if (c.Content) Write(cw.Key("content"), *c.Content);
      cw.StrIfSet("finishReason", c.FinishReason);
      cw.Int("index", c.Index);
      cw.End();
    }
    list += ']';
  }
  if (r.UsageMetadata) {
    const auto& u = *r.UsageMetadata;
    ObjectWriter uw(w.Key("usageMetadata"));
    // These three counts are written even at 0; the cached and thought counts go through IntIfSet.
    uw.Int("promptTokenCount", u.PromptTokenCount);
    uw.Int("candidatesTokenCount", u.CandidatesTokenCount);
    uw.Int("totalTokenCount", u.TotalTokenCount);
    uw.IntIfSet("cachedContentTokenCount", u.CachedContentTokenCount);
    uw.IntIfSet("thoughtsTokenCount", u.ThoughtsTokenCount);
    uw.End();
  }
  w.StrIfSet("modelVersion", r.ModelVersion);
  w.StrIfSet("responseId", r.ResponseID);
  w.End();
}

// ---- reading ----

void Read(const Value& v, Ctx& c, GeminiPart& p) {
  // The case numbers in the switch below are positions in this array: "thought" is 1 and
  // "functionCall" is 5. Inserting a key in the middle shifts every later case, and the same holds
  // for the other key arrays among these readers.
  static constexpr std::array<std::string_view, 7> keys{"text",     "thought",      "thoughtSignature", "inlineData",
                                                        "fileData", "functionCall", "functionResponse"};
  static constexpr std::array<std::string_view, 2> blob{"mimeType", "data"};
  static constexpr std::array<std::string_view, 2> file{"mimeType", "fileUri"};
  static constexpr std::array<std::string_view, 3> call{"id", "name", "args"};
  static constexpr std::array<std::string_view, 3> resp{"id", "name", "response"};
  jsonio::Fields(v, c, "GeminiPart", keys, [&](int i, const Value& m) {
    switch (i) {
      case 0: jsonio::ReadString(m, c, "GeminiPart.text", p.Text); break;
      case 1: jsonio::ReadBool(m, c, "GeminiPart.thought", p.Thought); break;
      case 2: jsonio::ReadString(m, c, "GeminiPart.thoughtSignature", p.ThoughtSignature); break;
      case 3:
        // An explicit null is treated like a missing member: the optional stays as it was, so
        // later tests such as if (p.InlineData) do not see an empty blob.
        if (m.is_null()) break;
        // An object that is already there is filled further and not replaced, so fields read
        // before are kept.
        if (!p.InlineData) p.InlineData.emplace();
        jsonio::Fields(m, c, "GeminiBlob", blob, [&](int j, const Value& f) {
          if (j == 0) jsonio::ReadString(f, c, "GeminiBlob.mimeType", p.InlineData->MimeType);
          if (j == 1) jsonio::ReadString(f, c, "GeminiBlob.data", p.InlineData->Data);
        });
        break;
      case 4:
        if (m.is_null()) break;
        if (!p.FileData) p.FileData.emplace();
        jsonio::Fields(m, c, "GeminiFileData", file, [&](int j, const Value& f) {
          if (j == 0) jsonio::ReadString(f, c, "GeminiFileData.mimeType", p.FileData->MimeType);
          if (j == 1) jsonio::ReadString(f, c, "GeminiFileData.fileUri", p.FileData->FileURI);
        });
        break;
      case 5:
        if (m.is_null()) break;
        if (!p.FunctionCall) p.FunctionCall.emplace();
        jsonio::Fields(m, c, "GeminiFunctionCall", call, [&](int j, const Value& f) {
          if (j == 0) jsonio::ReadString(f, c, "GeminiFunctionCall.id", p.FunctionCall->ID);
          if (j == 1) jsonio::ReadString(f, c, "GeminiFunctionCall.name", p.FunctionCall->Name);
          // The arguments stay raw JSON, since their shape depends on the function;
          // modelContentToOpenAI hands them on as text.
          if (j == 2) jsonio::ReadRaw(f, c, p.FunctionCall->Args);
        });
        break;
      case 6:
        if (m.is_null()) break;
        if (!p.FunctionResponse) p.FunctionResponse.emplace();
        jsonio::Fields(m, c, "GeminiFunctionResponse", resp, [&](int j, const Value& f) {
          if (j == 0) jsonio::ReadString(f, c, "GeminiFunctionResponse.id", p.FunctionResponse->ID);
          if (j == 1) jsonio::ReadString(f, c, "GeminiFunctionResponse.name", p.FunctionResponse->Name);
          if (j == 2) jsonio::ReadRaw(f, c, p.FunctionResponse->Response);
        });
        break;
    }
  });
}

void Read(const Value& v, Ctx& c, GeminiContent& out) {
  static constexpr std::array<std::string_view, 2> keys{"role", "parts"};
  jsonio::Fields(v, c, "GeminiContent", keys, [&](int i, const Value& m) {
    if (i == 0) jsonio::ReadString(m, c, "GeminiContent.role", out.Role);
    if (i == 1) {
      jsonio::ReadList(m, c, "GeminiContent.parts", out.Parts, [&](const Value& e, GeminiPart& p) { Read(e, c, p); });
    }
  });
}

// Shared by the generate request and the count-tokens request, which pass their own field name.
void ReadContents(const Value& m, Ctx& c, std::string_view field, std::vector<GeminiContent>& out) {
  jsonio::ReadList(m, c, field, out, [&](const Value& e, GeminiContent& x) { Read(e, c, x); });
}

void Read(const Value& v, Ctx& c, GeminiTool& out) {
  static constexpr std::array<std::string_view, 5> keys{"functionDeclarations", "googleSearch",
                                                        "googleSearchRetrieval", "codeExecution", "urlContext"};
  static constexpr std::array<std::string_view, 4> dkeys{"name", "description", "parameters",
                                                         "parametersJsonSchema"};
  jsonio::Fields(v, c, "GeminiTool", keys, [&](int i, const Value& m) {
    switch (i) {
      case 0:
        jsonio::ReadList(m, c, "GeminiTool.functionDeclarations", out.FunctionDeclarations,
                         [&](const Value& e, GeminiFunctionDeclaration& d) {
                           jsonio::Fields(e, c, "GeminiFunctionDeclaration", dkeys, [&](int j, const Value& f) {
                             if (j == 0) jsonio::ReadString(f, c, "GeminiFunctionDeclaration.name", d.Name);
                             if (j == 1)
                               jsonio::ReadString(f, c, "GeminiFunctionDeclaration.description", d.Description);
                             if (j == 2) jsonio::ReadRaw(f, c, d.Parameters);
                             if (j == 3) jsonio::ReadRaw(f, c, d.ParametersJSONSchema);
                           });
                         });
        break;
      // These four built-in tools are kept raw. GeminiRequestToOpenAI does not look at them; it
      // takes only the function declarations from a tool.
      case 1: jsonio::ReadRaw(m, c, out.GoogleSearch); break;
      case 2: jsonio::ReadRaw(m, c, out.GoogleSearchRetrieval); break;
      case 3: jsonio::ReadRaw(m, c, out.CodeExecution); break;
      case 4: jsonio::ReadRaw(m, c, out.URLContext); break;
    }
  });
}

void Read(const Value& v, Ctx& c, GeminiGenerationConfig& g) {
  static constexpr std::array<std::string_view, 13> keys{
      "temperature",      "topP",           "topK",           "maxOutputTokens",    "stopSequences",
      "candidateCount",   "presencePenalty", "frequencyPenalty", "seed",             "responseMimeType",
      "responseSchema",   "responseJsonSchema", "thinkingConfig"};
  jsonio::Fields(v, c, "GeminiGenerationConfig", keys, [&](int i, const Value& m) {
    switch (i) {
      // Values read into an optional can tell a missing member from an explicit 0, which
      // applyGenerationConfig passes on unchanged.
      case 0: jsonio::ReadOptDouble(m, c, "GeminiGenerationConfig.temperature", g.Temperature); break;
      case 1: jsonio::ReadOptDouble(m, c, "GeminiGenerationConfig.topP", g.TopP); break;
      case 2: jsonio::ReadOptDouble(m, c, "GeminiGenerationConfig.topK", g.TopK); break;
      case 3: jsonio::ReadInt(m, c, "GeminiGenerationConfig.maxOutputTokens", g.MaxOutputTokens); break;
      case 4: jsonio::ReadStringList(m, c, "GeminiGenerationConfig.stopSequences", g.StopSequences); break;
      case 5: jsonio::ReadInt(m, c, "GeminiGenerationConfig.candidateCount", g.CandidateCount); break;
      case 6: jsonio::ReadOptDouble(m, c, "GeminiGenerationConfig.presencePenalty", g.PresencePenalty); break;
      case 7: jsonio::ReadOptDouble(m, c, "GeminiGenerationConfig.frequencyPenalty", g.FrequencyPenalty); break;
      case 8: jsonio::ReadOptInt(m, c, "GeminiGenerationConfig.seed", g.Seed); break;
      case 9: jsonio::ReadString(m, c, "GeminiGenerationConfig.responseMimeType", g.ResponseMimeType); break;
      case 10: jsonio::ReadRaw(m, c, g.ResponseSchema); break;
      case 11: jsonio::ReadRaw(m, c, g.ResponseJSONSchema); break;
      case 12: jsonio::ReadRaw(m, c, g.ThinkingConfig); break;
    }
  });
}

void Read(const Value& v, Ctx& c, GeminiRequest& r) {
  static constexpr std::array<std::string_view, 5> keys{"contents", "systemInstruction", "tools", "toolConfig",
                                                        "generationConfig"};
  static constexpr std::array<std::string_view, 1> tckeys{"functionCallingConfig"};
  static constexpr std::array<std::string_view, 2> fckeys{"mode", "allowedFunctionNames"};
  jsonio::Fields(v, c, "GeminiRequest", keys, [&](int i, const Value& m) {
    switch (i) {
      case 0: ReadContents(m, c, "GeminiRequest.contents", r.Contents); break;
      case 1:
        if (m.is_null()) break;
        // Created before the read because Read fills an existing content; an object without parts
        // thus still counts as a given instruction, but adds no text later.
        if (!r.SystemInstruction) r.SystemInstruction.emplace();
        Read(m, c, *r.SystemInstruction);
        break;
      case 2:
        jsonio::ReadList(m, c, "GeminiRequest.tools", r.Tools, [&](const Value& e, GeminiTool& t) { Read(e, c, t); });
        break;
      case 3:
        if (m.is_null()) break;
        if (!r.ToolConfig) r.ToolConfig.emplace();
        // There is only one key, so the index is not needed. The null test has to come before
        // emplace, or a null config would look like one that was given.
        jsonio::Fields(m, c, "GeminiToolConfig", tckeys, [&](int, const Value& f) {
          if (f.is_null()) return;
          auto& fc = r.ToolConfig->FunctionCallingConfig;
          if (!fc) fc.emplace();
          jsonio::Fields(f, c, "GeminiFunctionCallingConfig", fckeys, [&](int j, const Value& x) {
            if (j == 0) jsonio::ReadString(x, c, "GeminiFunctionCallingConfig.mode", fc->Mode);
            if (j == 1)
              jsonio::ReadStringList(x, c, "GeminiFunctionCallingConfig.allowedFunctionNames",
                                     fc->AllowedFunctionNames);
          });
        });
        break;
      case 4:
        if (m.is_null()) break;
        if (!r.GenerationConfig) r.GenerationConfig.emplace();
        Read(m, c, *r.GenerationConfig);
        break;
    }
  });
}

// ---- conversion ----

std::string joinTextParts(const std::vector<GeminiPart>& parts) {
  std::vector<std::string> texts;
  for (const auto& p : parts) {
    // Thoughts are left out, and so are parts without text such as blobs. The rest is joined with
    // blank lines between, so an empty result means there was nothing to say.
    if (!p.Thought && !p.Text.empty()) texts.push_back(p.Text);
  }
  return Join(texts, "\n\n");
}

// Rebuilds the schema from the leaves up and leaves the input untouched. Arrays are walked element
// by element, and values that are neither array nor object are copied. It recurses once per level,
// so it relies on the depth limit its caller sets when parsing.
Value normalizeSchemaNode(const Value& v) {
  if (v.is_array()) {
    Value out = Value::Array();
    for (const auto& e : v.items()) out.Push(normalizeSchemaNode(e));
    return out;
  }
  if (!v.is_object()) return v;
  Value out = Value::Object();
  for (const auto& m : v.members()) {
    // Both keywords are dropped without a replacement: {"type":"STRING","nullable":true} becomes
    // {"type":"string"}.
    if (m.key == "nullable" || m.key == "propertyOrdering") continue;
    if (m.key == "type" && m.value.is_string()) {
      // An unspecified type is removed, leaving the node without a type keyword, instead of being
      // lower-cased into a name JSON Schema does not know.
      if (m.value.text() == "TYPE_UNSPECIFIED") continue;
      out.Set(m.key, Value::String(ToLowerASCII(m.value.text())));
      continue;
    }
    if (m.key == "properties" && m.value.is_object()) {
      // Member names here are property names, never keywords.
      Value props = Value::Object();
      // The names are copied and only their schemas are normalized, so a property that is itself
      // called "nullable" or "type" is not dropped or lower-cased.
      for (const auto& p : m.value.members()) props.Set(p.key, normalizeSchemaNode(p.value));
      out.Set(m.key, std::move(props));
      continue;
    }
    out.Set(m.key, normalizeSchemaNode(m.value));
  }
  return out;
}

// The walk above recurses once per level: deeper schemas are refused, well
// inside what a small thread stack holds.
constexpr size_t kMaxGeminiSchemaDepth = 256;

// Gemini's OpenAPI-flavoured schema (upper-case types, nullable) as plain
// JSON Schema; text that does not parse passes unchanged.
Result<std::string> normalizeGeminiSchema(std::string_view schema) {
  auto v = json::ParseValue(schema, json::ParseOptions{.max_depth = kMaxGeminiSchemaDepth});
  if (!v) {
    const auto* se = v.error().As<json::SyntaxError>();
    // The depth error is told apart from other syntax errors by the end of its message. If the
    // parser's wording changes, schemas that are too deep would take the path below and go out
    // unchanged instead of being refused.
    if (se != nullptr && se->msg.ends_with("exceeded max depth"))
      return Fail(Sprintf("schema nests deeper than %d levels", kMaxGeminiSchemaDepth));
    return std::string(schema);
  }
  // Keys are sorted, so the same schema gives the same text whatever the order of its members was.
  return json::Encode(normalizeSchemaNode(*v),
                      json::EncodeOptions{.sort_keys = true, .escape_html = true, .float64_numbers = true});
}

// parametersJsonSchema wins and is passed on verbatim; parameters is used only without it and is
// normalized first. With neither, an object schema without properties is returned, so each
// declared function has a schema. The only failure is a schema nested too deeply.
Result<RawJSON> declarationSchema(const GeminiFunctionDeclaration& d) {
  if (!RawEmpty(d.ParametersJSONSchema)) return d.ParametersJSONSchema;
  if (!RawEmpty(d.Parameters)) return normalizeGeminiSchema(d.Parameters);
  return RawJSON(R"({"type":"object","properties":{}})");
}

// Turns a token budget into an effort word: 4096 is still "low", 4097 and 12000 are "medium",
// 12001 is "high". A config that is missing, does not decode, or has no positive budget gives an
// empty string, so no effort is asked for and the request does not fail.
std::string geminiEffort(std::string_view thinking) {
  if (thinking.empty()) return {};
  std::optional<int64_t> budget;
  static constexpr std::array<std::string_view, 1> keys{"thinkingBudget"};
  auto r = jsonio::Decode(thinking, [&](const Value& v, Ctx& c) {
    jsonio::Fields(v, c, "thinkingConfig", keys,
                   [&](int, const Value& m) { jsonio::ReadOptInt(m, c, "thinkingConfig.thinkingBudget", budget); });
  });
  if (!r || !budget || *budget <= 0) return {};
  if (*budget <= 4096) return "low";
  if (*budget <= 12000) return "medium";
  return "high";
}

constexpr std::string_view kJSONOnly = "Respond with a single JSON object only (no prose, no code fences).";
constexpr std::string_view kJSONSchema =
    "Respond with a single JSON object only (no prose, no code fences) that conforms to this JSON schema:\n";

// Does two jobs: it copies the sampling settings into out, and it returns a hint that the caller
// must add to the system message. An empty string means no hint is needed. An error comes only
// from a responseSchema that nests too deeply.
Result<std::string> applyGenerationConfig(const GeminiGenerationConfig* g, OpenAIRequest& out) {
  if (g == nullptr) return std::string();
  out.Temperature = g->Temperature;
  out.TopP = g->TopP;
  out.PresencePenalty = g->PresencePenalty;
  out.FrequencyPenalty = g->FrequencyPenalty;
  out.Seed = g->Seed;
  out.MaxTokens = g->MaxOutputTokens;
  out.Stop = g->StopSequences;
  out.ReasoningEffort = geminiEffort(g->ThinkingConfig);
  // Schemas matter only together with the JSON type; for any other type they are ignored here.
  if (!EqualFold(TrimSpace(g->ResponseMimeType), "application/json")) return std::string();
  // The response format asks for some JSON object and carries no schema; the schema reaches the
  // model only through the hint text.
  out.ResponseFormat = R"({"type":"json_object"})";
  std::string schema;
  // As with declarations, the plain JSON Schema wins and is passed verbatim, and only the Gemini
  // form is normalized.
  if (!g->ResponseJSONSchema.empty()) {
    schema = g->ResponseJSONSchema;
  } else if (!g->ResponseSchema.empty()) {
    auto normal = normalizeGeminiSchema(g->ResponseSchema);
    if (!normal) return Fail(Errorf("responseSchema: %w", normal.error()));
    schema = std::move(*normal);
  }
  // A schema that is missing or the literal null falls back to the hint without one.
  if (RawEmpty(schema)) return std::string(kJSONOnly);
  return std::string(kJSONSchema) + schema;
}

// Gives the raw JSON for the tool choice. Case and surrounding spaces in the mode do not matter,
// and an unknown or empty mode gives empty text, which leaves the choice unset.
RawJSON geminiToolChoice(const GeminiFunctionCallingConfig& f) {
  const std::string mode = ToUpperASCII(TrimSpace(f.Mode));
  if (mode == "ANY") {
    // Exactly one allowed name can be expressed as a forced function. With none or several,
    // "required" only says that some tool must be called, without narrowing which.
    if (f.AllowedFunctionNames.size() == 1) {
      return "{\"function\":{\"name\":" + JSONString(f.AllowedFunctionNames[0]) + "},\"type\":\"function\"}";
    }
    return "\"required\"";
  }
  if (mode == "AUTO" || mode == "VALIDATED") return "\"auto\"";
  if (mode == "NONE") return "\"none\"";
  return {};
}

// Call ids issued for one request, queued per function name until answered.
class callIDAllocator {
 public:
  std::string forCall(const GeminiFunctionCall& call, size_t content, size_t position) {
    std::string id(TrimSpace(call.ID));
    // Built from positions and not from random bytes, so converting the same conversation again
    // gives the same ids: the second call in contents[2] becomes call_2_1.
    if (id.empty()) id = Sprintf("call_%d_%d", content, position);
    // Queued under the function name, because a response without an id can only be matched by
    // name.
    queues_[call.Name].push_back(id);
    return id;
  }
  // Finds the call that a response answers. An id that is still queued under this name is taken
  // first, wherever it stands in the queue. Otherwise the oldest open call of that name is used,
  // even if the response brought another id. With call_1_0 and call_1_1 open for one function, two
  // responses without ids get them in that order.
  std::string forResponse(const GeminiFunctionResponse& resp) {
    const std::string id(TrimSpace(resp.ID));
    auto& q = queues_[resp.Name];
    if (!id.empty()) {
      if (auto it = std::find(q.begin(), q.end(), id); it != q.end()) {
        q.erase(it);
        return id;
      }
    }
    // No call of this name is waiting, so the response keeps its own id. An empty one tells
    // userContentToOpenAI to write the result as text; any other ends up with repairToolPairing.
    if (q.empty()) return id;
    std::string oldest = std::move(q.front());
    q.pop_front();
    return oldest;
  }

 private:
  std::map<std::string, std::deque<std::string>> queues_;
};

// Builds one assistant message from a model turn, with all text in the content and all calls in
// the list. Thoughts are skipped. When nothing remains, nullopt keeps an empty assistant message
// out of the conversation. Each call goes through ids, so turns must be converted in order for
// later responses to find it.
std::optional<OpenAIMessage> modelContentToOpenAI(const GeminiContent& content, size_t position,
                                                  callIDAllocator& ids) {
  std::string text;
  std::vector<OpenAIToolCall> calls;
  size_t call_pos = 0;
  for (const auto& p : content.Parts) {
    if (p.Thought) continue;
    if (p.FunctionCall) {
      std::string args(TrimSpace(p.FunctionCall->Args));
      // Arguments has to be JSON text, so a call without arguments gets an empty object.
      if (args.empty() || args == "null") args = "{}";
      // call_pos counts calls only, not parts, so text between two calls does not change their
      // generated ids.
      calls.push_back(OpenAIToolCall{.ID = ids.forCall(*p.FunctionCall, position, call_pos++),
                                     .Type = "function",
                                     .Function = {.Name = p.FunctionCall->Name, .Arguments = args}});
      continue;
    }
    if (p.FunctionResponse || p.InlineData || p.FileData) continue;
    // Added without a separator, unlike user text, which is joined with blank lines.
    text += p.Text;
  }
  if (text.empty() && calls.empty()) return std::nullopt;
  OpenAIMessage m;
  m.Role = "assistant";
  // For a turn with calls only, this is a quoted empty string, so Content is still valid JSON.
  m.Content = JSONString(text);
  m.ToolCalls = std::move(calls);
  return m;
}

// Unwraps the common single-member form: {"output":"ok"} gives ok. With a second member, another
// key, or a value that is not a string, the raw JSON is kept, so nothing is lost.
std::string functionResponseText(std::string_view raw) {
  if (RawEmpty(raw)) return {};
  auto v = json::ParseValue(TrimSpace(raw));
  if (v && v->is_object() && v->members().size() == 1) {
    const auto& m = v->members()[0];
    if ((m.key == "output" || m.key == "content" || m.key == "result") && m.value.is_string()) return m.value.text();
  }
  return std::string(raw);
}

struct userItem {
  bool image = false;
  std::string text;  // the text, or the image URL
};

// Splits a user turn in two. Function results go straight into out as tool messages, while
// everything else is collected in items and added afterwards as one user message. The results
// therefore come right after the assistant message with the calls, even when text stood before
// them in the turn; repairToolPairing relies on that order.
void userContentToOpenAI(const GeminiContent& content, callIDAllocator& ids, std::vector<OpenAIMessage>& out) {
  std::vector<userItem> items;
  bool has_image = false;
  for (const auto& p : content.Parts) {
    if (p.Thought) continue;
    if (p.FunctionResponse) {
      const std::string id = ids.forResponse(*p.FunctionResponse);
      const std::string text = functionResponseText(p.FunctionResponse->Response);
      if (!id.empty()) {
        OpenAIMessage tool;
        tool.Role = "tool";
        tool.ToolCallID = id;
        tool.Content = JSONString(text);
        out.push_back(std::move(tool));
      } else {
        // A result that matches no call cannot be a tool message, so it is kept as text that names
        // the function.
        items.push_back({false, Sprintf("[result of %s]\n%s", p.FunctionResponse->Name, text)});
      }
    } else if (p.InlineData) {
      // Lower-cased and trimmed first, so " Image/PNG " is seen as an image and gives
      // data:image/png;base64, followed by the data.
      const std::string media = ToLowerASCII(TrimSpace(p.InlineData->MimeType));
      if (HasPrefix(media, "image/") && !p.InlineData->Data.empty()) {
        items.push_back({true, "data:" + media + ";base64," + p.InlineData->Data});
        has_image = true;
      } else {
        // What cannot be passed on leaves a note in its place, so the model can tell that
        // something was attached.
        items.push_back(
            {false, Sprintf("[%s attachment — not forwarded to this upstream]", media.empty() ? "unknown type" : media)});
      }
    } else if (p.FileData) {
      const std::string& media = p.FileData->MimeType;
      items.push_back({false, Sprintf("[file %s (%s) — not forwarded to this upstream]", p.FileData->FileURI,
                                      TrimSpace(media).empty() ? std::string("unknown type") : media)});
    } else if (p.FunctionCall) {
      // A call in a user turn is only shown as text. It is not registered with ids, so no later
      // response can be matched to it.
      items.push_back({false, Sprintf("[function call %s %s]", p.FunctionCall->Name, p.FunctionCall->Args)});
    } else if (!p.Text.empty()) {
      items.push_back({false, p.Text});
    }
  }
  // A turn that held only function results or thoughts adds no user message.
  if (items.empty()) return;
  OpenAIMessage user;
  user.Role = "user";
  // The array form is used only when there is an image. Otherwise all items are joined into one
  // string with blank lines between.
  if (has_image) {
    std::string arr = "[";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) arr += ',';
      if (items[i].image) {
        // Items keep the order of the parts, so text before and after an image stays on its side.
        arr += "{\"image_url\":{\"url\":" + JSONString(items[i].text) + "},\"type\":\"image_url\"}";
      } else {
        arr += "{\"text\":" + JSONString(items[i].text) + ",\"type\":\"text\"}";
      }
    }
    arr += ']';
    user.Content = std::move(arr);
  } else {
    std::vector<std::string> texts;
    for (auto& it : items) texts.push_back(std::move(it.text));
    user.Content = JSONString(Join(texts, "\n\n"));
  }
  out.push_back(std::move(user));
}

// Adds up sizes in bytes, not tokens; EstimateGeminiTokens does the division. Thought text counts
// here too, although the conversion drops it.
int64_t countContents(const std::vector<GeminiContent>& contents) {
  int64_t n = 0;
  for (const auto& c : contents) {
    for (const auto& p : c.Parts) {
      n += static_cast<int64_t>(p.Text.size());
      if (p.FunctionCall) n += static_cast<int64_t>(p.FunctionCall->Args.size() + p.FunctionCall->Name.size());
      if (p.FunctionResponse) {
        n += static_cast<int64_t>(p.FunctionResponse->Response.size() + p.FunctionResponse->Name.size());
      }
      // A blob adds a fixed amount whatever its size, so base64 data does not swamp the estimate.
      // After the division by four it is worth 258.
      if (p.InlineData) n += 1032;
    }
  }
  return n;
}

}  // namespace

std::string Marshal(const GeminiRequest& v) {
  std::string out;
  Write(out, v);
  return out;
}

std::string Marshal(const GeminiResponse& v) {
  std::string out;
  Write(out, v);
  return out;
}

std::string Marshal(const GeminiCountTokensResponse& v) {
  std::string out;
  ObjectWriter w(out);
  w.Int("totalTokens", v.TotalTokens);
  w.End();
  return out;
}

// Wraps the three fields in an outer "error" object and writes them even when empty or 0. The
// inner writer ends before the outer one.
std::string Marshal(const GeminiError& v) {
  std::string out;
  ObjectWriter w(out);
  {
    ObjectWriter b(w.Key("error"));
    b.Int("code", v.Error.Code);
    b.Str("message", v.Error.Message);
    b.Str("status", v.Error.Status);
    b.End();
  }
  w.End();
  return out;
}

// Only members found in data are stored, so fields of out that data does not mention keep their
// values; pass a fresh struct to get the request alone.
Result<void> Unmarshal(std::string_view data, GeminiRequest& out) {
  return jsonio::Decode(data, [&](const Value& v, Ctx& c) { Read(v, c, out); });
}

// Takes the contents at the top level or inside a full generate request. Both may be filled here;
// EstimateGeminiTokens then prefers the full request.
Result<void> Unmarshal(std::string_view data, GeminiCountTokensRequest& out) {
  static constexpr std::array<std::string_view, 2> keys{"contents", "generateContentRequest"};
  return jsonio::Decode(data, [&](const Value& v, Ctx& c) {
    jsonio::Fields(v, c, "GeminiCountTokensRequest", keys, [&](int i, const Value& m) {
      if (i == 0) ReadContents(m, c, "GeminiCountTokensRequest.contents", out.Contents);
      if (i == 1 && !m.is_null()) {
        if (!out.GenerateContentRequest) out.GenerateContentRequest.emplace();
        Read(m, c, *out.GenerateContentRequest);
      }
    });
  });
}

Result<void> Unmarshal(std::string_view data, GeminiResponse& out) {
  static constexpr std::array<std::string_view, 4> keys{"candidates", "usageMetadata", "modelVersion", "responseId"};
  static constexpr std::array<std::string_view, 3> ckeys{"content", "finishReason", "index"};
  static constexpr std::array<std::string_view, 5> ukeys{"promptTokenCount", "candidatesTokenCount",
                                                         "totalTokenCount", "cachedContentTokenCount",
                                                         "thoughtsTokenCount"};
  return jsonio::Decode(data, [&](const Value& v, Ctx& c) {
    jsonio::Fields(v, c, "GeminiResponse", keys, [&](int i, const Value& m) {
      switch (i) {
        case 0:
          jsonio::ReadList(m, c, "GeminiResponse.candidates", out.Candidates,
                           [&](const Value& e, GeminiCandidate& cand) {
                             jsonio::Fields(e, c, "GeminiCandidate", ckeys, [&](int j, const Value& f) {
                               if (j == 0 && !f.is_null()) {
                                 if (!cand.Content) cand.Content.emplace();
                                 Read(f, c, *cand.Content);
                               }
                               if (j == 1) jsonio::ReadString(f, c, "GeminiCandidate.finishReason", cand.FinishReason);
                               if (j == 2) jsonio::ReadInt(f, c, "GeminiCandidate.index", cand.Index);
                             });
                           });
          break;
        case 1:
          if (m.is_null()) break;
          if (!out.UsageMetadata) out.UsageMetadata.emplace();
          jsonio::Fields(m, c, "GeminiUsageMetadata", ukeys, [&](int j, const Value& f) {
            auto& u = *out.UsageMetadata;
            // The order must match ukeys, because the key's position picks the target. Swapping
            // two entries in only one of the lists would mix up counts without any error.
            int64_t* dst[] = {&u.PromptTokenCount, &u.CandidatesTokenCount, &u.TotalTokenCount,
                              &u.CachedContentTokenCount, &u.ThoughtsTokenCount};
            jsonio::ReadInt(f, c, "GeminiUsageMetadata", *dst[j]);
          });
          break;
        case 2: jsonio::ReadString(m, c, "GeminiResponse.modelVersion", out.ModelVersion); break;
        case 3: jsonio::ReadString(m, c, "GeminiResponse.responseId", out.ResponseID); break;
      }
    });
  });
}

// Converts a whole request, or fails when the request, the model name or the contents are missing,
// or when a schema is too deep. Parts that have no counterpart do not cause a failure; they are
// dropped or described in text by the turn converters.
Result<OpenAIRequest> GeminiRequestToOpenAI(std::string_view model, const GeminiRequest* req, bool stream) {
  if (req == nullptr) return Fail("nil gemini request");
  // "models/abc" and "abc" give the same name, and a bare "models/" ends up empty and is refused.
  const std::string_view name = TrimPrefix(TrimSpace(model), "models/");
  if (name.empty()) return Fail("model is required");
  if (req->Contents.empty()) return Fail("contents is required");

  OpenAIRequest out;
  out.Model = std::string(name);
  out.Stream = stream;
  // A chat stream reports token usage only when asked to.
  if (stream) out.StreamOpts = StreamOptions{.IncludeUsage = true};

  std::vector<std::string> system;
  if (req->SystemInstruction) {
    if (std::string s = joinTextParts(req->SystemInstruction->Parts); !s.empty()) system.push_back(std::move(s));
  }
  const GeminiGenerationConfig* gen = req->GenerationConfig ? &*req->GenerationConfig : nullptr;
  // Has to run before the system message is built, because the JSON hint it returns becomes part
  // of it.
  auto hint = applyGenerationConfig(gen, out);
  if (!hint) return Fail(hint.error());
  if (!hint->empty()) system.push_back(std::move(*hint));
  // The instruction and the hint share one system message at the front; without either, no system
  // message is written.
  if (!system.empty()) {
    OpenAIMessage m;
    m.Role = "system";
    m.Content = JSONString(Join(system, "\n\n"));
    out.Messages.push_back(std::move(m));
  }

  // One allocator serves all turns, because a call in one turn is answered in a later one.
  callIDAllocator ids;
  for (size_t i = 0; i < req->Contents.size(); ++i) {
    const auto& c = req->Contents[i];
    // Any other role, including an empty one, is treated as the user's.
    if (c.Role == "model" || c.Role == "assistant") {
      if (auto m = modelContentToOpenAI(c, i, ids)) out.Messages.push_back(std::move(*m));
    } else {
      userContentToOpenAI(c, ids, out.Messages);
    }
  }
  // Done once all turns are converted, since whether a call was answered shows only in the
  // messages after it.
  out.Messages = repairToolPairing(out.Messages);

  for (const auto& t : req->Tools) {
    for (const auto& d : t.FunctionDeclarations) {
      // A declaration with a blank name could not be called, so it is left out.
      if (TrimSpace(d.Name).empty()) continue;
      auto params = declarationSchema(d);
      // One schema that is too deep fails the whole request, and the message names the function it
      // belongs to.
      if (!params) return Fail(Errorf("function %q parameters: %w", d.Name, params.error()));
      out.Tools.push_back(OpenAITool{
          .Type = "function",
          .Function = {.Name = d.Name, .Description = d.Description, .Parameters = std::move(*params)}});
    }
  }
  // Set only when at least one tool was kept above; a choice without tools would have nothing to
  // refer to.
  if (!out.Tools.empty() && req->ToolConfig && req->ToolConfig->FunctionCallingConfig) {
    out.ToolChoice = geminiToolChoice(*req->ToolConfig->FunctionCallingConfig);
  }
  return out;
}

// Builds a single candidate from the first choice; further choices are not looked at. The parts
// come in a fixed order: reasoning marked as a thought, then text, then one part per tool call.
GeminiResponse GeminiResponseFromOpenAI(const OpenAIResponse& resp, std::string_view model) {
  GeminiResponse out;
  out.ResponseID = geminiResponseID(resp.ID);
  out.UsageMetadata = GeminiUsageFromOpenAI(resp.Usage);
  out.ModelVersion = std::string(model);
  GeminiCandidate cand;
  cand.Content = GeminiContent{.Role = "model"};
  // Even without choices the client gets one candidate, with the model role, no parts and a normal
  // finish.
  if (resp.Choices.empty()) {
    cand.FinishReason = "STOP";
  } else {
    const auto& choice = resp.Choices[0];
    const auto& msg = choice.Message;
    auto& parts = cand.Content->Parts;
    if (!msg.ReasoningContent.empty()) parts.push_back(GeminiPart{.Text = msg.ReasoningContent, .Thought = true});
    // Content that is null, not a string or empty adds no text part, as is usual for an answer
    // made of tool calls only.
    if (auto text = RawString(msg.Content); text && !text->empty()) parts.push_back(GeminiPart{.Text = *text});
    for (size_t i = 0; i < msg.ToolCalls.size(); ++i) {
      const auto& call = msg.ToolCalls[i];
      parts.push_back(GeminiPart{.FunctionCall = GeminiFunctionCall{
                                     .ID = orGeneratedCallID(call.ID, static_cast<int64_t>(i)),
                                     .Name = call.Function.Name,
                                     .Args = argsObject(call.Function.Arguments)}});
    }
    cand.FinishReason = GeminiFinishReason(choice.FinishReason);
  }
  out.Candidates.push_back(std::move(cand));
  return out;
}

// A rough estimate of one token per four bytes, rounded down, plus one: 400 bytes give 101, 3
// bytes give 1. Only a request with nothing to count gives 0.
int64_t EstimateGeminiTokens(const GeminiCountTokensRequest* req) {
  if (req == nullptr) return 0;
  int64_t n = 0;
  // With a full request the system instruction and the tools count as well, and the contents at
  // the top level are ignored.
  if (req->GenerateContentRequest) {
    const auto& g = *req->GenerateContentRequest;
    if (g.SystemInstruction) n += static_cast<int64_t>(joinTextParts(g.SystemInstruction->Parts).size());
    if (!g.Tools.empty()) n += static_cast<int64_t>(ToolListJSON(g.Tools).size());
    n += countContents(g.Contents);
  } else {
    n += countContents(req->Contents);
  }
  return n == 0 ? 0 : n / 4 + 1;
}

// Copies the messages so that each tool call is answered by a tool message before any other
// message follows. pending holds the calls still open. For an assistant with calls a and b, a
// result for a, then a user message, the output is assistant, result a, a placeholder for b, user.
std::vector<OpenAIMessage> repairToolPairing(const std::vector<OpenAIMessage>& msgs) {
  std::vector<OpenAIMessage> out;
  out.reserve(msgs.size());
  std::vector<std::string> pending;
  auto answerPending = [&] {
    for (const auto& id : pending) {
      OpenAIMessage m;
      m.Role = "tool";
      m.ToolCallID = id;
      m.Content = JSONString("[no result was recorded for this call]");
      out.push_back(std::move(m));
    }
    pending.clear();
  };
  for (const auto& m : msgs) {
    if (m.Role == "tool") {
      if (auto it = std::find(pending.begin(), pending.end(), m.ToolCallID); it != pending.end()) {
        pending.erase(it);
        out.push_back(m);
        continue;
      }
      // This result answers no open call. It becomes a user message, so open calls must be
      // answered first, or that message would stand between them and their results. A real result
      // arriving later for such a call then lands here too, as does a second result for the same
      // call.
      answerPending();
      OpenAIMessage user;
      user.Role = "user";
      // The old id stays visible in the text. Content that is not a JSON string leaves only the
      // heading line.
      user.Content = JSONString("[tool result " + m.ToolCallID + "]\n" + RawString(m.Content).value_or(""));
      out.push_back(std::move(user));
      continue;
    }
    answerPending();
    out.push_back(m);
    for (const auto& c : m.ToolCalls) pending.push_back(c.ID);
  }
  // The conversation may end with calls still open; they need placeholders as well.
  answerPending();
  return out;
}

// Returns a given id exactly as it came, spaces included, so it still matches later. A blank one
// becomes "call_", the position and 12 hex digits; the random part keeps ids from different
// responses apart, where the position alone would repeat.
std::string orGeneratedCallID(std::string_view id, int64_t position) {
  if (!TrimSpace(id).empty()) return std::string(id);
  return Sprintf("call_%d_%s", position, RandomHexOr(6));
}

// "chatcmpl-abc" gives "abc", and an id without the prefix is kept whole. If nothing is left, 16
// hex digits take its place.
std::string geminiResponseID(std::string_view chatID) {
  const std::string_view rest = TrimPrefix(chatID, "chatcmpl-");
  if (!rest.empty()) return std::string(rest);
  return RandomHexOr(8);
}

GeminiUsageMetadata GeminiUsageFromOpenAI(const OpenAIUsage& u) {
  // Chat counts reasoning inside the completion tokens, while the result lists it separately, so
  // it is subtracted: 120 completion tokens with 50 of reasoning give 70 candidate and 50 thought
  // tokens. The floor of 0 covers an upstream that reports more reasoning than completion. A total
  // of 0 is replaced by prompt plus completion, which already contains the reasoning.
  const int64_t reasoning = u.CompletionTokensDetails.ReasoningTokens;
  return GeminiUsageMetadata{
      .PromptTokenCount = u.PromptTokens,
      .CandidatesTokenCount = std::max<int64_t>(0, u.CompletionTokens - reasoning),
      .TotalTokenCount = u.TotalTokens != 0 ? u.TotalTokens : u.PromptTokens + u.CompletionTokens,
      .CachedContentTokenCount = u.PromptTokensDetails.CachedTokens,
      .ThoughtsTokenCount = reasoning,
  };
}

// Tool calls also end in "STOP", since the calls themselves show in the parts. A missing reason
// counts as a normal stop, while an unfamiliar one becomes "OTHER".
std::string GeminiFinishReason(std::string_view chatFinish) {
  if (chatFinish.empty() || chatFinish == "stop" || chatFinish == "tool_calls" || chatFinish == "function_call") {
    return "STOP";
  }
  if (chatFinish == "length") return "MAX_TOKENS";
  if (chatFinish == "content_filter") return "SAFETY";
  return "OTHER";
}

}  // namespace deck::translator

/*
 * Turns the typed configuration documents into ordered JSON and back, and builds their starting
 * values and the Markdown text of the Gemini instructions. Both directions walk a record's field
 * descriptions, so one generic encoder and one generic decoder serve all documents, and a macro
 * stamps out the public overloads per document type. Writing recurses through Encode and
 * EncodeRecord; reading goes through a Decoder that notes the first mismatch, carries on, and has
 * it reported at the end.
 */
#include "config/documents.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/strings.h"

namespace deck::config {

namespace {

using Json = nlohmann::ordered_json;

// ---- writing

template <class V>
bool IsEmpty(const V& v) {
  // Decides what a kOmitEmpty field leaves out: an empty text, false, 0, and a list or map that is
  // unset or has no entries. On reading, a key left out this way keeps whatever the target already
  // held.
  if constexpr (std::is_same_v<V, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<V, bool>) {
    return !v;
  } else if constexpr (std::is_same_v<V, int64_t>) {
    return v == 0;
  } else if constexpr (OptVector<V>::value || OptMap<V>::value) {
    return !v || v->empty();
  } else {
    return false;  // a nested record is never left out
  }
}

// Declared ahead because the two encoders call each other, and a call with a std::string or a bool
// would not be found later by argument-dependent lookup.
template <class V>
Json Encode(const V& v);

template <IsRecord R>
Json EncodeRecord(const R& rec) {
  Json out = Json::object();
  ForEachField<R>([&](const auto& d) {
    const auto& value = rec.*(d.member);
    if (d.omitEmpty() && IsEmpty(value)) return;
    out[std::string(d.json)] = Encode(value);
  });
  return out;
}

template <class V>
Json Encode(const V& v) {
  if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, bool> || std::is_same_v<V, int64_t>) {
    return Json(v);
  } else if constexpr (OptVector<V>::value) {
    // An unset list becomes null and an empty one [], which keeps the two apart for fields without
    // kOmitEmpty.
    if (!v) return Json(nullptr);
    Json out = Json::array();
    for (const auto& x : *v) out.push_back(Encode(x));
    return out;
  } else if constexpr (OptMap<V>::value) {
    if (!v) return Json(nullptr);
    Json out = Json::object();
    for (const auto& [k, x] : *v) out[k] = Encode(x);  // std::map: ascending byte order
    return out;
  } else {
    return EncodeRecord(v);
  }
}

// ---- reading

std::string KindOf(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Spells a type for the error text by recursion on the element type: a map of MCPServer becomes
// map[string]MCPServer.
template <class V>
std::string TypeName() {
  if constexpr (std::is_same_v<V, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<V, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<V, int64_t>) {
    return "int64";
  } else if constexpr (OptVector<V>::value) {
    return "[]" + TypeName<typename OptVector<V>::Elem>();
  } else if constexpr (OptMap<V>::value) {
    return "map[string]" + TypeName<typename OptMap<V>::Elem>();
  } else {
    return std::string(Record<V>::kName);
  }
}

struct Decoder {
  std::string root;   // the top record's name
  std::string first;  // the first mismatch; decoding goes on past it, as Go's does

  template <class V>
  void Fail(const Json& got, const std::string& path) {
    if (!first.empty()) return;
    // For args [5] in a Claude server entry the text reads: json: cannot unmarshal number into
    // field ClaudeConfig.mcpServers.args of type string. Neither the list index nor the map key
    // appears, since lists and maps hand their own path on.
    std::string where = path.empty() ? root : root + "." + path;
    first = Sprintf("json: cannot unmarshal %s into field %s of type %s", KindOf(got), where, TypeName<V>());
  }

  template <class V>
  void Decode(const Json& v, V& out, const std::string& path) {
    if (v.is_null()) {
      // null leaves a value as it is; a list or map becomes absent.
      if constexpr (OptVector<V>::value || OptMap<V>::value) out.reset();
      return;
    }
    if constexpr (std::is_same_v<V, std::string>) {
      if (!v.is_string()) return Fail<V>(v, path);
      out = v.get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<V, bool>) {
      if (!v.is_boolean()) return Fail<V>(v, path);
      out = v.get<bool>();
    } else if constexpr (std::is_same_v<V, int64_t>) {
      // A number written with a fraction is refused even when whole, such as 3.0, and so is an
      // unsigned value above INT64_MAX, which does not fit the signed field.
      if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))) {
        out = v.get<int64_t>();
      } else {
        return Fail<V>(v, path);
      }
    } else if constexpr (OptVector<V>::value) {
      if (!v.is_array()) return Fail<V>(v, path);
      // Elements start from default values, and the new list replaces the old one as a whole; a
      // null element stays at its default and keeps its place.
      std::vector<typename OptVector<V>::Elem> items(v.size());
      for (size_t i = 0; i < v.size(); ++i) Decode(v[i], items[i], path);
      out = std::move(items);
    } else if constexpr (OptMap<V>::value) {
      if (!v.is_object()) return Fail<V>(v, path);
      std::map<std::string, typename OptMap<V>::Elem> items;
      // Indexing creates the entry first, so a null value still yields a key with a default value.
      for (auto it = v.begin(); it != v.end(); ++it) Decode(it.value(), items[it.key()], path);
      out = std::move(items);
    } else {
      if (!v.is_object()) return Fail<V>(v, path);
      ForEachField<V>([&](const auto& d) {
        const Json* found = nullptr;
        // With both Model and model present, model wins wherever it stands; only without it does
        // the first key that matches ignoring case count.
        auto exact = v.find(std::string(d.json));
        if (exact != v.end()) {
          found = &exact.value();
        } else {
          for (auto it = v.begin(); it != v.end(); ++it) {
            if (EqualFold(d.json, it.key())) {
              found = &it.value();
              break;
            }
          }
        }
        if (found == nullptr) return;
        Decode(*found, out.*(d.member), path.empty() ? std::string(d.json) : path + "." + std::string(d.json));
      });
    }
  }
};

template <class D>
Result<void> DecodeDocument(const Json& j, D& out) {
  Decoder dec{std::string(Record<D>::kName), {}};
  dec.Decode(j, out, "");
  // By now the fields that fit are already in out, so a failed call can leave it partly changed.
  if (!dec.first.empty()) return deck::Fail(Error(dec.first));
  return {};
}

template <class D>
void ThrowingDecode(const Json& j, D& out) {
  // Unlike FromJSON, this starts from a blank record, so nothing of the target's old content
  // survives a missing key.
  out = D{};
  if (auto r = DecodeDocument(j, out); !r) throw std::runtime_error(r.error().message());
}

List Strings(std::initializer_list<const char*> items) {
  std::vector<std::string> out;
  for (const char* s : items) out.emplace_back(s);
  return out;
}

constexpr const char* kSonnet = "claude-sonnet-4-20250514";

}  // namespace

ClaudeConfig DefaultClaudeConfig() {
  ClaudeConfig c;
  c.Model = kSonnet;
  c.MaxTokens = 8192;
  c.Permissions.AllowBash = true;
  c.Permissions.AllowRead = true;
  c.Permissions.AllowWrite = true;
  c.Sandbox.Type = "none";
  c.Advanced.Timeout = 300;
  return c;
}

CodexConfig DefaultCodexConfig() {
  CodexConfig c;
  c.Model = "o4-mini";
  c.ApprovalMode = "suggest";
  c.Provider.Type = "openai";
  c.Security.NetworkAccess = "local";
  c.Security.FileAccess.AllowedDirs = Strings({"."});
  c.Security.FileAccess.DeniedPatterns = Strings({"**/.env", "**/*.key", "**/secrets/**"});
  c.Security.CommandExecution.Enabled = true;
  c.Sandbox.Enabled = true;
  c.Sandbox.Type = "none";
  c.History.Enabled = true;
  c.History.MaxEntries = 1000;
  return c;
}

GeminiConfig DefaultGeminiConfig() {
  GeminiConfig c;
  c.Model = "gemini-2.0-flash";
  c.Auth.Type = "api_key";
  c.Behavior.MaxFileSize = 10 * 1024 * 1024;
  c.Display.Theme = "auto";
  c.Display.SyntaxHighlight = true;
  c.Display.MarkdownRender = true;
  return c;
}

// The two claw agents of one shape differ only in their entry's name.
template <class C, class M>
C ClawDefault(std::string_view entry) {
  C c;
  M m;
  // Name labels the entry itself, while ModelName is what the agent defaults refer to; both
  // ModelName fields get the same constant so that the reference resolves.
  m.Name = std::string(entry);
  m.ModelName = kSonnet;
  c.ModelList = std::vector<M>{m};
  c.Agents.Defaults.ModelName = kSonnet;
  return c;
}

PicoClawConfig DefaultPicoClawConfig() { return ClawDefault<PicoClawConfig, PicoClawModel>("default"); }

NullClawConfig DefaultNullClawConfig() { return ClawDefault<NullClawConfig, NullClawModel>(kGatewayModelEntry); }

ZeroClawConfig DefaultZeroClawConfig() {
  ZeroClawConfig c;
  c.Provider.Type = "anthropic";
  c.Provider.Model = kSonnet;
  c.Gateway.Host = "127.0.0.1";
  c.Gateway.Port = 8765;
  c.Memory.Backend = "sqlite";
  return c;
}

OpenClawConfig DefaultOpenClawConfig() {
  OpenClawConfig c;
  c.Gateway.Port = 18789;
  c.Provider.Type = "anthropic";
  c.Provider.Model = kSonnet;
  c.Channels.DMPolicy = "all";
  // Set but empty, so a new document shows [] here; left unset it would be written as null.
  c.Skills.Enabled = std::vector<std::string>{};
  return c;
}

std::string InstructionsMarkdown(const GeminiInstructions& in, bool fence_file_structure) {
  std::string out = "# GEMINI.md\n\nThis file provides guidance to Gemini CLI when working with this repository.\n\n";
  // An empty text drops the heading too. Each section ends in a blank line, so the next heading
  // stands apart whichever sections are present.
  auto section = [&](std::string_view title, const std::string& text, bool fenced = false) {
    if (text.empty()) return;
    out += "## ";
    out += title;
    out += fenced ? "\n\n```\n" + text + "\n```\n\n" : "\n\n" + text + "\n\n";
  };
  section("Project Description", in.ProjectDescription);
  section("Tech Stack", in.TechStack);
  section("Code Style", in.CodeStyle);
  if (in.CustomRules && !in.CustomRules->empty()) {
    out += "## Rules\n\n";
    for (const auto& rule : *in.CustomRules) out += "- " + rule + "\n";
    out += "\n";
  }
  section("File Structure", in.FileStructure, fence_file_structure);
  section("Testing", in.TestingGuidelines);
  return out;
}

std::string GeminiConfig::GenerateMarkdown() const { return InstructionsMarkdown(Instructions, false); }

// The to_json and from_json pair has to stay in the documents' namespace, where nlohmann finds it
// by argument-dependent lookup.
#define DECK_CONFIG_DOCUMENT_CODEC(D)                                                    \
  Json ToJSON(const D& c) { return EncodeRecord(c); }                                   \
  Result<void> FromJSON(const Json& j, D& out) { return DecodeDocument(j, out); }       \
  void to_json(Json& j, const D& c) { j = EncodeRecord(c); }                            \
  void from_json(const Json& j, D& c) { ThrowingDecode(j, c); }

// A further document type needs a line here, plus its Record description and its four declarations
// in the header.
DECK_CONFIG_DOCUMENT_CODEC(ClaudeConfig)
DECK_CONFIG_DOCUMENT_CODEC(CodexConfig)
DECK_CONFIG_DOCUMENT_CODEC(GeminiConfig)
DECK_CONFIG_DOCUMENT_CODEC(PicoClawConfig)
DECK_CONFIG_DOCUMENT_CODEC(NullClawConfig)
DECK_CONFIG_DOCUMENT_CODEC(ZeroClawConfig)
DECK_CONFIG_DOCUMENT_CODEC(OpenClawConfig)

#undef DECK_CONFIG_DOCUMENT_CODEC

}  // namespace deck::config

/*
 * Turns a map of JSON members into one event object and hands it to writeSSE; values are copied in
 * as they are, so a string must go through quoteJSON first.
 */
#include "translator/responses_events.h"

#include "base/rawjson.h"
#include "translator/jsonio.h"

namespace deck::translator {

Result<void> responsesEventWriter::emit(std::string_view type, std::map<std::string, std::string> members) {
  members["type"] = quoteJSON(type);
  // The counter moves before the write, so a failed write still uses up its number; the first
  // event gets 0.
  members["sequence_number"] = std::to_string(seq_++);
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += ',';
    first = false;
    jsonio::AppendString(out, key);
    out += ':';
    out += value;
  }
  out += '}';
  return writeSSE(*w_, flush_, type, out);
}

std::string quoteJSON(std::string_view s) { return json::QuoteJSONString(s, jsonio::kEscapeHTML); }

std::string outputTextPart(std::string_view text) {
  return "{\"type\":\"output_text\",\"text\":" + quoteJSON(text) + ",\"annotations\":[]}";
}

std::string reasoningTextPart(std::string_view text) {
  return "{\"type\":\"reasoning_text\",\"text\":" + quoteJSON(text) + "}";
}

}  // namespace deck::translator

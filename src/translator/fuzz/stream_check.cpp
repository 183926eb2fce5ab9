/*
 * Sends one input through the translator twice, first in one go and then cut into small pieces,
 * and judges what comes out. Translate gathers the written bytes and the result of Run in memory.
 * CheckEvents walks the first output frame by frame, as a small state machine over the open
 * blocks, the next index due and the last event. The second output is only compared with the
 * first, since equal text needs no second walk. Checking stops at the first breach, whose
 * description is returned.
 */
#include "translator/fuzz/stream_check.h"

#include <map>
#include <memory>
#include <regex>
#include <vector>

#include "base/rawjson.h"
#include "translator/stream_anthropic.h"

namespace deck::translator::fuzz {
namespace {

class Recorder final : public ClientWriter {
 public:
  // Write reports success for every call, so a failed run cannot come from the client side.
  Result<void> Write(std::string_view data) override {
    out += data;
    return {};
  }
  std::string out;
};

struct Run {
  std::string out;
  bool ok = false;
};

Run Translate(std::string_view input, size_t piece) {
  StreamTranslator t;
  t.ID = "msg_fuzz";
  t.Model = "m";
  // No keep-alives: the output must depend on the input only.
  t.Env.ticker = [](std::chrono::nanoseconds, std::function<void()>) { return std::make_unique<Ticker>(); };
  auto body = NewStringBody(std::string(input), piece);
  Recorder rec;
  auto r = t.Run(*body, rec);
  return Run{std::move(rec.out), r.has_value()};
}

// A missing or non-string member reads as an empty string, so callers can compare without testing
// for presence first.
std::string Str(const json::Value* v) { return v && v->is_string() ? v->text() : std::string(); }

std::optional<std::string> CheckEvents(const Run& run) {
  std::string_view rest = run.out;
  enum class Block { text, thinking, tool_use };
  // Holds blocks that were started and not yet stopped; a stop removes its entry.
  std::map<int64_t, Block> open;
  // Only goes up, so the index of a stopped block cannot be used again.
  int64_t next = 0;
  std::string last;
  bool first = true;
  while (!rest.empty()) {
    if (last == "message_stop" || last == "error") return "event after " + last;
    if (!rest.starts_with("event: ")) return "frame does not start with event:";
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return "unterminated event line";
    // 7 is the length of "event: ", and the 6 used below is the length of "data: ".
    const std::string name(rest.substr(7, nl - 7));
    rest.remove_prefix(nl + 1);
    if (!rest.starts_with("data: ")) return "no data line after event " + name;
    // The frame ends at the first blank line, so a single line break before it is still part of
    // data and is caught below.
    const size_t end = rest.find("\n\n");
    if (end == std::string_view::npos) return "unterminated data line";
    const std::string_view data = rest.substr(6, end - 6);
    rest.remove_prefix(end + 2);
    if (data.find('\n') != std::string_view::npos) return "line break inside data";
    auto v = json::ParseValue(data);
    if (!v || !v->is_object()) return "data is not a JSON object: " + std::string(data);
    if (Str(v->Find("type")) != name) return "type differs from event name " + name;
    if (first && name != "message_start") return "stream does not open with message_start";
    if (!first && name == "message_start") return "second message_start";
    first = false;
    const json::Value* idx = v->Find("index");
    // -1 stands for a missing or non-integer index. Started blocks count from 0, so -1 fails the
    // start, delta and stop checks alike.
    const int64_t index = idx && idx->Int64() ? *idx->Int64() : -1;
    if (name == "content_block_start") {
      if (index != next) return "block index " + std::to_string(index) + " where " + std::to_string(next) + " was due";
      ++next;
      const json::Value* cb = v->Find("content_block");
      if (!cb || !cb->is_object()) return "start without content_block";
      const std::string type = Str(cb->Find("type"));
      if (type == "text") {
        const json::Value* text = cb->Find("text");
        if (!text || !text->is_string() || !text->text().empty()) return "text start without \"text\":\"\"";
        open[index] = Block::text;
      } else if (type == "thinking") {
        open[index] = Block::thinking;
      } else if (type == "tool_use") {
        if (Str(cb->Find("id")).empty()) return "tool_use start without id";
        const json::Value* in = cb->Find("input");
        if (!in || !in->is_object() || in->size() != 0) return "tool_use start without empty input";
        open[index] = Block::tool_use;
      } else {
        return "unknown block type " + type;
      }
      // Other blocks still open must be tool_use: tool calls may overlap, but a text or thinking
      // block has to be stopped before another block starts.
      for (const auto& [i, kind] : open) {
        if (i != index && kind != Block::tool_use) return "two text/thinking blocks open at once";
      }
    } else if (name == "content_block_delta") {
      auto it = open.find(index);
      if (it == open.end()) return "delta for a block that is not open";
      const json::Value* d = v->Find("delta");
      const std::string dt = d ? Str(d->Find("type")) : "";
      const bool fits = (dt == "text_delta" && it->second == Block::text) ||
                        ((dt == "thinking_delta" || dt == "signature_delta") && it->second == Block::thinking) ||
                        (dt == "input_json_delta" && it->second == Block::tool_use);
      if (!fits) return "delta " + dt + " does not fit its block";
    } else if (name == "content_block_stop") {
      // erase returns the number of entries removed, so a second stop for the same index gives 0
      // and fails.
      if (open.erase(index) != 1) return "stop for a block that is not open";
    } else if (name == "message_delta") {
      if (!open.empty()) return "message_delta with blocks open";
    } else if (name == "message_stop") {
      if (last != "message_delta") return "message_stop not after message_delta";
    } else if (name != "ping" && name != "error" && name != "message_start") {
      return "unknown event " + name;
    }
    last = name;
  }
  // A run that wrote nothing fails one of these two checks, because last is still empty.
  if (run.ok && last != "message_stop") return "successful run that does not end with message_stop";
  if (!run.ok && last != "error") return "failed run that does not end with error";
  return std::nullopt;
}

// Generated ids differ from run to run, so they are cut to their prefix before comparing. Ids of
// another shape stay and must match.
std::string WithoutGeneratedIDs(const std::string& s) {
  static const std::regex generated("toolu_[0-9a-f]{24}");
  return std::regex_replace(s, generated, "toolu_");
}

}  // namespace

std::optional<std::string> CheckStreamTranslation(std::string_view input) {
  const Run whole = Translate(input, 0);
  if (auto broke = CheckEvents(whole)) return broke;
  // Up to 512 bytes go in one byte at a time; longer inputs use pieces of 7, so 513 bytes make 74
  // pieces instead of 513.
  const Run bytewise = Translate(input, input.size() > 512 ? 7 : 1);
  if (bytewise.ok != whole.ok || WithoutGeneratedIDs(bytewise.out) != WithoutGeneratedIDs(whole.out)) {
    return "output depends on how the body was cut";
  }
  return std::nullopt;
}

}  // namespace deck::translator::fuzz

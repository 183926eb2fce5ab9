#include "translator/thinking.h"

#include <array>
#include <map>
#include <optional>
#include <vector>

#include "base/encoding.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "translator/jsonio.h"

namespace deck::translator {
namespace {

struct TagPair {
  std::string_view open;
  std::string_view close;
};
constexpr std::array<TagPair, 2> kThinkTags{{{"<think>", "</think>"}, {"<thought>", "</thought>"}}};

constexpr std::string_view kLeadingSpace = " \t\r\n";

}  // namespace

std::string BridgeSignature(std::string_view thinking) {
  const auto digest = Sha256(thinking);
  return std::string(kBridgeMarker) +
         HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
}

bool BridgeSignatureMatches(std::string_view signature, std::string_view thinking) {
  if (signature.size() < kBridgeMarker.size() || !HasPrefix(signature, kBridgeMarker)) return false;
  return signature == BridgeSignature(thinking);
}

int64_t BudgetOfEffort(std::string_view effort) {
  const std::string w = ToLower(TrimSpace(effort));
  if (w == "minimal") return 1024;
  if (w == "low") return 2048;
  if (w == "medium") return 8192;
  if (w == "high") return 16000;
  if (w == "xhigh" || w == "max") return 24000;
  return 0;
}

// ---- splitter ----

void thinkSplitter::feed(std::string_view piece, const Emit& out) {
  std::string work(piece);
  for (;;) {
    switch (state_) {
      case State::start: {
        pending_ += work;
        work.clear();
        const std::string_view trimmed = TrimLeft(pending_, kLeadingSpace);
        if (trimmed.empty()) return;
        bool opened = false;
        for (const auto& tag : kThinkTags) {
          if (HasPrefix(trimmed, tag.open)) {
            state_ = State::inside;
            closeTag_ = tag.close;
            sawThink_ = true;
            work = std::string(trimmed.substr(tag.open.size()));
            pending_.clear();
            opened = true;
            break;
          }
        }
        if (opened) continue;
        for (const auto& tag : kThinkTags) {
          if (trimmed.size() < tag.open.size() && HasPrefix(tag.open, trimmed)) return;
        }
        state_ = State::after;
        out(false, pending_);
        pending_.clear();
        return;
      }
      case State::inside: {
        pending_ += work;
        work.clear();
        const size_t p = pending_.find(closeTag_);
        if (p != std::string::npos) {
          if (p > 0) out(true, std::string_view(pending_).substr(0, p));
          state_ = State::after;
          trimNewline_ = true;
          work = pending_.substr(p + closeTag_.size());
          pending_.clear();
          continue;
        }
        // Hold back the longest tail that could still grow into the tag.
        size_t hold = 0;
        for (size_t k = std::min(closeTag_.size() - 1, pending_.size()); k > 0; --k) {
          if (std::string_view(pending_).substr(pending_.size() - k) == closeTag_.substr(0, k)) {
            hold = k;
            break;
          }
        }
        if (pending_.size() > hold) out(true, std::string_view(pending_).substr(0, pending_.size() - hold));
        pending_.erase(0, pending_.size() - hold);
        return;
      }
      case State::after: {
        std::string_view text = work;
        if (trimNewline_) {
          text = TrimLeft(text, "\r\n");
          if (text.empty()) return;
          trimNewline_ = false;
        }
        if (!text.empty()) out(false, text);
        return;
      }
    }
  }
}

std::pair<std::string, std::string> SplitLeadingThink(std::string_view text) {
  thinkSplitter s;
  std::string think, answer;
  s.feed(text, [&](bool is_think, std::string_view piece) { (is_think ? think : answer) += piece; });
  const std::string rest = s.TakePending();
  (s.state() == thinkSplitter::State::inside ? think : answer) += rest;
  if (!s.sawThink()) return {std::string(), std::string(text)};
  return {think, answer};
}

// ---- filters ----

namespace {

// An object read as raw members: the last of duplicate names wins and the
// members are written back in byte order of their names.
using RawObject = std::map<std::string, std::string>;

std::optional<RawObject> ReadRawObject(const json::Value& v, std::string_view src) {
  if (!v.is_object()) return std::nullopt;
  RawObject o;
  for (const auto& m : v.members()) o[m.key] = std::string(m.value.raw(src));
  return o;
}

void AppendRawObject(std::string& out, const RawObject& o) {
  out += '{';
  bool first = true;
  for (const auto& [k, raw] : o) {
    if (!first) out += ',';
    first = false;
    jsonio::AppendString(out, k);
    out += ':';
    jsonio::AppendRaw(out, raw);
  }
  out += '}';
}

struct BlockHead {
  std::string type, signature, thinking;
};

// A block as {type, signature, thinking}; nullopt when it does not read so.
std::optional<BlockHead> ReadBlockHead(std::string_view raw) {
  BlockHead h;
  static constexpr std::array<std::string_view, 3> keys{"type", "signature", "thinking"};
  auto r = jsonio::Decode(raw, [&](const json::Value& root, jsonio::Ctx& c) {
    jsonio::Fields(root, c, "block", keys, [&](int i, const json::Value& m) {
      if (i == 0) jsonio::ReadString(m, c, "block.type", h.type);
      if (i == 1) jsonio::ReadString(m, c, "block.signature", h.signature);
      if (i == 2) jsonio::ReadString(m, c, "block.thinking", h.thinking);
    });
  });
  if (!r) return std::nullopt;
  return h;
}

// The types of a content list; nullopt when it is not a list of blocks.
std::optional<std::vector<std::string>> BlockTypes(std::string_view raw) {
  std::vector<std::string> types;
  static constexpr std::array<std::string_view, 1> keys{"type"};
  auto r = jsonio::Decode(raw, [&](const json::Value& root, jsonio::Ctx& c) {
    jsonio::ReadList(root, c, "content", types, [&](const json::Value& e, std::string& t) {
      jsonio::Fields(e, c, "block", keys, [&](int, const json::Value& m) { jsonio::ReadString(m, c, "block.type", t); });
    });
  });
  if (!r) return std::nullopt;
  return types;
}

std::string_view MemberOr(const RawObject* o, const std::string& key) {
  if (o == nullptr) return {};
  auto it = o->find(key);
  return it == o->end() ? std::string_view() : std::string_view(it->second);
}

// True when, after the last genuine user turn, an assistant message calls a
// tool without opening with thinking.
bool loopHasToolUseWithoutThinking(const std::vector<std::optional<RawObject>>& msgs) {
  auto role_of = [](const RawObject* m) { return std::string(Trim(MemberOr(m, "role"), "\"")); };
  int last_user = -1;
  for (size_t i = 0; i < msgs.size(); ++i) {
    const RawObject* m = msgs[i] ? &*msgs[i] : nullptr;
    if (role_of(m) != "user") continue;
    const std::string_view content = TrimSpace(MemberOr(m, "content"));
    if (HasPrefix(content, "\"")) {
      last_user = static_cast<int>(i);
      continue;
    }
    if (auto types = BlockTypes(content)) {
      for (const auto& t : *types) {
        if (t != "tool_result") {
          last_user = static_cast<int>(i);
          break;
        }
      }
    }
  }
  for (size_t i = static_cast<size_t>(last_user + 1); i < msgs.size(); ++i) {
    const RawObject* m = msgs[i] ? &*msgs[i] : nullptr;
    if (role_of(m) != "assistant") continue;
    auto types = BlockTypes(MemberOr(m, "content"));
    if (!types) continue;
    for (const auto& t : *types) {
      if (t != "tool_use") continue;
      const std::string& first = (*types)[0];
      if (first != "thinking" && first != "redacted_thinking") return true;
      break;
    }
  }
  return false;
}

using DropDecision = std::function<bool(const std::string& type, const std::string& signature,
                                        const std::string& thinking)>;

std::pair<std::string, bool> filterThinkingBlocks(std::string_view body, const DropDecision& drop,
                                                  bool dropConfig) {
  const auto unchanged = std::pair<std::string, bool>{std::string(body), false};
  auto root = json::ParseValue(body);
  if (!root) return unchanged;
  auto top = ReadRawObject(*root, body);
  if (!top) return unchanged;
  auto mit = top->find("messages");
  if (mit == top->end()) return unchanged;
  auto list = json::ParseValue(mit->second);
  if (!list || !(list->is_array() || list->is_null())) return unchanged;

  std::vector<std::optional<RawObject>> msgs;
  for (const auto& e : list->items()) {
    if (e.is_null()) {
      msgs.emplace_back(std::nullopt);
      continue;
    }
    auto o = ReadRawObject(e, mit->second);
    if (!o) return unchanged;
    msgs.emplace_back(std::move(o));
  }

  bool changed = false;
  std::vector<std::optional<RawObject>> kept_msgs;
  for (auto& m : msgs) {
    if (!m) {
      kept_msgs.push_back(std::move(m));
      continue;
    }
    auto cit = m->find("content");
    const std::string_view content = cit == m->end() ? std::string_view() : TrimSpace(cit->second);
    std::optional<json::Value> blocks;
    if (HasPrefix(content, "[")) {
      if (auto b = json::ParseValue(content); b && b->is_array()) blocks = std::move(*b);
    }
    if (!blocks) {
      kept_msgs.push_back(std::move(m));
      continue;
    }
    std::vector<std::string> kept;
    bool dropped = false;
    for (const auto& b : blocks->items()) {
      const std::string_view raw = b.raw(content);
      if (auto head = ReadBlockHead(raw);
          head && (head->type == "thinking" || head->type == "redacted_thinking") &&
          drop(head->type, head->signature, head->thinking)) {
        dropped = true;
        continue;
      }
      kept.emplace_back(raw);
    }
    if (!dropped) {
      kept_msgs.push_back(std::move(m));
      continue;
    }
    changed = true;
    if (kept.empty()) continue;
    std::string content_out = "[";
    for (size_t i = 0; i < kept.size(); ++i) {
      if (i > 0) content_out += ',';
      content_out += kept[i];
    }
    content_out += ']';
    (*m)["content"] = std::move(content_out);
    kept_msgs.push_back(std::move(m));
  }
  if (!changed) return unchanged;

  std::string msgs_out = "[";
  for (size_t i = 0; i < kept_msgs.size(); ++i) {
    if (i > 0) msgs_out += ',';
    if (kept_msgs[i]) {
      AppendRawObject(msgs_out, *kept_msgs[i]);
    } else {
      msgs_out += "null";
    }
  }
  msgs_out += ']';
  (*top)["messages"] = std::move(msgs_out);

  if (dropConfig) {
    if (auto tit = top->find("thinking"); tit != top->end()) {
      std::string type;
      static constexpr std::array<std::string_view, 1> keys{"type"};
      auto r = jsonio::Decode(tit->second, [&](const json::Value& v, jsonio::Ctx& c) {
        jsonio::Fields(v, c, "thinking", keys, [&](int, const json::Value& m) { jsonio::ReadString(m, c, "thinking.type", type); });
      });
      if (r && (type == "enabled" || type == "adaptive") && loopHasToolUseWithoutThinking(kept_msgs)) {
        top->erase(tit);
      }
    }
  }

  std::string out;
  out.reserve(body.size());
  AppendRawObject(out, *top);
  return {std::move(out), true};
}

}  // namespace

std::pair<std::string, bool> DropForeignThinking(std::string_view body) {
  return filterThinkingBlocks(
      body,
      [](const std::string& type, const std::string& signature, const std::string&) {
        return type == "thinking" && (signature.empty() || HasPrefix(signature, kBridgeMarker));
      },
      true);
}

std::pair<std::string, bool> DropAllThinking(std::string_view body) {
  return filterThinkingBlocks(
      body, [](const std::string&, const std::string&, const std::string&) { return true; }, true);
}

bool loopHasToolUseWithoutThinking(std::string_view messages) {
  auto list = json::ParseValue(messages);
  if (!list || !list->is_array()) return false;
  std::vector<std::optional<RawObject>> msgs;
  for (const auto& e : list->items()) msgs.push_back(ReadRawObject(e, messages));
  return loopHasToolUseWithoutThinking(msgs);
}

bool AnthropicThinkingSignatureRefused(std::string_view body) {
  const std::string b = ToLower(body);
  if (!Contains(b, "thinking")) return false;
  for (std::string_view w : {"signature", "expected `thinking`", "expected thinking", "must start with a thinking",
                             "redacted_thinking"}) {
    if (Contains(b, w)) return true;
  }
  return false;
}

}  // namespace deck::translator

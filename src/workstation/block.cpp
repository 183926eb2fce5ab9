#include "workstation/block.h"

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/strings.h"
#include "toolreg/assets.h"

namespace deck::workstation {

namespace {

bool validID(std::string_view id) {
  if (id.empty() || id.size() > 32 || !(id[0] >= 'a' && id[0] <= 'z')) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

size_t count(std::string_view s, std::string_view part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string_view::npos; at = s.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace

std::string StartMarker(std::string_view id) { return "<!-- kavra-deck:" + std::string(id) + ":start -->"; }
std::string EndMarker(std::string_view id) { return "<!-- kavra-deck:" + std::string(id) + ":end -->"; }

Result<void> ValidateBlock(std::string_view id, std::string_view block) {
  if (!validID(id)) return Fail(Errorf("invalid block id %q", id));
  const std::string_view b = TrimSpace(block);
  const std::string start = StartMarker(id), end = EndMarker(id);
  if (!b.starts_with(start) || !b.ends_with(end)) {
    return Fail(Errorf("block must start with %s and end with %s", start, end));
  }
  if (count(b, start) > 1 || count(b, end) > 1) return Fail(Error("block contains nested markers"));
  return {};
}

Result<std::string> UpsertBlock(std::string_view content, std::string_view id, std::string_view block) {
  if (auto r = ValidateBlock(id, block); !r) return Fail(r.error());
  std::string b(TrimSpace(block));
  const bool crlf = content.find("\r\n") != std::string_view::npos;
  const std::string nl = crlf ? "\r\n" : "\n";
  if (crlf) b = ReplaceAll(ReplaceAll(b, "\r\n", "\n"), "\n", "\r\n");
  const std::string start = StartMarker(id), end = EndMarker(id);
  const size_t at = content.find(start);
  if (at == std::string_view::npos) {
    if (TrimSpace(content).empty()) return b + nl;
    std::string sep;
    if (content.ends_with(nl + nl)) sep = "";
    else if (content.ends_with(nl)) sep = nl;
    else sep = nl + nl;
    return std::string(content) + sep + b + nl;
  }
  const size_t stop = content.find(end, at);
  if (stop == std::string_view::npos) {
    return Fail(Errorf("found %s without a matching %s; fix the file by hand first", start, end));
  }
  return std::string(content.substr(0, at)) + b + std::string(content.substr(stop + end.size()));
}

Result<std::string> RemoveBlock(std::string_view content, std::string_view id) {
  if (!validID(id)) return Fail(Errorf("invalid block id %q", id));
  const std::string start = StartMarker(id), end = EndMarker(id);
  const size_t at = content.find(start);
  if (at == std::string_view::npos) return std::string(content);
  const size_t stop = content.find(end, at);
  if (stop == std::string_view::npos) return Fail(Errorf("found %s without a matching %s", start, end));
  const std::string_view head = TrimRight(content.substr(0, at), "\r\n");
  const std::string_view tail = TrimLeft(content.substr(stop + end.size()), "\r\n");
  if (head.empty()) return std::string(tail);
  if (!tail.empty()) return std::string(head) + "\n\n" + std::string(tail);
  return std::string(head) + "\n";
}

bool HasBlock(std::string_view content, std::string_view id) {
  return content.find(StartMarker(id)) != std::string_view::npos &&
         content.find(EndMarker(id)) != std::string_view::npos;
}

Result<std::string> TargetPath(std::string_view target, std::string_view home, const EnvLookup& lookup) {
  if (home.empty()) return Fail("home directory unknown");
  if (target != "quarn" && target != "claude" && target != "gemini" && target != "codex") {
    return Fail(Errorf("unknown instruction target %q", target));
  }
  auto row = toolreg::LookupAssetTarget(target, "instructions");
  if (!row) return Fail(Errorf("unknown instruction target %q", target));
  return toolreg::ResolveAssetPath(*row, home, "", lookup);
}

Result<ReadText> readOrEmpty(const std::string& path) {
  auto data = ReadFile(path);
  if (data) return ReadText{std::move(*data), true};
  if (data.error().Is(ErrNotExist())) return ReadText{};
  return Fail(data.error());
}

void to_json(nlohmann::ordered_json& j, const TargetInfo& t) {
  j = nlohmann::ordered_json::object();
  j["target"] = t.Target;
  j["path"] = t.Path;
  j["exists"] = t.Exists;
  j["blocks"] = t.Blocks;  // an empty list stays []
  if (!t.OverrideShadow.empty()) j["overrideShadow"] = t.OverrideShadow;
  if (!t.Error.empty()) j["error"] = t.Error;
}

namespace {

// The ids of "<!-- kavra-deck:ID:start -->" in order, as a scan for
// non-overlapping matches finds them.
std::vector<std::string> startIDs(std::string_view text) {
  static constexpr std::string_view kPrefix = "<!-- kavra-deck:";
  static constexpr std::string_view kSuffix = ":start -->";
  std::vector<std::string> ids;
  size_t from = 0;
  while ((from = text.find(kPrefix, from)) != std::string_view::npos) {
    size_t i = from + kPrefix.size();
    const size_t id_at = i;
    if (i < text.size() && text[i] >= 'a' && text[i] <= 'z') {
      ++i;
      while (i < text.size() && i - id_at < 32 &&
             ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= '0' && text[i] <= '9') || text[i] == '-'))
        ++i;
      if (text.substr(i).starts_with(kSuffix)) {
        ids.emplace_back(text.substr(id_at, i - id_at));
        from = i + kSuffix.size();
        continue;
      }
    }
    from += 1;
  }
  return ids;
}

}  // namespace

TargetInfo DescribeTarget(std::string_view target, std::string_view home, const EnvLookup& lookup) {
  TargetInfo info;
  info.Target = std::string(target);
  auto path = TargetPath(target, home, lookup);
  if (!path) {
    info.Error = path.error().message();
    return info;
  }
  info.Path = *path;
  auto read = readOrEmpty(info.Path);
  if (!read) {
    info.Error = read.error().message();
    return info;
  }
  info.Exists = read->existed;
  for (auto& id : startIDs(read->text)) {
    if (HasBlock(read->text, id)) info.Blocks.push_back(std::move(id));
  }
  if (target == "codex") {
    const std::string shadow = JoinPath(ParentDir(info.Path), "AGENTS.override.md");
    if (auto st = Stat(shadow); st && !st->IsDir()) info.OverrideShadow = shadow;
  }
  return info;
}

}  // namespace deck::workstation

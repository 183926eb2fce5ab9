#include "conversation/export.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"

namespace deck::conversation {

namespace {

constexpr std::string_view kRedacted = "(redacted)";

bool isNameByte(unsigned char c) {
  return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string eventTime(const Time& t) {
  if (t.IsZero()) return "\u2014";
  CivilTime c = t.Civil();
  return Sprintf("%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// A user line of Claude-style transcripts also carries the tools' output
// (tool_result blocks), which a redacted export must not hold.
bool carriesToolResult(const Event& e) {
  if (e.Type != EventType::kUser || e.Raw.empty()) return false;
  auto j = nlohmann::ordered_json::parse(e.Raw, nullptr, false);
  if (!j.is_object()) return false;
  auto m = j.find("message");
  const nlohmann::ordered_json* content = nullptr;
  if (m != j.end() && m->is_object()) {
    auto c = m->find("content");
    if (c != m->end()) content = &*c;
  } else if (auto c = j.find("content"); c != j.end()) {
    content = &*c;
  }
  if (content == nullptr || !content->is_array()) return false;
  for (const auto& b : *content) {
    if (!b.is_object()) continue;
    auto t = b.find("type");
    if (t != b.end() && t->is_string() && (*t == "tool_result" || *t == "tool-result")) return true;
  }
  return false;
}

// The file opened exclusively: a name already taken gets -2, -3 ... before the extension.
Result<std::pair<std::string, int>> createExclusive(const std::string& dir, const std::string& name) {
  const auto dot = name.rfind('.');
  const std::string stem = name.substr(0, dot), ext = name.substr(dot);
  for (int n = 1;; ++n) {
    std::string path = JoinPath(dir, n == 1 ? name : Sprintf("%s-%d%s", stem, n, ext));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{path, fd};
    if (errno != EEXIST || n >= 1000) return Fail(ErrnoError("open " + path, errno));
  }
}

}  // namespace

Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write " + path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string exportFileName(std::string_view tool, std::string_view session_id, const Time& now,
                           std::string_view ext) {
  std::string id(session_id);
  for (auto& c : id) {
    if (!isNameByte(static_cast<unsigned char>(c))) c = '_';
  }
  return Sprintf("%s-%s-%s.%s", tool, id, StampLocal(now), ext);
}

std::string renderMarkdown(const std::vector<Event>& events, bool redact, const ConversationMeta& row) {
  std::string md = Sprintf("# %s session %s\n\n", row.Tool, row.SessionID);
  if (!row.Cwd.empty()) md += Sprintf("- Project: `%s`\n", row.Cwd);
  if (!row.Model.empty()) md += Sprintf("- Model: `%s`\n", row.Model);
  if (!row.StartedAt.IsZero()) md += Sprintf("- Started: %s\n", FormatRFC3339(row.StartedAt));
  if (!row.EndedAt.IsZero()) md += Sprintf("- Ended:   %s\n", FormatRFC3339(row.EndedAt));
  md += Sprintf("- Messages: %d  \u00b7  Tokens: %d\n\n", row.MessageCount, row.TotalTokens);
  for (const auto& e : events) {
    const std::string at = eventTime(e.Timestamp);
    if (e.Type == EventType::kUser) {
      const bool hide = redact && carriesToolResult(e);
      md += Sprintf("## \U0001F464 User \u00b7 %s\n\n%s\n\n", at, hide ? "_(content redacted)_" : e.Content);
    } else if (e.Type == EventType::kAssistant) {
      md += Sprintf("## \U0001F916 Assistant \u00b7 %s\n\n%s\n\n", at, e.Content);
    } else if (e.Type == EventType::kSystem) {
      md += Sprintf("> _system \u00b7 %s_\n>\n> %s\n\n", at, e.Content);
    } else if (e.Type == EventType::kToolUse) {
      md += Sprintf("### \U0001F6E0 tool_use \u2192 `%s` \u00b7 %s\n\n", e.ToolName, at);
      if (redact) {
        md += "_(arguments redacted)_\n\n";
      } else if (!e.ToolArgs.empty()) {
        md += "```json\n" + e.ToolArgs + "\n```\n\n";
      }
    } else if (e.Type == EventType::kToolResult) {
      md += Sprintf("### \U0001F4E4 tool_result \u00b7 %s\n\n", at);
      md += redact ? std::string("_(content redacted)_\n\n") : e.Content + "\n\n";
    }
  }
  return md;
}

Result<std::string> Export(const std::vector<Event>& events, std::string_view format, const std::string& out_dir,
                           bool redact, const ConversationMeta& row, const Time& now) {
  if (out_dir.empty()) return Fail(Error("export: OutputDir is required"));
  if (auto r = MkdirAll(out_dir, 0755); !r) return Fail(Errorf("export: mkdir output dir: %w", r.error()));
  std::string body, ext;
  if (format.empty() || format == ExportFormat::kMarkdown) {
    body = renderMarkdown(events, redact, row);
    ext = "md";
  } else if (format == ExportFormat::kJSON) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& e : events) {
      if (!redact) {
        list.push_back(EventToJSON(e));
        continue;
      }
      // Raw lines repeat everything (tool output included), so none leaves redacted.
      Event c = e;
      c.Raw.clear();
      if (c.Type == EventType::kToolUse) c.ToolArgs = "\"(redacted)\"";
      if (c.Type == EventType::kToolResult || carriesToolResult(e)) c.Content = std::string(kRedacted);
      list.push_back(EventToJSON(c));
    }
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["events"] = std::move(list);
    doc["meta"] = MetaToJSON(row);
    body = json::Marshal(doc);
    ext = "json";
  } else {
    return Fail(Errorf("export: unknown format %q", format));
  }
  auto file = createExclusive(out_dir, exportFileName(row.Tool, row.SessionID, now, ext));
  if (!file) return Fail(file.error());
  const auto& [path, fd] = *file;
  auto w = writeAll(fd, body, path);
  if (::close(fd) != 0 && w) w = Fail(ErrnoError("close " + path, errno));
  if (!w) {
    ::unlink(path.c_str());
    return Fail(w.error());
  }
  return path;
}

}  // namespace deck::conversation

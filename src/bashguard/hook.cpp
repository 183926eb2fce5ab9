#include "bashguard/hook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <nlohmann/json.hpp>

#include "bashguard/rules.h"
#include "bashguard/text.h"
#include "bundle/redact.h"
#include "hookbridge/bridge_cli.h"
#include "utf8/utf8.h"

namespace deck::bashguard {

namespace {

using json = nlohmann::json;

// Invalid UTF-8 reads as U+FFFD, as every other reader of hook events in the
// program takes it; a stray byte must not turn a command into undecodable
// input that is let through unjudged. Valid text is left where it is.
void MakeValidUTF8(std::string& s) {
  auto invalid = [&](size_t i, size_t& len) { return utf8::Decode(s, i, len) == utf8::kReplacement && len == 1; };
  size_t i = 0, len = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else if (invalid(i, len)) {
      break;
    } else {
      i += len;
    }
  }
  if (i == s.size()) return;
  std::string out(s.substr(0, i));
  while (i < s.size()) {
    if (invalid(i, len)) {
      utf8::Append(out, utf8::kReplacement);
    } else {
      out.append(s, i, len);
    }
    i += len;
  }
  s = std::move(out);
}

// A string member, or empty when absent or null; false for any other type.
bool StringMember(json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = std::move(it->get_ref<std::string&>());
  return true;
}

std::optional<HookInput> DecodeHookInput(std::string& text) {
  MakeValidUTF8(text);
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  HookInput in;
  if (!StringMember(j, "hook_event_name", in.HookEventName) || !StringMember(j, "tool_name", in.ToolName) ||
      !StringMember(j, "cwd", in.Cwd))
    return std::nullopt;
  if (auto it = j.find("tool_input"); it != j.end() && !it->is_null()) {
    if (!it->is_object() || !StringMember(*it, "command", in.ToolInput.Command)) return std::nullopt;
  }
  return in;
}

std::optional<BlockEntry> DecodeBlockEntry(std::string line) {
  MakeValidUTF8(line);
  json j = json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  BlockEntry e;
  if (!StringMember(j, "time", e.Time) || !StringMember(j, "tool", e.Tool) || !StringMember(j, "command", e.Command) ||
      !StringMember(j, "ruleId", e.RuleID) || !StringMember(j, "reason", e.Reason) ||
      !StringMember(j, "severity", e.Severity) || !StringMember(j, "cwd", e.Cwd))
    return std::nullopt;
  return e;
}

// All of fd up to its end; the errno on failure.
int ReadAll(int fd, std::string& out) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

std::string ParentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::optional<ToolShell> shellForToolName(std::string_view toolName) {
  std::string name(trimSpace(toolName));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name == "bash") return ToolShell("bash");
  if (name == "powershell") return ToolShell("powershell");
  return std::nullopt;
}

std::string appendBlockLog(const std::string& path, const hookbridge::WallTime& at, std::string_view tool,
                           std::string_view command, std::string_view ruleID, std::string_view reason,
                           std::string_view severity, std::string_view cwd) {
  if (path.empty()) return {};
  if (int err = hookbridge::MakePrivateDirs(ParentDir(path)); err != 0)
    return "bashguard: mkdir " + ParentDir(path) + ": " + std::strerror(err);
  nlohmann::ordered_json j;
  j["time"] = hookbridge::FormatReceivedAt(at);
  j["tool"] = std::string(tool);
  // Commands carry tokens and home paths often enough; the log keeps neither.
  j["command"] = bundle::RedactText(command).text;
  j["ruleId"] = std::string(ruleID);
  j["reason"] = std::string(reason);
  j["severity"] = std::string(severity);
  if (!cwd.empty()) j["cwd"] = std::string(cwd);
  std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return "bashguard: open " + path + ": " + std::strerror(errno);
  // One write on an append descriptor: parallel hooks never interleave.
  ssize_t n = ::write(fd, line.data(), line.size());
  int err = n < 0 ? errno : static_cast<size_t>(n) != line.size() ? EIO : 0;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return "bashguard: write " + path + ": " + std::strerror(err);
  return {};
}

std::expected<std::vector<BlockEntry>, std::string> ReadRecentBlocks(const std::string& path, int limit) {
  if (limit <= 0) limit = kDefaultRecentBlocks;
  std::vector<BlockEntry> out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    return std::unexpected("bashguard: open " + path + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected("bashguard: stat " + path + ": " + std::strerror(err));
  }
  // Back from the end a chunk at a time; `carry` is the line the last chunk
  // began inside of, completed by the chunk before it.
  constexpr off_t kChunk = 64 * 1024;
  off_t pos = st.st_size;
  std::string carry;
  auto take = [&](std::string_view line) {
    if (line.empty() || static_cast<int>(out.size()) >= limit) return;
    if (auto e = DecodeBlockEntry(std::string(line))) out.push_back(std::move(*e));
  };
  while (pos > 0 && static_cast<int>(out.size()) < limit) {
    off_t start = pos > kChunk ? pos - kChunk : 0;
    std::string buf(static_cast<size_t>(pos - start), '\0');
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, start + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int err = n < 0 ? errno : EIO;
        ::close(fd);
        return std::unexpected("bashguard: read " + path + ": " + std::strerror(err));
      }
      got += static_cast<size_t>(n);
    }
    buf += carry;
    size_t end = buf.size();
    while (static_cast<int>(out.size()) < limit) {
      size_t nl = end == 0 ? std::string::npos : buf.rfind('\n', end - 1);
      if (nl == std::string::npos) break;
      take(std::string_view(buf).substr(nl + 1, end - nl - 1));
      end = nl;
    }
    carry = buf.substr(0, end);
    pos = start;
  }
  if (pos == 0) take(carry);
  ::close(fd);
  return out;
}

HandleResult HandleStdin(int in, std::FILE* err, const std::string& logPath, const Engine& engine) {
  std::string input;
  if (int e = ReadAll(in, input); e != 0) {
    std::fprintf(err, "[kavra-bashguard] read stdin: %s\n", std::strerror(e));
    return {0, std::string("read stdin: ") + std::strerror(e)};
  }
  auto event = DecodeHookInput(input);
  if (!event) return {0, "decode: not a hook event"};
  auto shell = shellForToolName(event->ToolName);
  if (!shell) return {0, {}};
  const std::string& command = event->ToolInput.Command;
  if (command.empty()) return {0, {}};
  // Patterns are compiled as the command's text needs them; one that does
  // not compile leaves the verdict unsure, so the command goes through.
  Verdict v = engine.EvaluateFor(command, *shell);
  if (std::string e = engine.CompileError(); !e.empty()) {
    std::fprintf(err, "[kavra-bashguard] init: %s\n", e.c_str());
    return {0, "init: " + e};
  }
  if (v.allowed) {
    if (v.notice != nullptr)
      std::fprintf(err, "[kavra-bashguard] note: %s (%s): %s\n", v.notice->ID.c_str(), v.notice->Severity.c_str(),
                   v.notice->ReasonEn.c_str());
    return {0, {}};
  }
  const Rule& rule = *v.rule;
  (void)appendBlockLog(logPath, hookbridge::LocalNow(), event->ToolName, command, rule.ID, v.reason, rule.Severity,
                       event->Cwd);
  std::string msg = "\xF0\x9F\x9B\xA1  Kavra Bash-Guard blocked: " + v.reason + "\n   Rule: " + rule.ID + " (" +
                    rule.Severity + ")\n";
  if (!rule.Reference.empty()) msg += "   Reference: " + rule.Reference + "\n";
  std::fwrite(msg.data(), 1, msg.size(), err);
  std::fflush(err);
  return {2, {}};
}

int runBashGuardCLI(int in, std::FILE* err) {
  // A reader that went away must not turn a block into a crash.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    auto engine = NewLazyEngine(DefaultRules());
    const std::string path = hookbridge::LightDataDir() + "/" + std::string(kBlockLogName);
    return HandleStdin(in, err, path, *engine).code;
  } catch (const std::exception& e) {
    std::fprintf(err, "[kavra-bashguard] panic: %s\n", e.what());
  } catch (...) {
    std::fprintf(err, "[kavra-bashguard] panic: unknown fault\n");
  }
  return 0;
}

}  // namespace deck::bashguard

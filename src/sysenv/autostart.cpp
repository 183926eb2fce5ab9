// The start-at-login entry: the XDG autostart file kavra-deck.desktop, which
// the desktop session starts at login unless it is hidden.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "sysenv/sysenv.h"
#include "sysenv/internal.h"

namespace deck::sysenv {

namespace {

const std::string kRun(kRunKey);

// The string escapes of a desktop entry value (\s \n \t \r \\) undone;
// other backslashes stay for the Exec quoting below.
std::string UnescapeValue(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char n = value[++i];
    switch (n) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default:
        out += '\\';
        out += n;
    }
  }
  return out;
}

// The value level's escapes on top of the Exec quoting.
std::string EscapeValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// One Exec argument: in double quotes (always for the executable, else when
// it holds anything but plain characters) with " ` $ \ escaped; "%" doubled
// since a single one starts a field code.
std::string QuoteExecArg(std::string_view arg, bool always) {
  const bool plain = !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("/-_.+=,:@").find(c) != std::string_view::npos;
  });
  if (plain && !always) return std::string(arg);
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

struct EntryFile {
  bool hidden = false;
  bool hasExec = false;
  std::string exec;  // string escapes undone
};

// The [Desktop Entry] group's Exec and Hidden; nullopt when there is no
// readable regular file.
std::optional<EntryFile> ReadEntryFile(const std::string& path) {
  auto info = Stat(path);
  if (!info || !info->IsRegular()) return std::nullopt;
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  EntryFile e;
  bool inGroup = false;
  for (const auto& raw : Split(*text, "\n")) {
    const std::string_view line = TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inGroup) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = TrimSpace(line.substr(0, eq));
    const std::string_view value = TrimSpace(line.substr(eq + 1));
    if (key == "Exec") {
      e.hasExec = true;
      e.exec = UnescapeValue(value);
    } else if (key == "Hidden") {
      e.hidden = value == "true";
    }
  }
  return e;
}

std::string EntryText(std::string_view exe, std::string_view args) {
  std::string exec = QuoteExecArg(exe, true);
  for (const auto& word : Fields(args)) exec += " " + QuoteExecArg(word, false);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kavra Deck\n"
         "Comment=Starts Kavra Deck when you log in\n"
         "Exec=" +
         EscapeValue(exec) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace

std::string AutostartEntryPath() {
  std::string config;
  if (auto xdg = Getenv("XDG_CONFIG_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
    config = *xdg;
  } else if (auto home = HomeDir()) {
    config = JoinPath(*home, ".config");
  }
  return JoinPath(JoinPath(config, "autostart"), "kavra-deck.desktop");
}

AutostartCommand parseAutostartCommand(std::string_view command) {
  const std::string_view text = TrimSpace(command);
  AutostartCommand out;
  if (text.empty()) return out;
  std::vector<std::string> words;
  std::string cur;
  bool have = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      have = true;
      std::size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j) {
        if (text[j] == '\\' && j + 1 < text.size() && std::string_view("\"`$\\").find(text[j + 1]) != std::string_view::npos) {
          ++j;
        } else if (text[j] == '%' && j + 1 < text.size() && text[j + 1] == '%') {
          ++j;
        }
        cur += text[j];
      }
      if (j >= text.size()) {
        // Never closed: the rest is one word and nothing follows it.
        words.push_back(std::move(cur));
        have = false;
        break;
      }
      i = j;
    } else if (c == ' ' || c == '\t') {
      if (have) words.push_back(std::move(cur));
      cur.clear();
      have = false;
    } else if (c == '%' && i + 1 < text.size() && text[i + 1] == '%') {
      cur += '%';
      ++i;
      have = true;
    } else {
      cur += c;
      have = true;
    }
  }
  if (have) words.push_back(std::move(cur));
  if (words.empty()) return out;
  out.exe = words[0];
  out.args = Join(std::vector<std::string>(words.begin() + 1, words.end()), " ");
  return out;
}

AutostartCommand readAutostartCommand() {
  auto e = ReadEntryFile(AutostartEntryPath());
  if (!e || e->hidden || !e->hasExec) return {};
  auto cmd = parseAutostartCommand(e->exec);
  if (cmd.exe.empty()) return {};
  return cmd;
}

Result<AutostartConfig> IsAutostartEnabled() {
  auto cmd = readAutostartCommand();
  if (cmd.exe.empty()) return AutostartConfig{};
  return AutostartConfig{true, std::move(cmd.args), std::move(cmd.exe)};
}

Result<void> EnableAutostart(std::string_view exe, std::string_view args) {
  if (exe.empty()) return Fail(Error("executable path must not be empty"));
  // A line break would add lines of its own to the entry.
  if (internal::HasControl(args)) return Fail(Error("autostart arguments must not contain control characters"));
  const auto cur = readAutostartCommand();
  RollbackEntry e;
  e.Action = "autostart_enable";
  e.OldValue = cur.args;
  e.NewValue = std::string(args);
  e.OldExists = !cur.exe.empty();
  e.OldExePath = cur.exe;
  if (auto r = SaveRollback(e); !r) return Fail(Errorf("failed to save rollback: %w", r.error()));
  const std::string path = AutostartEntryPath();
  if (auto r = MkdirAll(ParentDir(path), 0755); !r) return Fail(Errorf("failed to open HKCU\\%s: %w", kRun, r.error()));
  if (auto r = atomicfile::WriteFile(path, EntryText(exe, args), 0644); !r) {
    return Fail(Errorf("failed to set autostart value: %w", r.error()));
  }
  return {};
}

Result<void> DisableAutostart() {
  const auto cur = readAutostartCommand();
  if (cur.exe.empty()) return {};
  RollbackEntry e;
  e.Action = "autostart_disable";
  e.OldValue = cur.args;
  e.OldExists = true;
  e.OldExePath = cur.exe;
  if (auto r = SaveRollback(e); !r) return Fail(Errorf("failed to save rollback: %w", r.error()));
  const std::string path = AutostartEntryPath();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Errorf("failed to delete autostart value: %w", ErrnoError("remove " + path, errno)));
  }
  return {};
}

Result<std::string> CurrentExecutable() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Fail(ErrnoError("readlink /proc/self/exe", errno));
  std::string path(buf, static_cast<std::size_t>(n));
  // A program replaced on disk while it runs (an update) still names its path.
  constexpr std::string_view kDeleted = " (deleted)";
  if (HasSuffix(path, kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

}  // namespace deck::sysenv

/*
 * Turns variables and PATH folders into two generated files plus one marked line in each shell
 * start-up file, and takes all of that back when nothing is left to publish. Publish drives the
 * work under one mutex: it settles the paths, then either withdraws or writes. The text functions
 * work on strings alone and share the same filters, so both generated files start from the same
 * names and folders. EditStartupFile applies WithSourceLine or WithoutSourceLine to a real file,
 * taking a first copy before it changes anything. The trailing mark is what ties these steps
 * together, since it is how a line is found again.
 */
#include "platform/userenv/userenv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "datadir/datadir.h"

namespace deck::platform::userenv {

namespace {

// Ends every line this program keeps in a start-up file.
constexpr std::string_view kMark = "# kavra-deck env";

// Built on first use, so it is ready even if Publish is called during static initialisation. It
// does not hold back other processes.
std::mutex& PublishMu() {
  static std::mutex mu;
  return mu;
}

// A folder that can stand in PATH: absolute, no separator, no control
// characters.
bool UsableDir(std::string_view dir) {
  if (dir.empty() || dir[0] != '/') return false;
  return std::none_of(dir.begin(), dir.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the 0x20 test, so
    // folders with UTF-8 names would be refused without this cast.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || c == ':';
  });
}

// Keeps order and duplicates, so for a repeated name the later assignment wins in the generated
// script.
Vars Exportable(const Vars& vars) {
  Vars out;
  for (const auto& [name, value] : vars) {
    if (ExportableName(name) && value.find('\0') == std::string::npos) out.emplace_back(name, value);
  }
  return out;
}

// Drops unusable folders and repeats; the first occurrence keeps its place, since order decides
// which folder is searched first.
std::vector<std::string> UsableDirs(const std::vector<std::string>& path) {
  std::vector<std::string> out;
  for (const auto& d : path) {
    if (UsableDir(d) && std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
  }
  return out;
}

// Inside systemd's double quotes: its escapes for \ " and `, and $$ for a
// literal $ because values are expanded after they are read.
std::string SessionQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"' || c == '`') {
      out += '\\';
      out += c;
    } else if (c == '$') {
      out += "$$";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The lines of text, each with its line break (the last one may lack it).
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return out;
}

// Trailing blanks and a carriage return are ignored, so the line is still found after an editor
// changed the line endings. Any line ending in the mark counts as this program's own.
bool Marked(std::string_view line) { return HasSuffix(TrimRight(line, " \t\r\n"), kMark); }

// "bashrc" for "/home/u/.bashrc".
std::string BackupName(std::string_view path) {
  std::string name(path.substr(path.rfind('/') + 1));
  return name.erase(0, name.find_first_not_of('.'));
}

// Does nothing once either copy exists; otherwise a later call would replace the original with
// text this program had already edited. The copies are private because a start-up file may hold
// secrets. The empty .absent file records that there was nothing before, which EditStartupFile
// later takes as leave to delete.
Result<void> KeepFirstCopy(std::string_view path, bool existed, std::string_view content) {
  const std::string dir = BackupDir();
  const std::string base = JoinPath(dir, BackupName(path));
  if (Exists(base + ".orig") || Exists(base + ".absent")) return {};
  if (auto r = MkdirAll(dir, 0700); !r) return Fail(Errorf("userenv: back up %s: %w", path, r.error()));
  auto r = existed ? atomicfile::WriteFile(base + ".orig", content, 0600) : atomicfile::WriteFile(base + ".absent", "", 0600);
  if (!r) return Fail(Errorf("userenv: back up %s: %w", path, r.error()));
  return {};
}

// Applies edit to a start-up file. A link is followed so the user's own
// arrangement of linked files stays; a missing file is made only when create
// is set, and a file this program made goes again once edit empties it.
Result<void> EditStartupFile(const std::string& path, const std::function<std::string(std::string_view)>& edit,
                             bool create) {
  // Writes go to target, while the backup is named after path, the name the shell uses, even when
  // that is a link.
  std::string target = path;
  auto info = Lstat(path);
  const bool exists = static_cast<bool>(info);
  if (!exists && !Is(info.error(), ErrNotExist())) return Fail(Errorf("userenv: %w", info.error()));
  // A link whose target cannot be resolved is an error, not a missing file, so nothing is created
  // in its place. From here info describes the target, whose type and mode are what count.
  if (exists && info->IsSymlink()) {
    auto real = ResolveLinks(path);
    if (!real) return Fail(Errorf("userenv: %s is a link to a file that cannot be reached: %w", path, real.error()));
    target = *real;
    info = Stat(target);
    if (!info) return Fail(Errorf("userenv: %w", info.error()));
  }
  if (exists && !info->IsRegular()) return Fail(Errorf("userenv: %s is not a regular file", path));
  if (!exists && !create) return {};

  std::string old;
  if (exists) {
    auto data = ReadFile(target);
    if (!data) return Fail(Errorf("userenv: %w", data.error()));
    old = std::move(*data);
  }
  const std::string next = edit(old);
  // An existing file is left untouched when the edit changes nothing, and a missing one is not
  // created just to be empty. Repeated publications therefore cause no writes here.
  if (exists ? next == old : next.empty()) return {};
  // The copy comes before the change, and a failed copy stops the edit with the file as it was.
  if (auto r = KeepFirstCopy(path, exists, old); !r) return r;

  // Without the .absent record the file was the user's, so it is written back empty instead of
  // being removed.
  if (next.empty() && Exists(JoinPath(BackupDir(), BackupName(path)) + ".absent")) {
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError("userenv: remove " + target, errno));
    return {};
  }
  const uint32_t mode = exists ? (info->mode & 07777) : 0644;
  if (auto r = atomicfile::WriteFile(target, next, mode); !r) return Fail(Errorf("userenv: %w", r.error()));
  return {};
}

// A file that is already gone counts as success, so withdrawing twice works.
Result<void> RemoveIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError("userenv: remove " + path, errno));
  return {};
}

Result<void> WritePrivate(const std::string& path, std::string_view text) {
  const std::string dir = ParentDir(path);
  if (auto r = MkdirAll(dir, 0700); !r) return Fail(Errorf("userenv: %w", r.error()));
  if (auto r = atomicfile::WriteFile(path, text, 0600); !r) return Fail(Errorf("userenv: %w", r.error()));
  return {};
}

}  // namespace

// Tests ASCII ranges directly, so the result does not depend on the locale. "_A1" passes; "1A" and
// the empty name do not.
bool ExportableName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'. Empty
// input gives '', which is still a word to the shell.
std::string ShellQuote(std::string_view s) { return "'" + ReplaceAll(s, "'", "'\\''") + "'"; }

std::string ScriptText(const Vars& vars, const std::vector<std::string>& path) {
  std::string out =
      "# The user environment kept by kavra-deck, sourced by the shells' start-up files.\n"
      "# The program writes this file again on every change of the variables.\n";
  for (const auto& [name, value] : Exportable(vars)) out += "export " + name + "=" + ShellQuote(value) + "\n";
  const auto dirs = UsableDirs(path);
  // Last first, so the first folder ends up in front.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    // With PATH=/usr/bin and folders /a, /b, the /b line runs first and gives /b:/usr/bin, then /a
    // gives /a:/b:/usr/bin. The colons around PATH keep /a from matching /ab, and the quotes keep
    // pattern characters in a folder name literal. The :+ form adds a colon only when PATH has a
    // value, since an empty entry would mean the current folder.
    const std::string q = ShellQuote(*it);
    out += "case \":${PATH}:\" in *:" + q + ":*) ;; *) PATH=" + q + "${PATH:+\":$PATH\"} ;; esac\n";
  }
  if (!dirs.empty()) out += "export PATH\n";
  return out;
}

std::string SessionText(const Vars& vars, const std::vector<std::string>& path) {
  std::string out = "# The user environment kept by kavra-deck for graphical sessions, read at login.\n";
  for (const auto& [name, value] : Exportable(vars)) {
    if (!value.empty()) out += name + "=" + SessionQuote(value) + "\n";
  }
  if (const auto dirs = UsableDirs(path); !dirs.empty()) {
    std::string joined = SessionQuote(Join(dirs, ":"));
    // Put in after quoting, just before the closing quote, because SessionQuote would double its $
    // signs. Folders /a and /b give "/a:/b${PATH:+:$PATH}".
    joined.insert(joined.size() - 1, "${PATH:+:$PATH}");
    out += "PATH=" + joined + "\n";
  }
  return out;
}

std::string SourceLine(std::string_view home, std::string_view script) {
  std::string word;
  // The slash keeps /home/u from matching a script under /home/u2.
  const std::string prefix = std::string(home) + "/";
  if (!home.empty() && HasPrefix(script, prefix)) {
    const std::string_view rest = script.substr(prefix.size());
    // Names made of these characters can stand inside the double quotes after $HOME. Anything else
    // goes into single quotes behind "$HOME"/, so the shell does not expand a $ or backtick in it.
    const bool plain = std::all_of(rest.begin(), rest.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
             c == '-' || c == '/';
    });
    word = plain ? "\"$HOME/" + std::string(rest) + "\"" : "\"$HOME\"/" + ShellQuote(rest);
  } else {
    word = ShellQuote(script);
  }
  // The -r test keeps a shell quiet when the script is missing. The mark is a comment to the shell
  // because a space comes before its #.
  return "if [ -r " + word + " ]; then . " + word + "; fi " + std::string(kMark);
}

std::string WithSourceLine(std::string_view text, std::string_view line) {
  const auto lines = Lines(text);
  const auto marked = std::count_if(lines.begin(), lines.end(), Marked);
  if (marked == 0) {
    // Without a final line break the file gets one before the line and the
    // line none, so taking the line out restores the file exactly.
    if (!text.empty() && !HasSuffix(text, "\n")) return std::string(text) + "\n" + std::string(line);
    return std::string(text) + std::string(line) + "\n";
  }
  std::string out;
  bool placed = false;
  for (auto l : lines) {
    if (!Marked(l)) {
      out += l;
    } else if (!placed) {
      out += line;
      // The new line ends as the old one did, with or without a break, so WithoutSourceLine can
      // still tell which way it was added.
      if (HasSuffix(l, "\n")) out += '\n';
      placed = true;
    }
  }
  return out;
}

std::string WithoutSourceLine(std::string_view text) {
  std::string out;
  for (auto l : Lines(text)) {
    if (!Marked(l)) {
      out += l;
    } else if (!HasSuffix(l, "\n") && HasSuffix(out, "\n")) {
      out.pop_back();  // the break added in front of a last line
    }
  }
  return out;
}

std::string ScriptPath() { return JoinPath(datadir::AppDataBaseDir(), "env.sh"); }

Result<std::string> SessionPath() {
  std::string base;
  if (auto xdg = Getenv("XDG_CONFIG_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
    base = *xdg;
  } else {
    auto home = HomeDir();
    if (!home) return Fail(Errorf("userenv: %w", home.error()));
    base = JoinPath(*home, ".config");
  }
  return JoinPath(base, "environment.d/60-kavra-deck.conf");
}

std::string BackupDir() { return JoinPath(datadir::AppDataBaseDir(), "shell-backups"); }

Result<void> Publish(const Vars& vars, const std::vector<std::string>& path) {
  std::lock_guard lock(PublishMu());
  auto home = HomeDir();
  if (!home) return Fail(Errorf("userenv: %w", home.error()));
  if (home->empty() || (*home)[0] != '/') return Fail(Errorf("userenv: home folder %q is not absolute", *home));
  auto session = SessionPath();
  if (!session) return Fail(session.error());
  const std::string script = ScriptPath();
  // Shells would look up a relative path from whatever folder they start in. This check, like
  // those above, comes before anything is written.
  if (script[0] != '/') return Fail(Errorf("userenv: data folder %q is not absolute", ParentDir(script)));

  std::vector<std::string> files = {JoinPath(*home, ".profile"), JoinPath(*home, ".bashrc")};
  if (const std::string zshrc = JoinPath(*home, ".zshrc"); Exists(zshrc)) files.push_back(zshrc);

  // Decided on the filtered lists, so input made up entirely of unusable names and folders also
  // withdraws everything. The lines come out before the script they source is removed.
  if (Exportable(vars).empty() && UsableDirs(path).empty()) {
    for (const auto& f : files) {
      if (auto r = EditStartupFile(f, WithoutSourceLine, false); !r) return r;
    }
    if (auto r = RemoveIfPresent(script); !r) return r;
    return RemoveIfPresent(*session);
  }

  // env.sh holds keys: its folder is the user's alone.
  const std::string data = ParentDir(script);
  if (auto r = MkdirAll(data, 0700); !r) return Fail(Errorf("userenv: %w", r.error()));
  // Runs on every publication, so a data folder that was already there with wider permissions is
  // narrowed too.
  if (::chmod(data.c_str(), 0700) != 0) return Fail(ErrnoError("userenv: make " + data + " private", errno));
  if (auto r = WritePrivate(script, ScriptText(vars, path)); !r) return r;
  if (auto r = WritePrivate(*session, SessionText(vars, path)); !r) return r;
  // The script is already written here, so no start-up file gets a line for a script that failed
  // to be written. An error in the loop leaves earlier files changed; calling again skips those
  // that already match.
  const std::string line = SourceLine(*home, script);
  for (const auto& f : files) {
    if (auto r = EditStartupFile(f, [&](std::string_view text) { return WithSourceLine(text, line); }, true); !r) {
      return r;
    }
  }
  return {};
}

}  // namespace deck::platform::userenv

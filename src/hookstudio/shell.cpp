/*
 * Answers how a command hook would run: which shells are found, how a command line splits into
 * words, where placeholders stand and what kind of path a program has. Env's methods ask the
 * machine only through the record's three functions, which MachineEnv fills with the real ones.
 * The text functions work on strings alone and take placeholder names from the catalogue table.
 * Substitution skips placeholders without a value, so they stay visible in the result.
 */
#include "hookstudio/shell.h"

#include <cctype>

#include "hookstudio/catalog.h"
#include "installer/gitbash.h"
#include "platform/process/process.h"

namespace deck::hookstudio {

namespace {

bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// "$NAME" at i, not followed by an identifier character.
bool bareAt(std::string_view text, size_t i, std::string_view name) {
  if (text.substr(i, 1) != "$" || text.substr(i + 1, name.size()) != name) return false;
  const size_t end = i + 1 + name.size();
  return end >= text.size() || !identChar(text[end]);
}

void addOnce(std::vector<std::string>& list, const std::string& v) {
  for (const auto& x : list)
    if (x == v) return;
  list.push_back(v);
}

// from must not be empty, or the search would find it at the same offset for ever. The scan runs
// over the source text, so inserted text is not searched.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t i = 0;
  while (true) {
    const size_t at = text.find(from, i);
    if (at == std::string_view::npos) break;
    out.append(text.substr(i, at - i));
    out.append(to);
    i = at + from.size();
  }
  out.append(text.substr(i));
  return out;
}

// Normalises by text alone, without touching the disk. "C:/Users//me/./a/../b\" has the prefix
// "C:" and a root; its parts grow to Users, me, a, lose a to the "..", then gain b, giving
// "C:\Users\me\b". "C:x" has no root and stays relative to its drive.
std::string cleanWindows(std::string_view in) {
  std::string p(in);
  for (auto& c : p)
    if (c == '/') c = '\\';
  std::string prefix;
  size_t i = 0;
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
    prefix = p.substr(0, 2);
    i = 2;
  } else if (p.starts_with("\\\\")) {
    prefix = "\\";  // the second backslash comes from the root below
    i = 1;
  }
  const bool rooted = i < p.size() && p[i] == '\\';
  std::vector<std::string> parts;
  size_t start = i;
  for (size_t k = i; k <= p.size(); ++k) {
    if (k < p.size() && p[k] != '\\') continue;
    std::string part = p.substr(start, k - start);
    start = k + 1;
    if (part.empty() || part == ".") continue;
    // A ".." removes the part before it. At a root there is nothing above, so it is dropped; in a
    // relative path a leading ".." must be kept, as in "..\x".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::string out = prefix;
  if (rooted) out += '\\';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '\\';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace

bool Env::exists(std::string_view path) const {
  if (path.empty() || !Stat) return false;
  auto st = Stat(path);
  return st && !st->IsDir();
}

std::string Env::look(std::string_view name) const {
  if (!LookPath) return {};
  auto found = LookPath(name);
  return found ? *found : std::string();
}

// Outside Windows any bash on PATH will do. On Windows LocateGit decides, and the lambdas pass its
// questions through this record; look's empty answer has to become a failure for it.
std::string Env::GitBash() const {
  if (GOOS != "windows") return look("bash");
  installer::LookPathFn lookFn = [this](std::string_view n) -> Result<std::string> {
    auto p = look(n);
    if (p.empty()) return Fail("not found");
    return p;
  };
  installer::FileTestFn isFile = [this](std::string_view p) { return exists(p); };
  installer::EnvFn envFn = [this](std::string_view n) { return Getenv ? Getenv(n) : std::string(); };
  return installer::LocateGit("windows", lookFn, isFile, envFn).BashPath;
}

std::string Env::PowerShell() const {
  if (auto p = look("pwsh"); !p.empty()) return p;
  return look("powershell");
}

Env MachineEnv(std::string exePath, std::string home) {
  Env env;
  env.GOOS = "linux";
  env.ExePath = std::move(exePath);
  env.Home = std::move(home);
  env.LookPath = [](std::string_view n) { return platform::process::LookPath(n); };
  env.Stat = [](std::string_view p) { return deck::Stat(p); };
  env.Getenv = [](std::string_view n) { return deck::Getenv(n).value_or(""); };
  return env;
}

// Operators are emitted one character at a time, so "a && b" gives a, &, &, b. Outside quotes a
// backslash is an ordinary character and stays in the word. An unclosed quote runs to the end, and
// its word is still emitted.
std::vector<std::string> splitCommand(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  bool started = false;
  char quote = 0;
  auto emit = [&] {
    if (started) words.push_back(cur);
    cur.clear();
    started = false;
  };
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      if (c == quote) {
        // Inside double quotes a backslash escapes only these four characters; before others it
        // stays, so "C:\Program Files" survives.
        quote = 0;
      } else if (quote == '"' && c == '\\' && i + 1 < line.size() &&
                 (line[i + 1] == '"' || line[i + 1] == '\\' || line[i + 1] == '$' || line[i + 1] == '`')) {
        cur += line[++i];
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      emit();
    } else if (c == '\'' || c == '"') {
      quote = c;
      // An opening quote starts a word even if nothing stands inside, so '' yields an empty word.
      started = true;
    } else if (c == ';' || c == '|' || c == '&') {
      emit();
      words.emplace_back(1, c);
    } else {
      cur += c;
      started = true;
    }
  }
  emit();
  return words;
}

std::vector<std::string> unquotedPlaceholders(std::string_view text) {
  std::vector<std::string> found;
  bool single = false, dbl = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A backslash outside single quotes hides the next character, be it a quote or a $.
    if (c == '\\' && !single) {
      ++i;
      continue;
    }
    if (c == '\'' && !dbl) {
      single = !single;
      continue;
    }
    if (c == '"' && !single) {
      dbl = !dbl;
      continue;
    }
    if (c != '$' || single || dbl) continue;
    for (const auto& p : Placeholders()) {
      if (text.substr(i).starts_with(p.Token) || bareAt(text, i, p.Env)) addOnce(found, p.Token);
    }
  }
  return found;
}

std::vector<std::string> barePlaceholders(std::string_view text) {
  std::vector<std::string> found;
  // The outer loop runs over the table, so results come in table order, not text order, and quotes
  // play no part.
  for (const auto& p : Placeholders()) {
    for (size_t at = text.find('$'); at != std::string_view::npos; at = text.find('$', at + 1)) {
      if (bareAt(text, at, p.Env)) {
        addOnce(found, "$" + p.Env);
        break;
      }
    }
  }
  return found;
}

// Nothing checks the character after the name here, so "$CLAUDE_PROJECT_DIRS" counts as a
// placeholder too, unlike in bareAt.
bool hasPlaceholder(std::string_view text) {
  for (const auto& p : Placeholders()) {
    if (text.find(p.Token) != std::string_view::npos || text.find("$" + p.Env) != std::string_view::npos) return true;
  }
  return false;
}

std::string substituteBraced(std::string_view text, const PlaceholderValues& values) {
  std::string out(text);
  for (const auto& p : Placeholders()) {
    auto it = values.find(p.Env);
    if (it == values.end() || it->second.empty()) continue;
    out = replaceAll(out, p.Token, it->second);
  }
  return out;
}

std::string substitutePlaceholders(std::string_view text, const PlaceholderValues& values) {
  std::string out(text);
  for (const auto& p : Placeholders()) {
    auto it = values.find(p.Env);
    if (it == values.end() || it->second.empty()) continue;
    out = replaceAll(out, p.Token, it->second);
    out = replaceDollarIdent(out, p.Env, it->second);
  }
  return out;
}

std::string replaceDollarIdent(std::string_view text, std::string_view name, std::string_view value) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '$' && text.substr(i + 1, name.size()) == name) {
      const size_t end = i + 1 + name.size();
      if (end >= text.size() || !identChar(text[end])) {
        out.append(value);
      } else {
        out.append(text.substr(i, end - i));
      }
      i = end;
      continue;
    }
    out += text[i++];
  }
  return out;
}

std::string rewritePSPlaceholders(std::string_view text) {
  std::string out(text);
  for (const auto& p : Placeholders()) out = replaceAll(out, p.Token, "${env:" + p.Env + "}");
  return out;
}

PathKind execPathKind(std::string_view path) {
  if (path.find('/') == std::string_view::npos && path.find('\\') == std::string_view::npos) return kBareName;
  // A drive counts as absolute only with a separator after the colon; "C:x\y" depends on the
  // drive's current folder and is relative. front() is defined below because a separator was found
  // above.
  const bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
                     (path[2] == '\\' || path[2] == '/');
  if (drive || path.front() == '/' || path.front() == '\\') return kAbsolutePath;
  return kRelativePath;
}

std::string expandHome(std::string_view path, std::string_view home) {
  if (home.empty()) return std::string(path);
  if (path == "~") return std::string(home);
  // Another user's home, such as "~bob/x", is left alone. substr(2) drops the "~/" so that the
  // rest joins as a relative path.
  if (path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\'))
    return JoinPath(home, path.substr(2));
  return std::string(path);
}

std::string cleanPathFor(std::string_view goos, std::string_view path) {
  // Without this return cleanWindows would turn an empty path into ".".
  if (path.empty()) return {};
  if (goos == "windows") return cleanWindows(path);
  return CleanPath(path);
}

}  // namespace deck::hookstudio

// How each shell reads a command text, as far as the guard needs it: comments,
// quotes, escapes, statement and segment cuts, the encoded-command payloads of
// PowerShell. Pure byte scans with no library behind them, so the light
// executable carries them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace deck::bashguard {

// White space runs (Unicode White_Space) collapsed to single blanks, none
// leading or trailing.
std::string collapseSpace(std::string_view s);
// Trimmed of Unicode white space at both ends.
std::string_view trimSpace(std::string_view s);

// Bash comments the simple way: a `#` outside quotes, anywhere, drops itself,
// the rest of its line and that line's feed. No backslash escapes.
std::string stripUnquotedComments(std::string_view s);
// stripUnquotedComments, then collapseSpace.
std::string normalizeCommand(std::string_view s);

// Cut at any of `seps` standing outside quotes; the separator is dropped,
// quote characters stay. Always at least one segment; segments may be empty.
std::vector<std::string> splitUnquotedAny(std::string_view s, std::string_view seps);

// PowerShell: backtick line continuations, backtick escapes, block comments,
// statements cut at `;` and line feeds, line comments, white space; empty
// statements dropped.
std::string joinBacktickContinuations(std::string_view s);
std::string stripBacktickEscapes(std::string_view s);
std::string stripPowerShellBlockComments(std::string_view s);
std::string stripPowerShellLineComment(std::string_view s);
std::vector<std::string> normalizePowerShellSegments(std::string_view s);

// Command prompt: `#` comments as for bash, segments cut at `&`, `|` and line
// feeds, each collapsed; empty segments dropped.
std::vector<std::string> cmdSegments(std::string_view s);

// Bash as bash reads it: `#` starts a comment only at the start of a word and
// runs to the end of its line (the feed stays), backslash escapes are honoured
// (outside quotes any character, inside double quotes $ ` " \ and the line
// feed), and a backslash before a line feed joins the lines. `whole` is the
// text with comments dropped and escapes resolved, collapsed. The segments are
// the simple commands: cuts at unquoted `;`, `&&`, `||`, `|`, `&` (not the `&`
// of a redirection such as 2>&1) and line feeds, plus the body of every
// `$(…)` and `…` substitution as commands of its own (the outer segment keeps
// the substitution text); each is a range of `stripped`, made into text only
// when asked for, since a long script has thousands.
struct BashView {
  std::string stripped;  // comments dropped, escapes kept, not collapsed
  std::string whole;
  std::vector<std::pair<size_t, size_t>> ranges;

  // Before escapes are resolved, for the search of nested shells.
  std::string_view rawSegment(size_t k) const;
  // Escapes resolved and collapsed; may be empty.
  std::string segment(size_t k) const;
  // Every non-empty segment.
  std::vector<std::string> segments() const;
};
BashView bashView(std::string_view s);
// Backslash escapes resolved as bash removes them (quotes stay).
std::string resolveBashEscapes(std::string_view s);

// A text of two or more characters wrapped in matching double or single
// quotes loses them and is trimmed; anything else comes back unchanged.
std::string unwrapOuterQuotes(std::string_view s);
// Start-Process -ArgumentList values: cut at unquoted commas, each trimmed and
// unwrapped, empty ones dropped, joined with single blanks.
std::string joinArgumentListValues(std::string_view s);

// The kind of a PowerShell command-line flag: -ec and every prefix of
// -encodedcommand from -e, every prefix of -command from -c and of -file
// from -f (any case).
enum class FlagKind { None, Command, File, Encoded };
FlagKind powerShellFlagKind(std::string_view flag);

struct StrippedFlag {
  std::string rest;
  bool encoded = false;
};
// The leading -Command/-File/-EncodedCommand flag of an argument list taken
// off; any other first word leaves the text as it was.
StrippedFlag stripLeadingShellFlag(std::string_view s);

// The shell a program name starts ("bash", "cmd", "powershell"), or empty.
std::string shellForProcessName(std::string_view name);

// The text of a PowerShell -EncodedCommand payload: standard base64 (CR and
// LF skipped), an even number of bytes read as UTF-16LE (an unpaired
// surrogate becomes U+FFFD). nullopt when it is not such a payload or decodes
// to nothing but white space.
std::optional<std::string> decodePowerShellEncodedCommand(std::string_view s);

}  // namespace deck::bashguard

// What the tools put into a user's turn that the user never typed: system
// reminders, slash-command echoes, shell output, IDE selections, hook output,
// environment and instruction blocks, and the memory context this program
// injects itself. It is cut out of every user text before upload, so the
// memory server neither learns the tools' boilerplate nor feeds its own
// context back into itself. Assistant text is never touched.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace deck::recallo::memsync {

// The tag names whose regions are removed, compared lower-cased.
bool isInjectedTag(std::string_view name);
// - 0-9 _ a-z
bool isTagNameByte(char c);

// Only A-Z change, so every byte keeps its position.
std::string asciiLower(std::string_view text);

struct tagSpan {
  std::string name;
  size_t end = 0;  // just past the tag
};
// An opening tag of an injected name at lower[at] ('<'): the name then ">",
// or white space and attributes up to the next ">" anywhere later.
std::optional<tagSpan> tagAt(std::string_view lower, size_t at);
// "</name", spaces and tabs, ">" at lower[at]; the end just past it.
std::optional<size_t> closeAt(std::string_view lower, size_t at, std::string_view name);
// The end of the closing tag that matches an opening tag ending at from,
// nested regions of the same name counted.
std::optional<size_t> matchClose(std::string_view lower, std::string_view name, size_t from);

// The text without its injected regions. An unclosed tag at the start of the
// text or of a line cuts the rest of the text; one inside a line stays.
std::string stripInjectedRegions(std::string_view text);

using WholeTextTest = std::function<bool(std::string_view)>;
// The cleaned text, or "" when nothing of the user's own remains. A text
// that lost nothing comes back untouched, surrounding blanks included.
std::string cleanUserTextWith(std::string_view text, const WholeTextTest& injected);
// With the Claude Code test (convsearch::IsInjected).
std::string cleanUserText(std::string_view text);
// Codex's own injected prefixes, then Claude Code's.
bool codexInjected(std::string_view text);
// Gemini CLI's session context, then Claude Code's prefixes.
bool geminiInjected(std::string_view text);

}  // namespace deck::recallo::memsync

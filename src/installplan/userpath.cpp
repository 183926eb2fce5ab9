/*
 * Decides which user PATH entries belong to a tool and removes them. Entries are expanded and
 * brought to one normal form, compared with the tool's footprint in that form, and then removed by
 * the text stored in PATH. Both removal functions share one loop and differ only in the test they
 * pass to it: one asks whether the entry is new since a snapshot, the other whether its folder is
 * gone or empty.
 */
#include "installplan/userpath.h"

#include <re2/re2.h>

#include "base/files.h"
#include "base/strings.h"
#include "installplan/errors.h"
#include "sysenv/sysenv.h"

namespace deck::installplan {

std::string expandPathEntry(const Deps& d, const std::string& entry) {
  const std::string s(TrimSpace(entry));
  std::string out;
  re2::StringPiece in(s), name;
  const char* last = s.data();
  while (RE2::FindAndConsume(&in, envRefPattern(), &name)) {
    const char* match_end = in.data();
    // The captured name starts right after the opening percent sign, so one step back is the start
    // of the whole reference. The pointers refer to s, which must not change during the loop.
    const char* match_start = name.data() - 1;
    out.append(last, match_start);
    const std::string value = d.Getenv ? d.Getenv(std::string(name)) : std::string();
    // An unset or empty variable stays as written, percent signs included.
    out.append(value.empty() ? std::string_view(match_start, match_end - match_start) : std::string_view(value));
    last = match_end;
  }
  out.append(last, s.data() + s.size());
  return out;
}

std::string normPathEntry(const Deps& d, const std::string& entry) {
  // Expansion comes first so that slashes inside a variable's value are converted too:
  // "C:/Tools/Bin/" becomes "c:\tools\bin".
  std::string s = ReplaceAll(expandPathEntry(d, entry), "/", "\\");
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return ToLower(s);
}

deck::Result<std::map<std::string, std::string>> userPathSet(const Deps& d) {
  if (!d.UserPath) return std::map<std::string, std::string>{};
  auto entries = d.UserPath();
  if (!entries) return Fail(entries.error());
  std::map<std::string, std::string> set;
  for (const auto& e : *entries) {
    if (TrimSpace(e).empty()) continue;
    set[normPathEntry(d, e)] = e;
  }
  return set;
}

namespace {

// The folder holding a normalised path ("" at the top).
std::string_view NormParent(std::string_view p) {
  const size_t i = p.rfind('\\');
  return i == std::string_view::npos ? std::string_view() : p.substr(0, i);
}

}  // namespace

bool pathEntryOwned(const Deps& d, const std::string& entry, const std::vector<std::string>& footprint) {
  const std::string e = normPathEntry(d, entry);
  // An empty form would equal the parent of a footprint path that has no separator, and so count
  // as owned.
  if (e.empty()) return false;
  for (const auto& path : footprint) {
    const std::string f = normPathEntry(d, path);
    if (f.empty()) continue;
    // The added separator keeps "c:\toolbox" from matching the footprint "c:\tool".
    if (e == f || e == NormParent(f) || HasPrefix(e, f + "\\")) return true;
  }
  return false;
}

namespace {

// Removes, one read-modify-write each, the owned entries `drop` picks (it
// gets the normalised form and the stored text).
PathRemoval RemoveOwned(const Deps& d, const std::vector<std::string>& footprint,
                        const std::function<bool(const std::string&, const std::string&)>& drop) {
  PathRemoval out;
  auto set = userPathSet(d);
  if (!set) {
    out.err = set.error();
    return out;
  }
  for (const auto& [norm, text] : *set) {
    if (!pathEntryOwned(d, text, footprint) || !drop(norm, text)) continue;
    // Passes the stored text, not the normal form, because PATH holds the entry with its own case
    // and variables.
    if (auto r = d.RemoveUserPath(text); !r) {
      if (!out.err) out.err = r.error();
    } else {
      out.removed.push_back(text);
    }
  }
  return out;
}

}  // namespace

PathRemoval removeAddedUserPath(const Deps& d, const std::set<std::string>& before,
                                const std::vector<std::string>& footprint) {
  // before must hold normal forms; an old entry that the installer merely respelled is then not
  // taken for a new one.
  return RemoveOwned(d, footprint, [&](const std::string& norm, const std::string&) { return !before.contains(norm); });
}

PathRemoval PruneUserPath(const Deps& deps, const std::vector<std::string>& footprint) {
  const Deps d = deps.WithDefaults();
  if (d.GOOS != "windows") return {};
  return RemoveOwned(d, footprint, [&](const std::string&, const std::string& text) {
    return dirMissingOrEmpty(expandPathEntry(d, text));
  });
}

bool dirMissingOrEmpty(const std::string& dir) {
  auto list = ListDir(dir);
  if (list) return list->empty();
  return Is(list.error(), ErrNotExist());
}

deck::Result<std::vector<std::string>> defaultUserPath() {
  auto entries = sysenv::GetUserPath();
  if (!entries) return Fail(entries.error());
  std::vector<std::string> out;
  out.reserve(entries->size());
  for (auto& e : *entries) out.push_back(std::move(e.Dir));
  return out;
}

deck::Result<void> defaultRemoveUserPath(const std::string& entry) { return sysenv::RemoveFromUserPath(entry); }

}  // namespace deck::installplan

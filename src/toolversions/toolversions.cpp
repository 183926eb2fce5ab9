/*
 * Reports, for a fixed set of tools, which version is installed, which is the newest published,
 * and which release notes lie between the two. A report starts with detection by the installer,
 * then build adds the saved state, the update plan, the registry answer and the notes. Registry
 * answers and notes are cached in memory with a time stamp, while skips, history and pending data
 * live in one JSON file that is read on first use. The mutex mu_ guards the caches and that state,
 * and is released before network calls. Lookup failures end up as text fields in the report, so
 * one unreachable source does not lose the rest.
 */
#include "toolversions/toolversions.h"

#include <algorithm>
#include <cctype>
#include <future>
#include <utility>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "atomicfile/atomicfile.h"
#include "appconfig/settings.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "compat/compat.h"
#include "installer/buncli.h"
#include "toolversions/json_fields.h"
#include "updater/checker.h"

namespace deck::toolversions {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// The two TTLs bound how old a cached registry answer or set of notes may be before it is fetched
// again; a forced call ignores them. Failed registry lookups are cached too, error text included.
constexpr auto kLatestTTL = 30min;
constexpr auto kNotesTTL = 1h;
// Applies to one registry, not to the whole lookup: with three bases that all time out,
// latestVersion can take about 15 seconds.
constexpr auto kRegistryTimeout = 5s;
constexpr size_t kMaxBody = 8u << 20;
constexpr const char* kStateFile = "toolversions.json";
constexpr const char* kReleaseNotesDefault = "https://fendle.kavra.dev";

std::string trimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

using fields::str;

// Lenient by design of its checks: a missing key or a non-array gives an empty list, and elements
// that are not strings are dropped while the others stay.
std::vector<std::string> strList(const Json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

using fields::putIf;

// Same leniency as strList, for objects: entries whose value is not a string are left out, so one
// odd entry does not cost the rest of the map.
std::map<std::string, std::string> strMap(const Json& j, const char* key) {
  std::map<std::string, std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

// The text between <tag> and </tag> inside one item, CDATA unwrapped and the
// five XML entities plus numeric ones decoded.
std::string xmlText(std::string_view item, std::string_view tag) {
  const std::string open = "<" + std::string(tag);
  size_t at = 0;
  // Looks at the character after the name so that a longer tag sharing the prefix is passed over:
  // searching for "link" must not stop at "<linkset>".
  for (;;) {
    at = item.find(open, at);
    if (at == std::string_view::npos) return {};
    const char next = at + open.size() < item.size() ? item[at + open.size()] : '\0';
    if (next == '>' || next == ' ' || next == '/' || next == '\t' || next == '\n') break;
    at += open.size();
  }
  const size_t gt = item.find('>', at);
  // A self-closing element such as "<link/>" has no text, and searching on for its closing tag
  // could run into a later element.
  if (gt == std::string_view::npos || item[gt - 1] == '/') return {};
  const std::string close = "</" + std::string(tag) + ">";
  const size_t end = item.find(close, gt);
  if (end == std::string_view::npos) return {};
  // Decoding consumes raw from the front, and each pass removes at least one byte, so the loop
  // ends.
  std::string_view raw = item.substr(gt + 1, end - gt - 1);
  std::string out;
  while (!raw.empty()) {
    if (raw.starts_with("<![CDATA[")) {
      const size_t stop = raw.find("]]>");
      const size_t n = stop == std::string_view::npos ? raw.size() : stop;
      // The opening marker is 9 bytes long. Its content is copied without entity decoding, and a
      // section with no "]]>" runs to the end of the text.
      out.append(raw.substr(9, n - 9));
      raw.remove_prefix(stop == std::string_view::npos ? raw.size() : stop + 3);
      continue;
    }
    if (raw[0] == '&') {
      const size_t semi = raw.find(';');
      // Only a semicolon close by counts as the end of an entity, which leaves at most 10
      // characters between "&" and ";". A plain ampersand in prose is therefore copied as it
      // stands.
      if (semi != std::string_view::npos && semi < 12) {
        const std::string_view ent = raw.substr(1, semi - 1);
        static const std::map<std::string_view, std::string_view> kNamed = {
            {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}};
        if (auto it = kNamed.find(ent); it != kNamed.end()) {
          out.append(it->second);
          raw.remove_prefix(semi + 1);
          continue;
        }
        if (ent.size() > 1 && ent[0] == '#') {
          const bool hex = ent[1] == 'x' || ent[1] == 'X';
          const std::string digits(ent.substr(hex ? 2 : 1));
          char* stop = nullptr;
          const unsigned long cp = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
          // The whole digit string must parse and give a code point from 1 to 0x10FFFF; otherwise
          // the entity stays in the output undecoded.
          if (!digits.empty() && *stop == '\0' && cp > 0 && cp <= 0x10FFFF) {
            if (cp < 0x80) {
              out.push_back(static_cast<char>(cp));
            } else if (cp < 0x800) {
              out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
              out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            } else if (cp < 0x10000) {
              // Three-byte UTF-8. For "&#8212;" cp is 0x2014, which gives the bytes E2, 80 and 94.
              out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
              out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
              out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            } else {
              out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
              out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
              out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
              out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            }
            raw.remove_prefix(semi + 1);
            continue;
          }
        }
      }
    }
    // Reached for ordinary bytes and for an "&" that no branch above could decode.
    out.push_back(raw[0]);
    raw.remove_prefix(1);
  }
  return out;
}

}  // namespace

// The order here is the order of the reports that summaries returns.
const std::vector<std::string>& versionedTools() {
  static const std::vector<std::string> kTools = {"claude", "codex", "gemini", "openclaw"};
  return kTools;
}

// Maps a tool's name to the key its notes are filed under. A tool with no entry here is reported
// as unsupported, and parseFeed ignores items whose name matches none of the values.
const std::map<std::string, std::string>& feedKeys() {
  static const std::map<std::string, std::string> kKeys = {
      {"claude", "claude-code"}, {"codex", "codex"}, {"gemini", "gemini-cli"}, {"openclaw", "openclaw"}};
  return kKeys;
}

std::string officialRegistry() { return updater::NpmRegistryBase(); }
std::string publicMirrorRegistry() { return trimSlash(appconfig::CNNpmRegistry()); }
// A non-empty environment variable wins over the built-in address; one that is set but empty
// counts as unset.
std::string releaseNotesBase() {
  auto v = Getenv("KAVRA_RELEASE_NOTES_URL");
  return trimSlash(v && !v->empty() ? *v : std::string(kReleaseNotesDefault));
}

// Version, hook and url are written even when empty, while the other fields are left out, so a
// reader must treat those as optional.
void to_json(Json& j, const Note& n) {
  j = Json::object();
  j["version"] = n.version;
  putIf(j, "tag", n.tag);
  putIf(j, "publishedAt", n.publishedAt);
  j["hook"] = n.hook;
  putIf(j, "insight", n.insight);
  if (!n.bullets.empty()) j["bullets"] = n.bullets;
  if (!n.tags.empty()) j["tags"] = n.tags;
  j["url"] = n.url;
  putIf(j, "sourceUrl", n.sourceUrl);
}

void to_json(Json& j, const VersionChange& c) {
  j = Json::object();
  j["from"] = c.from;
  j["to"] = c.to;
  j["at"] = FormatRFC3339(c.at);
  j["source"] = c.source;
  putIf(j, "backupId", c.backupId);
}

// Reads what the matching to_json writes, but tolerates gaps: missing strings become empty, and a
// time that does not parse leaves c.at as it was.
void from_json(const Json& j, VersionChange& c) {
  c.from = str(j, "from");
  c.to = str(j, "to");
  if (auto t = ParseRFC3339(str(j, "at"))) c.at = *t;
  c.source = str(j, "source");
  c.backupId = str(j, "backupId");
}

void to_json(Json& j, const Report& r) {
  j = Json::object();
  j["tool"] = r.tool;
  j["supported"] = r.supported;
  j["installed"] = r.installed;
  putIf(j, "current", r.current);
  putIf(j, "latest", r.latest);
  j["updateAvailable"] = r.updateAvailable;
  j["behind"] = r.behind;
  j["origin"] = r.origin;
  putIf(j, "path", r.path);
  if (!r.copies.empty()) j["copies"] = r.copies;
  j["canUpdate"] = r.canUpdate;
  j["canPinVersion"] = r.canPinVersion;
  putIf(j, "manualHint", r.manualHint);
  // Starts as an explicit array so that a report without notes carries [] rather than null;
  // changes is handled the same way.
  j["notes"] = Json::array();
  for (const auto& n : r.notes) j["notes"].push_back(n);
  putIf(j, "notesSource", r.notesSource);
  putIf(j, "notesError", r.notesError);
  putIf(j, "latestError", r.latestError);
  putIf(j, "skipped", r.skipped);
  putIf(j, "previousVersion", r.previousVersion);
  j["changes"] = Json::array();
  for (const auto& c : r.changes) j["changes"].push_back(c);
  j["runningSessions"] = r.runningSessions;
  j["checkedAt"] = FormatRFC3339(r.checkedAt);
}

// Limits a message to 120 bytes, not characters, plus the ellipsis. If a three-byte character
// starts at index 119, s[120] is a continuation byte, so the cut moves back to 119 and drops that
// character whole.
std::string cutError(std::string_view s) {
  constexpr size_t kMax = 120;
  if (s.size() <= kMax) return std::string(s);
  size_t n = kMax;
  // Back off continuation bytes so the cut never splits a character.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n)) + "…";
}

// Newest first, one note per version string. The stable sort keeps input order among equal
// versions, so the first of two duplicates survives. Both between and its early stop rely on this
// order.
void sortNotes(std::vector<Note>& notes) {
  std::stable_sort(notes.begin(), notes.end(),
                   [](const Note& a, const Note& b) { return compat::Newer(a.version, b.version); });
  auto last = std::unique(notes.begin(), notes.end(),
                          [](const Note& a, const Note& b) { return a.version == b.version; });
  notes.erase(last, notes.end());
}

// Picks the notes newer than current and not newer than target; an empty bound is not applied.
// With notes 1.4.0, 1.3.0, 1.2.0 and 1.1.0, current 1.2.0 and target 1.3.0, only 1.3.0 is
// returned.
std::vector<Note> between(const std::vector<Note>& notes, std::string_view current, std::string_view target) {
  std::vector<Note> out;
  for (const auto& n : notes) {
    if (!target.empty() && compat::Newer(n.version, target)) continue;
    if (!current.empty() && !compat::Newer(n.version, current)) continue;
    out.push_back(n);
    // With no known current version there is no lower bound, so only the newest eligible note is
    // given instead of the whole history.
    if (current.empty()) break;
  }
  return out;
}

// Turns the date into "2006-01-02" form, or "" if the shape or the day is invalid. The zone is
// matched but not applied, so the calendar day is the one written in the feed, and the weekday is
// not checked against the date.
std::string rfc1123Date(std::string_view s) {
  // "Mon, 02 Jan 2006 15:04:05 MST": weekday, day, month, year, clock, zone letters.
  static const RE2 kDate(R"(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), (\d{2}) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) (\d{4}) ([01]\d|2[0-3]):[0-5]\d:[0-5]\d [A-Z]{1,5}$)");
  std::string wd, day, mon, year, hour;
  if (!RE2::FullMatch(s, kDate, &wd, &day, &mon, &year, &hour)) return {};
  static const std::string kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // Each month name takes three letters, so "Mar" is found at offset 6 and 6 / 3 + 1 gives 3.
  const int m = static_cast<int>(kMonths.find(mon)) / 3 + 1;
  const int d = std::stoi(day);
  const int y = std::stoi(year);
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d < 1 || d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) return {};
  return Sprintf("%s-%02d-%s", year, m, day);
}

// Fallback reader for the RSS form of the notes. Items that do not fit the title pattern or a
// known tool are skipped, but a missing channel or an unclosed item fails the whole feed instead
// of returning part of it.
Result<std::map<std::string, std::vector<Note>>> parseFeed(std::string_view xml) {
  const size_t channel = xml.find("<channel");
  if (xml.find("<rss") == std::string_view::npos || channel == std::string_view::npos ||
      xml.find("</channel>") == std::string_view::npos) {
    return Fail(Errorf("feed: %w", Error("not an RSS document")));
  }
  // Expects a name, a version and a summary after a spaced em dash. "Codex v0.5.1 — Faster start"
  // yields "Codex", "v0.5.1" and "Faster start".
  static const RE2 kTitle(R"(^(\S+)\s+(\S*\d+\.\d+\S*)\s+—\s+(.*)$)");
  std::map<std::string, std::vector<Note>> out;
  size_t at = channel;
  for (;;) {
    size_t start = xml.find("<item>", at);
    if (start == std::string_view::npos) start = xml.find("<item ", at);
    if (start == std::string_view::npos) break;
    const size_t end = xml.find("</item>", start);
    if (end == std::string_view::npos) return Fail(Errorf("feed: %w", Error("unterminated item")));
    const std::string_view item = xml.substr(start, end - start);
    at = end + 7;
    const std::string title(TrimSpace(xmlText(item, "title")));
    std::string name, versionText, summary;
    if (!RE2::FullMatch(title, kTitle, &name, &versionText, &summary)) continue;
    const std::string link(TrimSpace(xmlText(item, "link")));
    std::string key;
    for (const auto& [tool, k] : feedKeys()) {
      // Name and link must agree: the name equals the key apart from case, and the link contains
      // the key between hyphens, such as "-codex-".
      if (EqualFold(k, name) && Contains(link, "-" + k + "-")) key = k;
    }
    if (key.empty()) continue;
    Note n;
    // The pattern guarantees a digit, so the search cannot fail. "v0.5.1" becomes version 0.5.1,
    // while the tag keeps its prefix.
    const size_t digit = versionText.find_first_of("0123456789");
    n.version = versionText.substr(digit);
    n.tag = versionText;
    n.hook = std::string(TrimSpace(xmlText(item, "description")));
    if (n.hook.empty()) n.hook = summary;
    n.publishedAt = rfc1123Date(TrimSpace(xmlText(item, "pubDate")));
    n.url = link;
    out[key].push_back(std::move(n));
  }
  for (auto& [k, list] : out) sortNotes(list);
  return out;
}

// Fills in the clock and the two path helpers, so later code calls them without a check. The
// installer, registry and runningSessions options may stay unset and are tested at each use.
Service::Service(Options opts) : opts_(std::move(opts)) {
  if (!opts_.now) opts_.now = &SystemClock();
  if (!opts_.classifyOrigin) opts_.classifyOrigin = [](std::string_view p) { return installer::ClassifyOrigin(p); };
  if (!opts_.installCopies) {
    opts_.installCopies = [](std::string_view t, std::string_view p) { return installer::InstallCopies(t, p); };
  }
}

std::string Service::statePath() const { return JoinPath(opts_.stateDir, kStateFile); }

// The caller must hold mu_. Later calls return at once, since the flag is set before the read and
// also covers a missing or damaged file.
void Service::loadStateLocked() {
  if (loaded_) return;
  loaded_ = true;
  const std::string path = statePath();
  auto data = ReadFile(path);
  if (!data) return;  // missing: a fresh state
  auto doc = json::Unmarshal(*data);
  if (!doc || !doc->is_object()) {
    // Kept aside with a notice rather than overwritten, so skips, history
    // and pending reports can still be recovered by hand.
    const std::string why = doc ? std::string("not a JSON object") : doc.error().message();
    auto copy = atomicfile::BackupCorrupt(path, opts_.now->Now());
    if (copy) {
      atomicfile::NoteRecovery(path, Sprintf("版本状态文件已损坏(%s),已另存为 %s,并按空状态启动", why, *copy));
    } else {
      // Makes saveStateLocked try the copy again before it writes, because the damaged file is
      // still the only one.
      damagedUncopied_ = true;
      atomicfile::NoteRecovery(path, Sprintf("版本状态文件已损坏(%s),且无法另存副本(%v);在能另存副本之前不会覆盖它",
                                             why, copy.error()));
    }
    return;
  }
  skipped_ = strMap(*doc, "skipped");
  lastSeen_ = strMap(*doc, "lastSeen");
  if (auto it = doc->find("history"); it != doc->end() && it->is_object()) {
    for (const auto& [tool, list] : it->items()) {
      if (!list.is_array()) continue;
      auto& h = history_[tool];
      for (const auto& e : list) {
        if (e.is_object()) h.push_back(e.get<VersionChange>());
      }
    }
  }
  if (auto it = doc->find("pending"); it != doc->end() && it->is_object()) pending_ = *it;
  // Accepts a "previous" map holding just one version per tool and turns it into a history entry,
  // unless real history exists. Saving does not write this key, so the value then lives on under
  // "history".
  for (const auto& [tool, prev] : strMap(*doc, "previous")) {
    if (prev.empty() || !history_[tool].empty()) continue;
    history_[tool] = {VersionChange{prev, "", Time(), "deck", ""}};
  }
  // A list without a single usable entry would otherwise leave an empty history for its tool.
  std::erase_if(history_, [](const auto& kv) { return kv.second.empty(); });
}

// The caller must hold mu_ and have loaded the state first, since the file is rebuilt entirely
// from memory and unloaded entries would be lost.
Result<void> Service::saveStateLocked() {
  if (damagedUncopied_) {
    // Retry setting the damaged file aside; never overwrite it unsaved.
    auto copy = atomicfile::BackupCorrupt(statePath(), opts_.now->Now());
    if (!copy) return Fail(Errorf("版本状态文件已损坏且无法另存副本: %w", copy.error()));
    damagedUncopied_ = false;
  }
  Json doc = Json::object();
  doc["skipped"] = Json::object();
  for (const auto& [k, v] : skipped_) doc["skipped"][k] = v;
  doc["history"] = Json::object();
  for (const auto& [k, list] : history_) {
    Json arr = Json::array();
    // Lists run from oldest to newest, so the tail is kept: with 8 entries, from is 3 and entries
    // 3 to 7 are written.
    const size_t from = list.size() > 5 ? list.size() - 5 : 0;
    for (size_t i = from; i < list.size(); ++i) arr.push_back(list[i]);
    doc["history"][k] = std::move(arr);
  }
  doc["lastSeen"] = Json::object();
  for (const auto& [k, v] : lastSeen_) doc["lastSeen"][k] = v;
  doc["pending"] = pending_;
  return atomicfile::WriteFile(statePath(), json::Marshal(doc), 0644);
}

// An empty version removes the skip. Loading comes first so that saving does not drop what the
// file already holds.
Result<void> Service::skip(const std::string& tool, const std::string& version) {
  std::lock_guard lock(mu_);
  loadStateLocked();
  if (version.empty()) {
    skipped_.erase(tool);
  } else {
    skipped_[tool] = version;
  }
  return saveStateLocked();
}

Result<std::string> Service::get(const Context& ctx, const std::string& url, std::chrono::milliseconds timeout) {
  if (auto e = ctx.Err()) return Fail(*e);
  platform::http::ClientRequest req;
  req.url = url;
  req.header.Set("User-Agent", "kavra-deck");
  // Zero asks for the service's default, which also caps a longer request. The context's remaining
  // time can shorten it further, but not below 1 ms: 5 s asked, a 10 s default and 2 s left give 2
  // s.
  timeout = timeout.count() ? std::min(timeout, opts_.timeout) : opts_.timeout;
  if (auto left = ctx.Remaining()) timeout = std::min(timeout, std::max(*left, std::chrono::milliseconds(1)));
  req.timeout = timeout;
  req.cancel = ctx.token();
  auto resp = opts_.http.Do(req);
  if (!resp) return Fail(resp.error());
  if ((*resp)->status != 200) return Fail(Errorf("HTTP %d", (*resp)->status));
  auto body = (*resp)->ReadAll(kMaxBody);
  if (!body) {
    if (Is(body.error(), platform::http::ErrBodyTooLarge)) return Fail(Error("response too large"));
    return Fail(body.error());
  }
  return body;
}

// Asks the registries in turn and stops at the first that names a version. The lock is dropped
// during the requests, so two callers may fetch the same package at once, and the later one to
// finish sets the cache entry.
Service::Latest Service::latestVersion(const Context& ctx, const std::string& package, bool force) {
  {
    std::lock_guard lock(mu_);
    auto it = latest_.find(package);
    if (!force && it != latest_.end() && opts_.now->Now() - it->second.at < kLatestTTL) {
      return {it->second.version, it->second.error};
    }
  }
  std::vector<std::string> bases;
  if (opts_.registry) {
    if (std::string mine = trimSlash(opts_.registry()); !mine.empty()) bases.push_back(mine);
  }
  for (const std::string& d : {officialRegistry(), publicMirrorRegistry()}) {
    // Drops a default that equals the first base, so a configured registry that is also a default
    // is not asked twice.
    if (bases.empty() || d != bases.front()) bases.push_back(d);
  }
  std::string version;
  std::optional<Error> last;
  for (const auto& base : bases) {
    auto body = get(ctx, base + "/" + package + "/latest", kRegistryTimeout);
    if (!body) {
      last = body.error();
      continue;
    }
    auto doc = json::Unmarshal(*body);
    if (!doc) {
      last = doc.error();
      continue;
    }
    // A valid document without a version moves on to the next registry and leaves the last error
    // unchanged.
    if (doc->is_object()) version = str(*doc, "version");
    if (!version.empty()) break;
  }
  latestEntry e{version, "", opts_.now->Now()};
  if (version.empty()) {
    std::string text = "无法连接包仓库获取最新版本";
    if (last) text += ":" + last->message();
    e.error = cutError(text);
  }
  std::lock_guard lock(mu_);
  latest_[package] = e;
  return {e.version, e.error};
}

// Tries the JSON feed first and the RSS feed if that cannot be fetched, parsed or accepted. The
// returned string tells which of the two supplied the notes.
Result<std::pair<std::map<std::string, std::vector<Note>>, std::string>> Service::fetchNotes(const Context& ctx) {
  const std::string base = releaseNotesBase();
  std::optional<Error> jsonErr;
  auto body = get(ctx, base + "/api/releases.json", 0ms);
  Result<Json> doc = body ? json::Unmarshal(*body) : Result<Json>(Fail(body.error()));
  if (!doc) {
    jsonErr = doc.error();
  } else if (!doc->is_object() || !(*doc)["schema"].is_number_integer() || (*doc)["schema"].get<int64_t>() != 1) {
    doc = Fail(Error("unsupported feed schema"));
  }
  if (!doc) {
    auto xml = get(ctx, base + "/feed.xml", 0ms);
    Result<std::map<std::string, std::vector<Note>>> parsed =
        xml ? parseFeed(*xml) : Result<std::map<std::string, std::vector<Note>>>(Fail(xml.error()));
    if (parsed) return std::pair{std::move(*parsed), std::string("fendle-feed")};
    // When both sources fail, the JSON fetch or parse error is reported. After a mere schema
    // mismatch jsonErr is unset, and the RSS error is returned instead.
    return Fail(jsonErr ? *jsonErr : parsed.error());
  }
  std::map<std::string, std::vector<Note>> out;
  if (auto it = doc->find("items"); it != doc->end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object() || str(e, "version").empty()) continue;
      out[str(e, "tool")].push_back(Note{str(e, "version"), str(e, "tag"), str(e, "publishedAt"), str(e, "hook"),
                                         str(e, "insight"), strList(e, "bullets"), strList(e, "tags"), str(e, "url"),
                                         str(e, "sourceUrl")});
    }
  }
  for (auto& [k, list] : out) sortNotes(list);
  return std::pair{std::move(out), std::string("fendle")};
}

// An empty notesSource_ means that nothing has been fetched successfully yet, so it doubles as the
// cache's validity flag.
Service::Notes Service::radarNotes(const Context& ctx, bool force) {
  {
    std::lock_guard lock(mu_);
    if (!force && !notesSource_.empty() && opts_.now->Now() - notesAt_ < kNotesTTL) return {notes_, notesSource_, ""};
  }
  auto got = fetchNotes(ctx);
  std::lock_guard lock(mu_);
  if (!got) {
    // Old notes are preferred to an error. notesAt_ is not advanced, so the next call after expiry
    // tries the network again.
    if (!notesSource_.empty()) return {notes_, notesSource_, ""};
    return {{}, "", "更新说明暂时拿不到(不影响更新):" + cutError(got.error().message())};
  }
  notes_ = std::move(got->first);
  notesSource_ = got->second;
  notesAt_ = opts_.now->Now();
  return {notes_, notesSource_, ""};
}

// Assembles one report and is called from several threads by summaries. For an unsupported tool
// only the name, the check time and the supported flag are filled in.
Report Service::build(const Context& ctx, const std::string& tool, const std::optional<installer::ToolStatus>& st,
                      bool force, bool withNotes) {
  Report r;
  r.tool = tool;
  r.checkedAt = opts_.now->Now();
  const auto pkg = installer::packageToolOf(tool);
  const auto key = feedKeys().find(tool);
  r.supported = pkg && !pkg->package.empty() && key != feedKeys().end();
  if (!r.supported) return r;
  bool haveNotesCache = false;
  {
    std::lock_guard lock(mu_);
    loadStateLocked();
    if (auto it = skipped_.find(tool); it != skipped_.end()) r.skipped = it->second;
    if (auto it = history_.find(tool); it != history_.end() && !it->second.empty()) {
      // History is stored oldest first but shown newest first, so after the reversal the front
      // entry's "from" is the version in use before the latest change.
      r.changes.assign(it->second.rbegin(), it->second.rend());
      r.previousVersion = r.changes.front().from;
    }
    haveNotesCache = !notesSource_.empty();
  }
  if (opts_.runningSessions) r.runningSessions = opts_.runningSessions(tool);
  if (st && st->Installed) {
    r.installed = true;
    // An unreadable version leaves current empty, which rules out an update offer and limits the
    // notes to one.
    if (st->Version != "unknown") r.current = st->Version;
    r.path = st->Path;
    r.origin = opts_.classifyOrigin(st->Path);
    r.copies = opts_.installCopies(tool, st->Path);
    if (opts_.installer) {
      // An empty version asks for a plan without a specific target. If planning fails, the three
      // plan fields keep their defaults and the report goes on.
      if (auto plan = opts_.installer->PlanUpdate(ctx, tool, "")) {
        r.canUpdate = !plan->Cmd.empty();
        r.canPinVersion = plan->CanPin;
        r.manualHint = plan->ManualHint;
      }
    }
  }
  auto latest = latestVersion(ctx, pkg->package, force);
  r.latest = latest.version;
  r.latestError = latest.error;
  // A summary does not trigger the first fetch of notes. Once some have been loaded it includes
  // them, which can still refresh them when their hour is up.
  if (withNotes || haveNotesCache) {
    auto notes = radarNotes(ctx, force && withNotes);
    r.notesSource = notes.source;
    r.notesError = notes.error;
    if (!notes.source.empty()) {
      auto it = notes.byKey.find(key->second);
      r.notes = between(it == notes.byKey.end() ? std::vector<Note>{} : it->second, r.current, r.latest);
      // Counts the notes in between, so releases without a note are not included. Without both
      // versions the list is not a distance and behind stays unset.
      if (!r.current.empty() && !r.latest.empty()) r.behind = static_cast<int>(r.notes.size());
    }
  }
  // A skip silences just that one version: with 1.3.0 skipped, the offer returns as soon as the
  // latest is 1.4.0.
  r.updateAvailable = r.installed && !r.current.empty() && !r.latest.empty() && compat::Newer(r.latest, r.current) &&
                      r.skipped != r.latest;
  return r;
}

Report Service::report(const Context& ctx, const std::string& tool, bool refresh) {
  // Checked up front so that an unsupported name does not cost a detection run.
  const bool supported = installer::packageToolOf(tool) && feedKeys().count(tool);
  std::optional<installer::ToolStatus> st;
  if (supported && opts_.installer) {
    auto all = opts_.installer->DetectAll(ctx);
    if (auto it = all.find(tool); it != all.end()) st = it->second;
  }
  return build(ctx, tool, st, refresh, true);
}

// Detects all tools once, then builds the reports in parallel because each may wait on a registry.
// Neither caches nor notes are forced to refresh.
std::vector<Report> Service::summaries(const Context& ctx) {
  std::map<std::string, installer::ToolStatus> all;
  if (opts_.installer) all = opts_.installer->DetectAll(ctx);
  // Sized before any task starts, so each task writes its own slot without a lock or a
  // reallocation. It is also declared before tasks, whose futures wait on destruction, so the
  // slots outlive the threads even when an exception is thrown.
  std::vector<Report> out(versionedTools().size());
  std::vector<std::future<void>> tasks;
  for (size_t i = 0; i < versionedTools().size(); ++i) {
    const std::string& tool = versionedTools()[i];
    std::optional<installer::ToolStatus> st;
    if (auto it = all.find(tool); it != all.end()) st = it->second;
    tasks.push_back(std::async(std::launch::async, [this, &ctx, &out, i, tool, st] {
      out[i] = build(ctx, tool, st, false, false);
    }));
  }
  for (auto& t : tasks) t.get();
  return out;
}

}  // namespace deck::toolversions

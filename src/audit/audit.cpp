/*
 * Turns recorded operations into entries that go to the front of a bounded in-memory ring and, as
 * one JSON line, into the file of their local day. Record, RecordSystem and Undo build an entry
 * and pass it to Append, which fills the ring first and the file second. NewJournal runs Load
 * before handing the journal out, so today's entries and their undo marks are back before the
 * first query. mu_ guards the ring, the handlers and the running undos, file_mu_ guards the
 * appends, and Append releases the first before the second is taken. Handlers must be registered
 * before the operations they reverse are recorded, because reversibility is fixed at that moment.
 */
#include "audit/audit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <limits>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "capability/capability.h"

namespace deck::audit {

using Json = nlohmann::ordered_json;

JsonPtr Value(const Json& v) { return std::make_shared<const Json>(v); }

namespace {

// A null pointer and a JSON null both count as absent, so a recorded JSON null comes back from the
// day file as a null pointer.
bool Present(const JsonPtr& v) { return v != nullptr && !v->is_null(); }

// A missing or null member is a success with an empty string; a value of another type is an error,
// which makes EntryFromJSON reject the whole entry.
Result<std::string> StringMember(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Errorf("audit: field %q is not a string", key));
  return it->get<std::string>();
}

// Three results must stay apart: an empty optional for a missing or null member, a time for a
// valid one, and an error for anything that does not parse.
Result<std::optional<Time>> TimeMember(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<Time>();
  if (!it->is_string()) return Fail(Errorf("audit: field %q is not a time", key));
  auto t = ParseRFC3339(it->get_ref<const std::string&>());
  if (!t) return Fail(Errorf("audit: field %q: %w", key, t.error()));
  return std::optional<Time>(*t);
}

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // Standard error is the last resort for reporting, so a failed write is dropped silently.
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Continues after short writes until all bytes are out. On an error the bytes already written stay
// in the file, which can leave a torn line for the next WriteDayFile to step over.
Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError(Sprintf("write %s", path), errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The append descriptor is write-only, so the last byte is read through a
// second one. An unreadable file counts as ending well.
bool EndsWithLineFeed(const std::string& path, int64_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char last = '\n';
  // The offset is valid because WriteDayFile asks only when size is above zero.
  ssize_t n = ::pread(fd, &last, 1, static_cast<off_t>(size - 1));
  ::close(fd);
  return n != 1 || last == '\n';
}

// Load splits the file at line feeds, so an entry must fill exactly one line: no indentation, and
// one line feed at the end. Line feeds inside values do no harm, as JSON strings hold them
// escaped.
std::string Line(const Entry& e) {
  json::MarshalOptions opts;
  opts.indent = "";
  opts.escape_html = false;
  return json::Marshal(EntryToJSON(e), opts) + "\n";
}

Json CountsToJSON(const std::map<std::string, int64_t>& m) {
  // Starting from an object makes an empty map come out as {} rather than null.
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

}  // namespace

Json EntryToJSON(const Entry& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["timestamp"] = FormatRFC3339Nano(e.timestamp);
  j["principal"] = e.principal;
  // An empty list and an absent one differ: a principal without capabilities gives [], an entry
  // from RecordSystem gives null.
  j["capsHeld"] = e.caps_held ? Json(*e.caps_held) : Json(nullptr);
  j["operation"] = e.operation;
  j["target"] = e.target;
  if (Present(e.before)) j["before"] = *e.before;
  if (Present(e.after)) j["after"] = *e.after;
  j["outcome"] = e.outcome;
  if (!e.error.empty()) j["error"] = e.error;
  if (e.undone_at) j["undoneAt"] = FormatRFC3339Nano(*e.undone_at);
  if (!e.undone_by.empty()) j["undoneBy"] = e.undone_by;
  j["reversible"] = e.reversible;
  if (!e.metadata.empty()) {
    Json m = Json::object();
    for (const auto& [k, v] : e.metadata) m[k] = v;
    j["metadata"] = std::move(m);
  }
  return j;
}

// Inverse of EntryToJSON for the day file. Missing or null members keep the defaults of Entry,
// while the first member of a wrong type fails the whole entry, which Load then skips.
Result<Entry> EntryFromJSON(const Json& j) {
  if (!j.is_object()) return Fail(Error("audit: entry is not an object"));
  Entry e;
  struct TextField {
    const char* key;
    std::string* out;
  };
  const TextField texts[] = {{"id", &e.id},         {"principal", &e.principal}, {"operation", &e.operation},
                             {"target", &e.target}, {"outcome", &e.outcome},     {"error", &e.error},
                             {"undoneBy", &e.undone_by}};
  for (const auto& f : texts) {
    auto v = StringMember(j, f.key);
    if (!v) return Fail(v.error());
    *f.out = std::move(*v);
  }
  auto ts = TimeMember(j, "timestamp");
  if (!ts) return Fail(ts.error());
  // An entry without a timestamp is accepted and keeps the default Time, which decides its place
  // in Load's sort.
  if (*ts) e.timestamp = **ts;
  auto undone = TimeMember(j, "undoneAt");
  if (!undone) return Fail(undone.error());
  e.undone_at = *undone;

  if (auto it = j.find("capsHeld"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Error("audit: field \"capsHeld\" is not a list"));
    std::vector<std::string> caps;
    for (const auto& c : *it) {
      if (!c.is_string()) return Fail(Error("audit: field \"capsHeld\" holds a non-string"));
      caps.push_back(c.get<std::string>());
    }
    e.caps_held = std::move(caps);
  }
  if (auto it = j.find("before"); it != j.end() && !it->is_null()) e.before = Value(*it);
  if (auto it = j.find("after"); it != j.end() && !it->is_null()) e.after = Value(*it);
  if (auto it = j.find("reversible"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(Error("audit: field \"reversible\" is not a boolean"));
    e.reversible = it->get<bool>();
  }
  if (auto it = j.find("metadata"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(Error("audit: field \"metadata\" is not an object"));
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return Fail(Error("audit: field \"metadata\" holds a non-string"));
      e.metadata[k] = v.get<std::string>();
    }
  }
  return e;
}

Json EntriesToJSON(const std::vector<Entry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) out.push_back(EntryToJSON(e));
  return out;
}

// All conditions must hold together, so setting only_undone and only_not_undone at once matches
// nothing.
bool Filter::Matches(const Entry& e) const {
  if (!principal.empty() && !Contains(e.principal, principal)) return false;
  if (!operation.empty() && !Contains(e.operation, operation)) return false;
  if (!outcome.empty() && e.outcome != outcome) return false;
  if (only_reversible && !e.reversible) return false;
  if (only_undone && !e.undone_at) return false;
  if (only_not_undone && e.undone_at) return false;
  return true;
}

// Lenient, unlike EntryFromJSON: a member of the wrong type is ignored and its condition stays
// open. For example {"onlyUndone": "yes"} leaves the flag false and matches every entry.
Filter FilterFromJSON(const Json& j) {
  Filter f;
  if (!j.is_object()) return f;
  auto text = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  auto flag = [&](const char* key, bool& out) {
    if (auto it = j.find(key); it != j.end() && it->is_boolean()) out = it->get<bool>();
  };
  text("principal", f.principal);
  text("operation", f.operation);
  text("outcome", f.outcome);
  flag("onlyReversible", f.only_reversible);
  flag("onlyUndone", f.only_undone);
  flag("onlyNotUndone", f.only_not_undone);
  return f;
}

Json StatsToJSON(const Stats& s) {
  Json j = Json::object();
  j["total"] = s.total;
  j["ok"] = s.ok;
  j["denied"] = s.denied;
  j["error"] = s.error;
  j["undone"] = s.undone;
  j["failRate"] = s.fail_rate;
  if (s.window_start) j["windowStart"] = FormatRFC3339Nano(*s.window_start);
  j["byPrincipal"] = CountsToJSON(s.by_principal);
  j["byOperation"] = CountsToJSON(s.by_operation);
  j["byOperationPrefix"] = s.by_operation_prefix ? CountsToJSON(*s.by_operation_prefix) : Json(nullptr);
  return j;
}

std::string OperationPrefix(std::string_view operation) {
  if (operation.empty()) return "unknown";
  // Without a dot, find gives npos and substr keeps the whole text. A leading dot gives an empty
  // prefix, not "unknown", since only an empty operation is caught above.
  return std::string(operation.substr(0, operation.find('.')));
}

// Fails only when the directory cannot be created. An unreadable or damaged day file merely leaves
// the ring with fewer entries.
Result<std::unique_ptr<Journal>> NewJournal(std::string_view data_dir, Options opts) {
  std::string dir = JoinPath(data_dir, kDirName);
  if (auto r = MkdirAll(dir, 0700); !r) return Fail(Errorf("create audit dir: %w", r.error()));
  // Must happen before construction: opts_ is const in the journal, and Load and the recording
  // methods use the clock without a null check.
  if (opts.clock == nullptr) opts.clock = &SystemClock();
  std::unique_ptr<Journal> j(new Journal(std::move(dir), std::move(opts)));
  j->Load();
  return j;
}

Journal::Journal(std::string base_dir, Options opts) : base_dir_(std::move(base_dir)), opts_(std::move(opts)) {}

std::string Journal::DayFilePath(const Time& t) const {
  // The local date picks the file, so a new one starts at local midnight. Load and WriteDayFile
  // share this method and therefore agree on the name.
  CivilTime c = t.Local().Civil();
  return JoinPath(base_dir_, Sprintf("%04d-%02d-%02d%s", c.year, c.month, c.day, kDayFileSuffix));
}

void Journal::Load() {
  auto data = ReadFile(DayFilePath(opts_.clock->Now()));
  // A missing file is the normal case for the first start of a day and leaves the ring empty.
  if (!data) return;

  std::vector<Entry> entries;
  // One entry per line. A line cut short by a crash (or otherwise damaged)
  // costs that entry only; the entries after it still count.
  for (const auto& raw : Split(*data, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.empty()) continue;
    auto j = json::Unmarshal(line);
    if (!j) continue;
    auto e = EntryFromJSON(*j);
    if (!e) continue;
    entries.push_back(std::move(*e));
  }
  // Timestamps are taken before the file lock, so entries recorded at the same time can stand in
  // the file out of order. The stable sort puts the oldest first and keeps file order for equal
  // times.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.timestamp < b.timestamp; });

  // Undo marks are not in the file, but the undo entries are: without
  // re-marking their targets, a restart would let an entry be undone twice.
  std::unordered_map<std::string, std::vector<size_t>> by_id;
  // Keeps indexes rather than one pointer, because the file may hold an id more than once. They
  // stay valid as entries is neither resized nor reordered from here on.
  for (size_t i = 0; i < entries.size(); ++i) by_id[entries[i].id].push_back(i);
  for (const auto& u : entries) {
    if (u.operation != kUndoOperation || u.outcome != kOutcomeOK) continue;
    auto found = by_id.find(u.target);
    // The target may lie in the file of an earlier day, which is not loaded; the undo entry then
    // marks nothing.
    if (found == by_id.end()) continue;
    // The undo entry's own time and principal are the fallback; the undoneAt and undoneBy that
    // Undo stored in its after value take precedence when they are readable.
    Time at = u.timestamp;
    std::string by = u.principal;
    if (u.after && u.after->is_object()) {
      if (auto it = u.after->find("undoneAt"); it != u.after->end() && it->is_string()) {
        if (auto t = ParseRFC3339(it->get_ref<const std::string&>())) at = *t;
      }
      if (auto it = u.after->find("undoneBy"); it != u.after->end() && it->is_string()) {
        by = it->get<std::string>();
      }
    }
    for (size_t i : found->second) {
      Entry& target = entries[i];
      // Undo entries are visited oldest first, so the earliest mark wins.
      if (target.undone_at) continue;
      target.undone_at = at;
      target.undone_by = by;
    }
  }

  std::unique_lock lock(mu_);
  // Walks from the newest entry backwards, so push_back keeps the ring's order of newest first.
  // With 620 entries, 619 ends up at the front, 120 at the back, and 0 to 119 are left out.
  for (auto it = entries.rbegin(); it != entries.rend() && hot_.size() < kRingSize; ++it) {
    hot_.push_back(std::move(*it));
  }
}

std::string Journal::NextID(const Time& t) {
  // The atomic counter hands concurrent callers different numbers without a lock. Relaxed order is
  // enough, since no other data is published through it.
  uint64_t seq = id_counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  // The suffix wraps: the 9999th id ends in -9999, the 10000th in -0000 and the next in -0001. The
  // nanosecond part keeps ids with equal suffixes apart.
  return Sprintf("%d-%04d", t.UnixNano(), seq % 10000);
}

void Journal::Register(std::string operation, UndoFunc handler) {
  std::unique_lock lock(mu_);
  // Entries recorded earlier keep the reversible flag they were given, so registering late does
  // not make them undoable.
  undo_handlers_[std::move(operation)] = std::move(handler);
}

bool Journal::IsReversible(std::string_view operation) const {
  std::shared_lock lock(mu_);
  return undo_handlers_.find(operation) != undo_handlers_.end();
}

// Takes the time once, so that id, timestamp and day file agree. Must not be called with mu_ held,
// because IsReversible and Append each lock it.
Entry Journal::Record(std::string_view operation, std::string_view target, JsonPtr before, JsonPtr after,
                      const std::optional<Error>& err) {
  Time now = opts_.clock->Now().Local();
  capability::Token token = capability::Current();
  Entry e;
  e.id = NextID(now);
  e.timestamp = now;
  e.principal = std::move(token.principal);
  e.caps_held = token.CapsList();
  e.operation = std::string(operation);
  e.target = std::string(target);
  e.before = std::move(before);
  e.after = std::move(after);
  e.reversible = IsReversible(operation);
  e.outcome = std::string(kOutcomeOK);
  if (err) {
    e.outcome = std::string(capability::AsDirectPermissionError(*err) ? kOutcomeDenied : kOutcomeError);
    e.error = err->message();
  }
  return Append(std::move(e));
}

Entry Journal::RecordSystem(std::string_view principal, std::string_view operation, std::string_view target,
                            JsonPtr before, JsonPtr after, const std::optional<Error>& err) {
  Time now = opts_.clock->Now().Local();
  // caps_held stays unset on purpose: no token is consulted here, and the file shows null for it.
  Entry e;
  e.id = NextID(now);
  e.timestamp = now;
  e.principal = principal.empty() ? std::string(kSystemPrincipal) : std::string(principal);
  e.operation = std::string(operation);
  e.target = std::string(target);
  e.before = std::move(before);
  e.after = std::move(after);
  e.reversible = IsReversible(operation);
  e.outcome = std::string(kOutcomeOK);
  if (err) {
    e.outcome = std::string(kOutcomeError);
    e.error = err->message();
  }
  return Append(std::move(e));
}

Entry Journal::Append(Entry e) {
  {
    std::unique_lock lock(mu_);
    // The ring gets a copy and e itself goes on to the file and the caller. The ring entry stays
    // even if the file write fails.
    hot_.push_front(e);
    // The 501st entry pushes out the oldest, which can then no longer be listed, labelled or
    // undone, though its line stays in the day file.
    if (hot_.size() > kRingSize) hot_.pop_back();
  }
  // The copy written is the entry as recorded: marks and labels added to
  // the ring entry later never reach the file.
  WriteDayFile(e);
  return e;
}

// Opens the file anew for each entry, so the change of day needs no special handling. The entry's
// timestamp, not the time of writing, picks the file. Failures go to Warn and never reach the
// caller that records.
void Journal::WriteDayFile(const Entry& e) {
  std::string line = Line(e);
  const std::string path = DayFilePath(e.timestamp);
  // Holds the check of the last byte and the append together; otherwise another thread's
  // half-written line could be taken for a torn one.
  std::lock_guard lock(file_mu_);
  auto f = OpenAppend(path, 0600);
  if (!f) {
    Warn(Sprintf("audit cold-storage write failed: %v\n", f.error()));
    return;
  }
  // A file left without its final line feed (a write cut short) would glue
  // this entry to the torn one; start it on a line of its own.
  if (f->size > 0 && !EndsWithLineFeed(path, f->size)) line.insert(line.begin(), '\n');
  auto w = WriteAll(f->fd, line, path);
  ::close(f->fd);
  if (!w) Warn(Sprintf("audit cold-storage write failed: %v\n", w.error()));
}

// WriteDayFile calls this with file_mu_ held, so a warn callback must not record into the same
// journal: that would lock the mutex a second time on one thread.
void Journal::Warn(std::string_view text) const {
  if (opts_.warn) {
    opts_.warn(text);
  } else {
    WriteStderr(text);
  }
}

void Journal::AttachMetadata(std::string_view id, const std::map<std::string, std::string>& labels) {
  if (labels.empty()) return;
  std::unique_lock lock(mu_);
  for (auto& e : hot_) {
    if (e.id != id) continue;
    // Labels are merged: a key already present gets the new value, other keys stay.
    for (const auto& [k, v] : labels) e.metadata[k] = v;
    return;
  }
}

std::vector<Entry> Journal::List(int limit, const Filter& filter) const {
  std::shared_lock lock(mu_);
  size_t n = hot_.size();
  // The sign is tested before the cast, since a negative limit would turn into a huge size.
  if (limit > 0 && static_cast<size_t>(limit) < n) n = static_cast<size_t>(limit);
  std::vector<Entry> out;
  for (const auto& e : hot_) {
    // The limit counts matches, not entries looked at: with a limit of 10 the walk goes on past
    // entries the filter rejects until 10 match or the ring ends.
    if (out.size() >= n) break;
    if (filter.Matches(e)) out.push_back(e);
  }
  return out;
}

std::vector<Entry> Journal::EntriesWithMetadata(const std::map<std::string, std::string>& labels) const {
  std::shared_lock lock(mu_);
  std::vector<Entry> out;
  for (const auto& e : hot_) {
    if (e.metadata.empty()) continue;
    // all_of is true for an empty range, so empty labels select every entry that got past the
    // metadata check.
    bool all = std::all_of(labels.begin(), labels.end(), [&](const auto& kv) {
      auto it = e.metadata.find(kv.first);
      return it != e.metadata.end() && it->second == kv.second;
    });
    if (all) out.push_back(e);
  }
  return out;
}

std::set<std::pair<std::string, std::string>> Journal::MetadataPairs(std::string_view key_a,
                                                                     std::string_view key_b) const {
  std::shared_lock lock(mu_);
  // The set drops repeats, so many entries with the same two labels give one pair.
  std::set<std::pair<std::string, std::string>> out;
  for (const auto& e : hot_) {
    auto a = e.metadata.find(std::string(key_a));
    auto b = e.metadata.find(std::string(key_b));
    if (a == e.metadata.end() || b == e.metadata.end()) continue;
    if (a->second.empty() || b->second.empty()) continue;
    out.emplace(a->second, b->second);
  }
  return out;
}

std::optional<Entry> Journal::EntryByID(std::string_view id) const {
  std::shared_lock lock(mu_);
  for (const auto& e : hot_) {
    // Returns a snapshot; later marks and labels on the ring entry do not show in it.
    if (e.id == id) return e;
  }
  return std::nullopt;
}

audit::Stats Journal::Stats() const { return Count(std::nullopt); }

audit::Stats Journal::StatsWindow(const Time& start) const { return Count(start); }

audit::Stats Journal::Count(const std::optional<Time>& start) const {
  audit::Stats s;
  s.window_start = start;
  // Created even if nothing is counted, so that StatsToJSON writes {} instead of null.
  s.by_operation_prefix.emplace();
  std::shared_lock lock(mu_);
  for (const auto& e : hot_) {
    // The start is inclusive: an entry stamped exactly at it counts.
    if (start && e.timestamp < *start) continue;
    ++s.total;
    if (e.outcome == kOutcomeOK) ++s.ok;
    if (e.outcome == kOutcomeDenied) ++s.denied;
    if (e.outcome == kOutcomeError) ++s.error;
    // Counted on top of the outcome, as an undone entry is still ok. The undo itself is a further
    // entry and adds to total and ok as well.
    if (e.undone_at) ++s.undone;
    ++s.by_principal[e.principal];
    ++s.by_operation[e.operation];
    ++(*s.by_operation_prefix)[OperationPrefix(e.operation)];
  }
  // Ten entries with one denied and one error give 0.2. An empty selection keeps 0 and avoids a
  // division by zero.
  if (s.total > 0) s.fail_rate = static_cast<double>(s.denied + s.error) / static_cast<double>(s.total);
  return s;
}

// Works in three steps: claim the entry under the lock, run the handler without it, then mark the
// entry and append the undo entry. Without the lock in the middle step, a handler may itself
// record into this journal.
Result<void> Journal::Undo(std::string_view id) {
  Entry entry;
  UndoFunc handler;
  {
    std::unique_lock lock(mu_);
    auto it = std::find_if(hot_.begin(), hot_.end(), [&](const Entry& e) { return e.id == id; });
    if (it == hot_.end()) return Fail(Errorf("entry %q not found in hot ring", id));
    // A copy, because the ring entry may move out of the ring while the handler runs.
    entry = *it;
    if (entry.undone_at) {
      return Fail(Errorf("entry %q already undone at %s", id, FormatRFC3339(*entry.undone_at)));
    }
    // The handler runs without the lock; a second request for the same
    // entry meanwhile must not run it again.
    if (undoing_.find(id) != undoing_.end()) return Fail(Errorf("entry %q is already being undone", id));
    if (!entry.reversible) return Fail(Errorf("entry %q operation %q is not reversible", id, entry.operation));
    if (entry.outcome != kOutcomeOK) return Fail(Errorf("cannot undo a non-ok entry (outcome=%s)", entry.outcome));
    auto h = undo_handlers_.find(entry.operation);
    if (h == undo_handlers_.end() || !h->second) {
      return Fail(Errorf("no undo handler registered for %q", entry.operation));
    }
    // Copied too, so a Register for the same operation meanwhile cannot replace the function being
    // run.
    handler = h->second;
    // Claims the id in the same locked section as the checks, so two requests cannot both pass
    // them.
    undoing_.emplace(id);
  }

  std::optional<Error> failure;
  // Every exception becomes an ordinary failure. If one escaped, the claim in undoing_ would
  // remain and the entry could not be undone again.
  try {
    if (auto r = handler(entry); !r) failure = r.error();
  } catch (const std::exception& ex) {
    failure = Error(ex.what());
  } catch (...) {
    failure = Error("undo handler threw");
  }
  if (failure) {
    std::unique_lock lock(mu_);
    // The find cannot miss, since this call inserted the id. With the claim gone and no mark set,
    // the undo can be tried again.
    undoing_.erase(undoing_.find(id));
    return Fail(Errorf("undo handler failed: %w", *failure));
  }

  Time now = opts_.clock->Now().Local();
  capability::Token token = capability::Current();
  {
    std::unique_lock lock(mu_);
    // Dropping the claim and setting the mark must share one locked section; in a gap between them
    // a second request would find neither and run the handler again.
    undoing_.erase(undoing_.find(id));
    // Searches again by id, because entries recorded meanwhile shift the ring. If the entry has
    // been pushed out, no mark is set, but the undo is still recorded.
    for (auto& e : hot_) {
      if (e.id != id) continue;
      e.undone_at = now;
      e.undone_by = token.principal;
      break;
    }
  }

  Entry u;
  u.id = NextID(now);
  u.timestamp = now;
  u.principal = token.principal;
  u.caps_held = token.CapsList();
  u.operation = std::string(kUndoOperation);
  // Load finds the entry to mark again through this id, so it must be the target.
  u.target = entry.id;
  u.outcome = std::string(kOutcomeOK);
  u.reversible = false;
  // Keys in byte order, as a map of this shape is written elsewhere too.
  Json after = Json::object();
  after["originalOp"] = entry.operation;
  // Uses the same time as the mark in the ring, so Load restores the mark from this value and
  // undoneBy after a restart.
  after["undoneAt"] = FormatRFC3339Nano(now);
  after["undoneBy"] = token.principal;
  after["undoneEntry"] = entry.id;
  u.after = Value(after);
  Append(std::move(u));
  return {};
}

Result<void> RequireAndAudit(Journal* journal, std::string_view cap, std::string_view operation,
                             std::string_view target, JsonPtr payload) {
  auto r = capability::RequireCurrent(cap);
  if (r) return {};
  // A missing journal loses the entry but not the refusal, which is returned either way. The error
  // is passed on unwrapped, as the outcome "denied" depends on that.
  if (journal != nullptr) journal->Record(operation, target, nullptr, std::move(payload), r.error());
  return r;
}

void RecordOutcome(Journal* journal, std::string_view operation, std::string_view target, JsonPtr after,
                   const std::optional<Error>& err) {
  if (journal != nullptr) journal->Record(operation, target, nullptr, std::move(after), err);
}

void RecordOutcomeFull(Journal* journal, std::string_view operation, std::string_view target, JsonPtr before,
                       JsonPtr after, const std::optional<Error>& err) {
  if (journal != nullptr) journal->Record(operation, target, std::move(before), std::move(after), err);
}

Result<std::vector<Entry>> ListAuditEntries(Journal* journal, int limit, const Filter& filter) {
  // The capability is checked before the journal, so a caller without it gets the refusal even
  // when there is no journal.
  if (auto r = capability::RequireCurrent(capability::kAuditRead); !r) return Fail(r.error());
  if (journal == nullptr) return std::vector<Entry>{};
  return journal->List(limit, filter);
}

Result<Stats> GetAuditStats(Journal* journal) {
  if (auto r = capability::RequireCurrent(capability::kAuditRead); !r) return Fail(r.error());
  // by_operation_prefix stays absent here and becomes null in JSON, whereas GetAuditStatsWindow
  // fills in an empty map.
  if (journal == nullptr) return Stats{};
  return journal->Stats();
}

Result<Stats> GetAuditStatsWindow(Journal* journal, int64_t window_ms, const Clock& clock) {
  if (auto r = capability::RequireCurrent(capability::kAuditRead); !r) return Fail(r.error());
  if (journal == nullptr) {
    Stats s;
    s.by_operation_prefix.emplace();
    return s;
  }
  if (window_ms <= 0) return journal->Stats();
  // A window of 3600000 ms counts the entries of the past hour. The time comes from the clock
  // argument, not from the journal's own clock.
  return journal->StatsWindow(clock.Now().Local() - std::chrono::milliseconds(window_ms));
}

Result<void> UndoAuditEntry(Journal* journal, std::string_view id) {
  if (auto r = capability::RequireCurrent(capability::kAuditUndo); !r) return Fail(r.error());
  // An error rather than an empty success as in the reading calls, since the caller must learn
  // that nothing was undone.
  if (journal == nullptr) return Fail(Error("audit journal not initialized"));
  return journal->Undo(id);
}

std::string StringField(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end()) return "";
  // Must come before the signed test: the library's is_number_integer is also true for unsigned
  // values, and one above the signed maximum would not fit int64_t.
  if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  if (it->is_number_float()) {
    // Cuts toward zero, so 3.9 gives "3" and -3.9 gives "-3".
    double d = std::trunc(it->get<double>());
    // NaN and infinity have no whole-number text, and NaN would pass both range checks below.
    if (!std::isfinite(d)) return "";
    // Values beyond the 64-bit range saturate rather than wrap.
    if (d >= 9.2233720368547758e18) return std::to_string(std::numeric_limits<int64_t>::max());
    if (d <= -9.2233720368547758e18) return std::to_string(std::numeric_limits<int64_t>::min());
    // The two range checks make this cast valid; converting a double outside the int64_t range is
    // undefined behaviour.
    return std::to_string(static_cast<int64_t>(d));
  }
  if (it->is_string()) return it->get<std::string>();
  return "";
}

std::string Itoa(int64_t v) { return std::to_string(v); }

}  // namespace deck::audit

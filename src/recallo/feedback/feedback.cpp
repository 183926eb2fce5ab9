#include "recallo/feedback/feedback.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace deck::recallo::feedback {

using J = nlohmann::ordered_json;

namespace {

// Serialises every writer of marks in the process, so two marks of one item
// at the same instant get two names.
std::mutex g_write_mu;

constexpr int kNameTries = 1000;

Error Invalid(std::string_view detail) { return Errorf("%w: %s", ErrInvalid(), detail); }

bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < s.size()) {
      const unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
    ++i;
  }
  return false;
}

std::string Pad(int v, int width) {
  std::string s = std::to_string(v);
  while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
  return s;
}

// 20250301T101530.123456789Z
std::string FileStamp(const Time& t) {
  const CivilTime c = t.UTC().Civil();
  return Pad(c.year, 4) + Pad(c.month, 2) + Pad(c.day, 2) + "T" + Pad(c.hour, 2) + Pad(c.minute, 2) +
         Pad(c.second, 2) + "." + Pad(c.nanosecond, 9) + "Z";
}

std::string RFC4180(std::string_view cell) {
  const bool quote = cell.find_first_of(",\"\r\n") != std::string_view::npos ||
                     (!cell.empty() && (cell[0] == ' ' || cell[0] == '\t' || cell[0] == '\r' || cell[0] == '\n' ||
                                        cell[0] == '\v' || cell[0] == '\f'));
  if (!quote) return std::string(cell);
  return "\"" + ReplaceAll(cell, "\"", "\"\"") + "\"";
}

void Row(std::string& out, const std::vector<std::string>& cells) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out += ',';
    out += RFC4180(cells[i]);
  }
  out += '\n';
}

}  // namespace

const Error& ErrInvalid() {
  static const Error& e = *new Error("反馈不合法");
  return e;
}

J ToJSON(const Mark& m) {
  return J{{"item_id", m.ItemID},
           {"verdict", m.Verdict},
           {"note", m.Note},
           {"marked_at", FormatRFC3339Nano(m.MarkedAt.UTC())},
           {"snapshot", recallo::ToJSON(m.Snapshot)}};
}

Result<Mark> ParseMark(std::string_view data) {
  J j = J::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Error("feedback: not a mark"));
  Mark m;
  auto str = [&](const char* key, std::string& out) -> bool {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::string at;
  if (!str("item_id", m.ItemID) || !str("verdict", m.Verdict) || !str("note", m.Note) || !str("marked_at", at)) {
    return Fail(Error("feedback: not a mark"));
  }
  auto t = ParseRFC3339(at);
  if (!t) return Fail(t.error());
  m.MarkedAt = *t;
  if (auto it = j.find("snapshot"); it != j.end() && !it->is_null()) {
    if (auto r = recallo::FromJSON(*it, m.Snapshot); !r) return Fail(r.error());
  }
  return m;
}

Result<void> Validate(const Mark& m) {
  const std::string id(TrimSpace(m.ItemID));
  if (id.empty()) return Fail(Invalid("item_id 不能为空"));
  if (RuneCount(id) > kMaxItemID) return Fail(Invalid(Sprintf("item_id 最多 %d 个字符", kMaxItemID)));
  if (HasControl(id)) return Fail(Invalid("item_id 不能含控制字符"));
  if (m.Verdict != "useful" && m.Verdict != "wrong") return Fail(Invalid(Sprintf("verdict 只能是 %s 或 %s", "useful", "wrong")));
  if (RuneCount(TrimSpace(m.Note)) > kMaxNote) return Fail(Invalid(Sprintf("备注最多 %d 个字符", kMaxNote)));
  if (!m.Snapshot.ID.empty() && m.Snapshot.ID != id) return Fail(Invalid("快照属于另一条条目"));
  return {};
}

std::string nameID(std::string_view item_id) {
  std::string out;
  size_t runes = 0;
  for (size_t i = 0; i < item_id.size() && runes < 64; ++runes) {
    const unsigned char c = static_cast<unsigned char>(item_id[i]);
    size_t len = 1;
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    const bool keep = len == 1 && (std::isalnum(c) || c == '-' || c == '_');
    out += keep ? static_cast<char>(c) : '_';
    i += len;
  }
  return out;
}

std::string csvCell(std::string_view s) {
  if (!s.empty() && (s[0] == '\t' || s[0] == '\r' || s[0] == '+' || s[0] == '-' || s[0] == '=' || s[0] == '@')) {
    return "'" + std::string(s);
  }
  return std::string(s);
}

Result<void> Store::Mark(feedback::Mark m) const {
  if (auto r = Validate(m); !r) return r;
  m.ItemID = TrimSpace(m.ItemID);
  m.Note = TrimSpace(m.Note);
  if (m.MarkedAt == Time()) m.MarkedAt = clock_->Now();
  m.MarkedAt = m.MarkedAt.UTC();
  std::lock_guard lock(g_write_mu);
  for (int i = 0; i < kNameTries; ++i) {
    const std::string path = JoinPath(dir_, FileStamp(m.MarkedAt) + "-" + nameID(m.ItemID) + ".json");
    auto st = Lstat(path);
    if (!st) {
      if (!st.error().Is(ErrNotExist())) return Fail(st.error());
      return atomicfile::WriteFile(path, ToJSON(m).dump(2), 0600);
    }
    m.MarkedAt = m.MarkedAt.Add(std::chrono::microseconds(1));
  }
  return Fail(Error("feedback: 找不到可用的文件名"));
}

Result<std::vector<Mark>> Store::ListAll() const {
  auto entries = ListDir(dir_);
  if (!entries) {
    if (entries.error().Is(ErrNotExist())) return std::vector<feedback::Mark>{};
    return Fail(entries.error());
  }
  std::vector<std::pair<feedback::Mark, std::string>> found;
  for (const auto& e : *entries) {
    if (e.is_dir || !e.name.ends_with(".json")) continue;
    auto data = ReadFile(JoinPath(dir_, e.name));
    if (!data) continue;
    auto m = ParseMark(*data);
    if (!m || !Validate(*m)) continue;
    m->ItemID = TrimSpace(m->ItemID);
    found.emplace_back(std::move(*m), e.name);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first.MarkedAt != b.first.MarkedAt) return b.first.MarkedAt < a.first.MarkedAt;
    return a.second > b.second;
  });
  std::vector<feedback::Mark> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.first));
  return out;
}

Result<std::vector<Mark>> Store::List() const {
  auto all = ListAll();
  if (!all) return all;
  std::set<std::string> seen;
  std::vector<feedback::Mark> out;
  for (auto& m : *all) {
    if (seen.insert(m.ItemID).second) out.push_back(std::move(m));
  }
  return out;
}

Result<void> Store::ExportCSV(std::ostream& out) const {
  auto marks = List();
  if (!marks) return Fail(marks.error());
  std::string buf = "\xEF\xBB\xBF";
  Row(buf, {"marked_at", "item_id", "verdict", "note", "section", "scope", "project", "name", "body", "origin", "locked"});
  for (const auto& m : *marks) {
    const Item& s = m.Snapshot;
    Row(buf, {FormatRFC3339(m.MarkedAt.UTC()), m.ItemID, m.Verdict, csvCell(m.Note), s.Section, s.Scope,
              csvCell(s.Project.value_or("")), csvCell(s.Name), csvCell(s.Body), s.Origin, s.Locked ? "true" : "false"});
  }
  out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  out.flush();
  if (!out) return Fail(Error("feedback: write the CSV export failed"));
  return {};
}

Store NewStore(std::string dir) { return Store(std::move(dir)); }

}  // namespace deck::recallo::feedback

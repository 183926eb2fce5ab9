#include "cfgedit/fuzz/patchjson_check.h"

#include <algorithm>
#include <vector>

#include "base/rawjson.h"
#include "base/strings.h"
#include "cfgedit/jsonedit.h"
#include "cfgedit/jsontree.h"

namespace deck::cfgedit::fuzz {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

struct Input {
  char op = 0;
  KeyPath path;
  std::string value;
  std::string doc;
};

Input Split(std::string_view in) {
  Input out;
  auto take_line = [&in] {
    const size_t lf = in.find('\n');
    std::string_view line = in.substr(0, lf);
    in = lf == std::string_view::npos ? std::string_view() : in.substr(lf + 1);
    return line;
  };
  const std::string_view head = take_line();
  if (!head.empty()) out.op = head[0];
  if (head.size() > 2) {
    for (auto& part : deck::Split(head.substr(2), "/")) out.path.push_back(std::move(part));
  }
  out.value = std::string(take_line());
  out.doc = std::string(in);
  return out;
}

std::string_view NoBOM(std::string_view s) { return s.starts_with(kBOM) ? s.substr(kBOM.size()) : s; }

size_t Nesting(std::string_view s) {
  size_t depth = 0;
  size_t max = 0;
  for (char c : s) {
    if (c == '{' || c == '[') max = std::max(max, ++depth);
    if ((c == '}' || c == ']') && depth > 0) --depth;
  }
  return max;
}

// Where an edit of path may change bytes: the value at path, the value that
// stands in the way of it, or the object that gains or loses the member.
// found: the whole path exists. level: how many keys of path lead to the
// object whose member changes.
struct Zone {
  size_t start = 0;
  size_t end = 0;
  bool found = false;
  size_t level = 0;
};

Zone FindZone(const JNode& root, const KeyPath& path, bool for_delete) {
  const JNode* cur = &root;
  for (size_t i = 0; i < path.size(); ++i) {
    const JMember* m = cur->Last(path[i]);
    const bool last = i + 1 == path.size();
    if (m == nullptr) return {cur->start, cur->end, false, i};
    if (last) {
      if (for_delete) return {cur->start, cur->end, true, i};
      return {m->val.start, m->val.end, true, i};
    }
    if (m->val.kind != JKind::kObject) {
      if (for_delete) return {0, 0, false, i};
      return {m->val.start, m->val.end, false, i};
    }
    cur = &m->val;
  }
  return {root.start, root.end, true, 0};
}

// v without the member path[level] of the object that path[0..level) leads
// to (the values that an edit of path may change).
void Strip(json::Value& v, const KeyPath& path, size_t level) {
  json::Value* cur = &v;
  for (size_t i = 0; i < level; ++i) {
    json::Value* next = cur->FindLast(path[i]);
    if (next == nullptr || !next->is_object()) return;
    cur = next;
  }
  if (level < path.size()) cur->Remove(path[level]);
}

std::optional<std::string> SameOutside(std::string_view before, std::string_view after, const Zone& zone) {
  size_t p = 0;
  const size_t n = std::min(before.size(), after.size());
  while (p < n && before[p] == after[p]) ++p;
  size_t s = 0;
  while (s < n - p && before[before.size() - 1 - s] == after[after.size() - 1 - s]) ++s;
  if (p == before.size() && p == after.size()) return std::nullopt;
  if (p < zone.start || before.size() - s > zone.end) {
    return "bytes changed outside the edited member: [" + std::to_string(p) + ", " +
           std::to_string(before.size() - s) + ") not within [" + std::to_string(zone.start) + ", " +
           std::to_string(zone.end) + ")";
  }
  return std::nullopt;
}

// The path as it reads back: keys go through the encoder, which writes
// invalid UTF-8 as U+FFFD.
KeyPath Written(const KeyPath& path) {
  KeyPath out;
  for (const auto& key : path) {
    auto v = json::ParseValue(Encodable(key).JSON());
    out.push_back(v ? v->text() : key);
  }
  return out;
}

}  // namespace

std::optional<std::string> CheckPatchJSON(std::string_view raw_input) {
  const Input in = Split(raw_input);
  const bool is_set = in.op == 's' || in.op == 'd';
  const bool is_del = in.op == 'x';

  // Readers accept anything and must not crash.
  (void)GetJSON(in.doc, in.path);
  (void)GetJSONString(in.doc, in.path);

  auto normal = PatchJSON(in.doc, {});
  const Encodable value = Encodable::Raw(in.value);
  std::vector<KV> sets;
  std::vector<KeyPath> dels;
  if (is_set) sets.push_back(KV{in.path, value, in.op == 'd'});
  if (is_del) dels.push_back(in.path);

  auto out = PatchJSON(in.doc, sets, dels);
  if (!normal) {
    if (out) return "an invalid document was edited";
    return std::nullopt;
  }
  if (!is_set && !is_del) return std::nullopt;

  const std::string_view doc_text = NoBOM(in.doc);
  const std::string base = TrimSpace(doc_text).empty() ? std::string("{}\n") : std::string(doc_text);
  const std::string blanked = BlankComments(base);
  auto tree = ParseJSONTree(blanked);

  if (is_del && in.path.empty()) {
    if (!out || *out != *normal) return "a delete of the empty path changed something";
    return std::nullopt;
  }
  if (is_set && in.path.empty()) {
    if (out) return "a set with an empty path succeeded";
    return std::nullopt;
  }
  if (!out) {
    const bool refused_tree = !tree || tree->kind != JKind::kObject;
    const bool too_deep = Nesting(value.JSON()) + in.path.size() + Nesting(blanked) >= 500;
    if (out.error().Is(ErrInvalidJSONC()) && (refused_tree || too_deep)) return std::nullopt;
    return "edit failed: " + out.error().message();
  }
  // Raw text may hold a number no double can hold (1e999): it is written as
  // given, and the file then fails the strict check like any such file.
  if (is_set && !ValidateJSONC(value.JSON())) return std::nullopt;
  if (!tree || tree->kind != JKind::kObject) {
    return "an edit of a document without a top-level object succeeded";
  }

  if (std::string_view(*out).starts_with(kBOM) != in.doc.starts_with(kBOM)) return "byte-order mark not kept";
  const std::string_view result = NoBOM(*out);
  if (auto again = PatchJSON(result, {}); !again) return "the result does not parse: " + again.error().message();

  // A set may nest the file deeper than the offset tree reads (the strict
  // check does not limit depth); such a result is valid JSON but not
  // editable, so there is nothing more to compare.
  if (Nesting(result) > 500) return std::nullopt;

  const KeyPath written = Written(in.path);
  if (is_set) {
    auto got = GetJSON(result, written);
    if (!got) return "the set value is missing";
    if (!internal::JSONEqual(*got, value.JSON())) return "the set value reads back as " + *got;
  } else if (!in.path.empty() && GetJSON(result, in.path)) {
    return "the deleted path is still there";
  }

  const Zone zone = FindZone(*tree, in.path, is_del);
  if (is_del && !zone.found) {
    if (result != base) return "a delete of a missing path changed the text";
    return std::nullopt;
  }
  if (auto e = SameOutside(base, result, zone)) return e;

  auto before = json::ParseValue(blanked);
  auto after = json::ParseValue(BlankComments(result));
  if (!before || !after) return "a document does not decode";
  Strip(*before, written, zone.level);
  Strip(*after, written, zone.level);
  if (!json::DeepEqual(*before, *after)) return "values outside the edited member changed";

  // A file whose line breaks were all CR LF keeps only CR LF breaks.
  const size_t lf = std::count(base.begin(), base.end(), '\n');
  size_t crlf = 0;
  for (size_t i = 1; i < base.size(); ++i) crlf += base[i] == '\n' && base[i - 1] == '\r';
  if (lf > 0 && lf == crlf) {
    for (size_t i = 0; i < result.size(); ++i) {
      if (result[i] == '\n' && (i == 0 || result[i - 1] != '\r')) return "a bare LF in a CR LF file";
    }
  }
  return std::nullopt;
}

}  // namespace deck::cfgedit::fuzz

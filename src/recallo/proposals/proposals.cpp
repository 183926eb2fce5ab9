#include "recallo/proposals/proposals.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace deck::recallo::proposals {

namespace {

bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool ValidKind(std::string_view k) { return k == kRemember || k == kForget; }

// C0 and C1 controls and DEL, but tab, line feed and carriage return.
bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    const char32_t r = d.rune;
    i += d.size == 0 ? 1 : d.size;
    if (r == U'\t' || r == U'\n' || r == U'\r') continue;
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return true;
  }
  return false;
}

std::string Encode(const Proposal& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = p.ID;
  j["kind"] = p.kind;
  j["text"] = p.Text;
  j["project"] = p.Project;
  j["createdAt"] = FormatRFC3339Nano(p.CreatedAt);
  return json::Marshal(j);
}

// As a decoder into the record reads the file: unknown keys ignored, wrong types refused.
Result<Proposal> Decode(std::string_view data) {
  auto doc = json::Unmarshal(data);
  if (!doc) return Fail(doc.error());
  Proposal p;
  if (doc->is_null()) return p;
  if (!doc->is_object()) return Fail("json: cannot unmarshal a proposal from a non-object");
  auto str = [&](std::string_view key, std::string* out) -> Result<void> {
    const auto* v = json::MemberValue(*doc, key);
    if (v == nullptr) return {};
    if (!v->is_string()) return Fail(Sprintf("json: %s must be a string", key));
    *out = v->get<std::string>();
    return {};
  };
  std::string created;
  for (auto r : {str("id", &p.ID), str("kind", &p.kind), str("text", &p.Text), str("project", &p.Project),
                 str("createdAt", &created)}) {
    if (!r) return Fail(r.error());
  }
  if (json::MemberValue(*doc, "createdAt") != nullptr) {
    auto t = ParseRFC3339(created);
    if (!t) return Fail(t.error());
    p.CreatedAt = *t;
  }
  return p;
}

}  // namespace

const Error& ErrGone() {
  static const Error& e = *new Error("这条提议已不存在(可能已确认、已忽略或过期被清理)");
  return e;
}

Store NewStore(std::string dir) { return Store(std::move(dir)); }

Result<std::string> Store::path(std::string_view id) const {
  if (!ValidID(id)) return Fail(Sprintf("无效的提议 id %q", id));
  return JoinPath(dir_, std::string(id) + ".json");
}

Result<Proposal> Store::Add(std::string_view kind, std::string_view text, std::string_view project) {
  if (!ValidKind(kind)) return Fail(Sprintf("未知的提议种类 %q", kind));
  const std::string t(TrimSpace(text));
  const std::string proj(TrimSpace(project));
  if (t.empty()) return Fail("text 不能为空");
  if (RuneCount(t) > kMaxText) return Fail(Sprintf("text 最多 %d 个字符", kMaxText));
  if (RuneCount(proj) > kMaxProject) return Fail(Sprintf("project 最多 %d 个字符", kMaxProject));
  if (HasControl(t) || HasControl(proj)) return Fail("text / project 不能含控制字符");

  auto queued = loadAll();
  if (!queued) return Fail(queued.error());
  for (const auto& q : *queued) {
    if (q.kind == kind && q.Text == t && q.Project == proj) return q;
  }
  Proposal p{NewUUIDv4(), std::string(kind), t, proj, clock_->Now().UTC()};
  auto file = path(p.ID);
  if (!file) return Fail(file.error());
  if (auto w = atomicfile::WriteFile(*file, Encode(p), 0600); !w) return Fail(w.error());
  prune(kMaxQueued);
  return p;
}

Result<Proposal> Store::Get(std::string_view id) const {
  auto file = path(id);
  if (!file) return Fail(file.error());
  auto data = ReadFile(*file);
  if (!data) {
    if (data.error().Is(ErrNotExist())) return Fail(ErrGone());
    return Fail(data.error());
  }
  auto p = Decode(*data);
  if (!p) return Fail(Errorf("提议文件已损坏:%w", p.error()));
  if (p->ID != id || !ValidKind(p->kind) || TrimSpace(p->Text).empty()) return Fail("提议文件内容不合法");
  return p;
}

Result<void> Store::Dismiss(std::string_view id) const {
  auto file = path(id);
  if (!file) return Fail(file.error());
  if (::unlink(file->c_str()) != 0 && errno != ENOENT) {
    return Fail(ErrnoError(Sprintf("remove %s", *file), errno));
  }
  return {};
}

Result<std::vector<Proposal>> Store::loadAll() const {
  std::vector<Proposal> out;
  auto entries = ListDir(dir_);
  if (!entries) {
    if (entries.error().Is(ErrNotExist())) return out;
    return Fail(entries.error());
  }
  for (const auto& e : *entries) {
    if (e.is_dir || !HasSuffix(e.name, ".json")) continue;
    if (auto p = Get(TrimSuffix(e.name, ".json"))) out.push_back(std::move(*p));
  }
  std::sort(out.begin(), out.end(), [](const Proposal& a, const Proposal& b) {
    if (a.CreatedAt != b.CreatedAt) return b.CreatedAt < a.CreatedAt;
    return a.ID > b.ID;
  });
  return out;
}

Result<std::vector<Proposal>> Store::List() const { return loadAll(); }

void Store::prune(size_t keep) const {
  auto all = loadAll();
  if (!all) return;
  for (size_t i = keep; i < all->size(); ++i) (void)Dismiss((*all)[i].ID);
}

std::string InstructionText(std::string_view kind, std::string_view text) {
  const std::string t(TrimSpace(text));
  const std::string lower = ToLower(t);
  static const std::vector<std::string_view> kForgetWords = {"忘掉", "忘记", "别记", "forget"};
  static const std::vector<std::string_view> kRememberWords = {"记住", "请记住", "remember"};
  const bool forget = kind == kForget;
  for (auto w : forget ? kForgetWords : kRememberWords) {
    if (HasPrefix(lower, w)) return t;
  }
  return (forget ? "忘掉 " : "记住 ") + t;
}

}  // namespace deck::recallo::proposals

#include "recallo/ctxhook/cache.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "recallo/client.h"
#include "recallo/ctxhook/hook.h"

namespace deck::recallo::ctxhook {

namespace {

constexpr std::string_view kEpochFile = ".epoch";
constexpr int kDeleteTries = 10;
constexpr auto kDeletePause = std::chrono::milliseconds(20);

std::string encodeEntry(const Entry& e) {
  nlohmann::ordered_json j{{"project", e.Project ? nlohmann::ordered_json(*e.Project) : nlohmann::ordered_json(nullptr)},
                           {"user_id", e.UserID},
                           {"lang", e.Lang},
                           {"text", e.Text}};
  if (!e.Digest.empty()) j["digest"] = e.Digest;
  j["saved_at"] = e.SavedAt;
  return json::Marshal(j, json::MarshalOptions{.indent = ""});
}

std::optional<Entry> decodeEntry(std::string_view data) {
  auto doc = json::Unmarshal(data);
  if (!doc || !doc->is_object()) return std::nullopt;
  Entry e;
  const auto* p = json::MemberValue(*doc, "project");
  if (p != nullptr) {
    if (!p->is_string()) return std::nullopt;
    e.Project = p->get<std::string>();
  }
  if (!readText(*doc, "user_id", e.UserID) || !readText(*doc, "lang", e.Lang) || !readText(*doc, "text", e.Text) ||
      !readText(*doc, "digest", e.Digest) || !readText(*doc, "saved_at", e.SavedAt)) {
    return std::nullopt;
  }
  return e;
}

}  // namespace

bool readText(const nlohmann::ordered_json& obj, std::string_view key, std::string& out) {
  const auto* v = json::MemberValue(obj, key);
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

Cache::Cache(std::string dir, const Clock* clock) : dir_(std::move(dir)), clock_(clock ? clock : &SystemClock()) {}

std::string Cache::Key(const ProjectKey& project) {
  const std::string text = project ? "project:" + *project : std::string("global:");
  return HexEncode(std::string_view(DigestBytes(Sha256(text))).substr(0, 16));
}

std::string Cache::pathOf(const ProjectKey& project) const { return JoinPath(dir_, Key(project) + ".json"); }

int64_t Cache::Epoch() const {
  auto data = ReadFile(JoinPath(dir_, kEpochFile));
  if (!data) return data.error().Is(ErrNotExist()) ? 0 : -1;
  std::string_view t = TrimSpace(*data);
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return 0;
  return v;
}

Result<void> Cache::bump() const {
  const int64_t old = Epoch();
  const int64_t now = clock_->Now().UnixNano();
  const int64_t next = old < now ? now : old + 1;
  auto fail = [](const Error& cause) { return Fail(Errorf("ctxhook: advance the cache epoch: %w", cause)); };
  if (auto r = MkdirAll(dir_, 0700); !r) return fail(r.error());
  if (auto r = atomicfile::WriteFile(JoinPath(dir_, kEpochFile), std::to_string(next), 0600); !r) {
    return fail(r.error());
  }
  return {};
}

std::optional<Entry> Cache::Get(const ProjectKey& project, std::string_view user_id) const {
  auto data = ReadFile(pathOf(project));
  if (!data) return std::nullopt;
  auto e = decodeEntry(*data);
  if (!e || e->UserID != user_id || e->Text.empty()) return std::nullopt;
  return e;
}

Result<void> Cache::Put(Entry e) const {
  if (e.Text.empty()) return Delete(e.Project);
  if (e.SavedAt.empty()) e.SavedAt = FormatRFC3339(clock_->Now().UTC());
  if (auto r = MkdirAll(dir_, 0700); !r) return r;
  return atomicfile::WriteFile(pathOf(e.Project), encodeEntry(e), 0600);
}

Result<bool> Cache::PutIfEpoch(int64_t epoch, Entry e) const {
  if (epoch < 0 || epoch != Epoch()) return false;
  if (auto r = Put(std::move(e)); !r) return Fail(r.error());
  return true;
}

Result<void> Cache::removeWithRetries(const std::string& path) const {
  std::optional<Error> last;
  for (int i = 0; i < kDeleteTries; ++i) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    last = ErrnoError("remove " + path, errno);
    if (i + 1 < kDeleteTries) std::this_thread::sleep_for(kDeletePause);
  }
  return Fail(*last);
}

Result<void> Cache::Delete(const ProjectKey& project) const { return removeWithRetries(pathOf(project)); }

std::vector<Entry> Cache::Entries() const {
  std::vector<Entry> out;
  auto items = ListDir(dir_);
  if (!items) return out;
  for (const auto& it : *items) {
    if (it.is_dir || !HasSuffix(it.name, ".json")) continue;
    auto data = ReadFile(JoinPath(dir_, it.name));
    if (!data) continue;
    if (auto e = decodeEntry(*data)) out.push_back(std::move(*e));
  }
  return out;
}

Result<void> Cache::Clear() const {
  std::optional<Error> first;
  if (auto b = bump(); !b) first = b.error();
  auto items = ListDir(dir_);
  if (!items) {
    if (first) return Fail(*first);
    if (items.error().Is(ErrNotExist())) return {};
    return Fail(items.error());
  }
  for (const auto& it : *items) {
    if (it.is_dir || it.name == kEpochFile) continue;
    if (!HasSuffix(it.name, ".json") && !HasPrefix(it.name, ".tmp-")) continue;
    if (auto r = removeWithRetries(JoinPath(dir_, it.name)); !r && !first) first = r.error();
  }
  if (first) return Fail(*first);
  return {};
}

RerenderResult Cache::Rerender(const Context& ctx, std::string_view user_id, const RenderFunc& render) const {
  RerenderResult out;
  auto giveUp = [&](const Error& err) {
    (void)Clear();
    out.Err = err;
    return out;
  };
  if (auto b = bump(); !b) return giveUp(b.error());
  for (auto& e : Entries()) {
    if (e.UserID != user_id) {
      (void)Delete(e.Project);
      ++out.Dropped;
      continue;
    }
    auto text = render(ctx, e.Project, e.Lang);
    if (!text) return giveUp(text.error());
    if (text->first.empty()) {
      (void)Delete(e.Project);
      ++out.Dropped;
      continue;
    }
    e.Text = text->first;
    e.Digest = text->second;
    e.SavedAt.clear();
    if (auto r = Put(e); !r) return giveUp(r.error());
    ++out.Rerendered;
  }
  return out;
}

RenderFunc Renderer(std::shared_ptr<const Client> client) {
  return [client](const Context& ctx, const ProjectKey& project,
                  std::string_view lang) -> Result<std::pair<std::string, std::string>> {
    auto r = Fetch(ctx, *client, project, lang);
    if (!r) return Fail(r.error());
    return std::pair<std::string, std::string>(r->Text, r->Digest);
  };
}

void refreshContextCache(std::mutex& cache_mu, const Cache& cache,
                         const std::function<Result<std::shared_ptr<const Client>>()>& client_source,
                         const std::function<void(const std::string&)>& log) {
  std::lock_guard lock(cache_mu);
  auto client = client_source ? client_source() : Result<std::shared_ptr<const Client>>(Fail("no memory server"));
  if (!client || !*client) {
    if (auto r = cache.Clear(); !r && log) log(Sprintf("memory: clear context cache: %v", r.error()));
    return;
  }
  const Context ctx = Context().WithTimeout(std::chrono::seconds(8));
  auto res = cache.Rerender(ctx, (*client)->UserID(), Renderer(*client));
  if (res.Err && log) log(Sprintf("memory: re-render context cache (cache cleared): %v", *res.Err));
}

}  // namespace deck::recallo::ctxhook

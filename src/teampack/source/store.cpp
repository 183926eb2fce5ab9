#include "teampack/source/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace deck::teampack::source {

using nlohmann::ordered_json;

Store::Store(std::string path, LockQuery locked, std::function<Time()> now)
    : path_(std::move(path)), locked_(std::move(locked)), now_(std::move(now)) {
  if (!now_) now_ = [] { return Now(); };
}

std::shared_ptr<Store> NewStore(std::string path, LockQuery locked) {
  return std::make_shared<Store>(std::move(path), std::move(locked), nullptr);
}

// Without a way to ask, the registry counts as locked: fail closed.
bool Store::isLocked() const { return !locked_ || locked_(); }

namespace {

// At most limit+1 bytes; nullopt for a missing file.
Result<std::optional<std::string>> readBounded(const std::string& path, int64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(Errorf("open %s: %s", path, std::strerror(errno)));
  }
  std::string data;
  char buf[65536];
  while (static_cast<int64_t>(data.size()) <= limit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(Errorf("read %s: %s", path, std::strerror(err)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

}  // namespace

Result<std::vector<Source>> Store::load() const {
  auto data = readBounded(path_, kMaxRegistryBytes);
  if (!data) return Fail(data.error());
  std::vector<Source> out;
  if (!*data) return out;
  if (static_cast<int64_t>((*data)->size()) > kMaxRegistryBytes) return Fail("来源登记文件过大,已拒绝读取");
  if (TrimSpace(**data).empty()) return out;
  auto doc = json::Unmarshal(**data);
  if (!doc) return Fail(Errorf("来源登记文件损坏: %w", doc.error()));
  try {
    if (!doc->is_null() && !doc->is_object()) {
      throw std::invalid_argument("json: cannot unmarshal " + std::string(doc->type_name()) + " into the registry");
    }
    if (doc->is_object()) {
      if (auto v = doc->find("version"); v != doc->end() && !v->is_null() && !v->is_number_integer()) {
        throw std::invalid_argument("json: version is not an integer");
      }
      if (auto list = doc->find("sources"); list != doc->end() && !list->is_null()) out = list->get<std::vector<Source>>();
    }
  } catch (const std::exception& e) {
    return Fail(Errorf("来源登记文件损坏: %w", Error(e.what())));
  }
  return out;
}

Result<void> Store::save(const std::vector<Source>& sources) const {
  ordered_json list = ordered_json::array();
  for (const auto& s : sources) list.push_back(s);
  const ordered_json doc{{"version", 1}, {"sources", std::move(list)}};
  return atomicfile::WriteFile(path_, json::Marshal(doc), 0600);
}

Result<std::string> Store::newID(const std::vector<Source>& sources) const {
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto raw = RandomBytes(4);
    if (!raw) return Fail(raw.error());
    std::string id = "ts-" + HexEncode(*raw);
    if (std::none_of(sources.begin(), sources.end(), [&](const Source& s) { return s.ID == id; })) return id;
  }
  return Fail("无法生成唯一来源 ID");
}

Result<std::vector<Source>> Store::List() {
  std::lock_guard lock(mu_);
  return load();
}

Result<std::optional<Source>> Store::Get(const std::string& id) {
  std::lock_guard lock(mu_);
  auto all = load();
  if (!all) return Fail(all.error());
  for (auto& s : *all) {
    if (s.ID == id) return std::optional<Source>(std::move(s));
  }
  return std::optional<Source>();
}

namespace {

Error tooMany() { return Errorf("%w: 来源数量已达上限 %d", ErrInvalidSource(), kMaxSources); }

bool sameLocator(const std::vector<Source>& all, const Source& s) {
  const std::string loc = s.locator();
  return std::any_of(all.begin(), all.end(), [&](const Source& o) { return o.locator() == loc; });
}

void startFresh(Source& s, const Time& now) {
  s.AddedAt = FormatRFC3339(now);
  s.LastRev.clear();
  s.LastFetchedAt.clear();
  s.LastPackName.clear();
  s.LastPackVersion.clear();
  if (s.Kind == kKindLocal) s.Path = CleanPath(s.Path);
}

}  // namespace

Result<Source> Store::Add(Source s) {
  if (isLocked()) return Fail(ErrLocked());
  if (auto e = s.Validate()) return Fail(*e);
  std::lock_guard lock(mu_);
  auto all = load();
  if (!all) return Fail(all.error());
  if (all->size() >= static_cast<size_t>(kMaxSources)) return Fail(tooMany());
  if (sameLocator(*all, s)) return Fail(ErrDuplicateSource());
  auto id = newID(*all);
  if (!id) return Fail(id.error());
  s.ID = std::move(*id);
  startFresh(s, now_());
  all->push_back(s);
  if (auto r = save(*all); !r) return Fail(r.error());
  return s;
}

Result<void> Store::Update(const Source& s) {
  if (auto e = validRoles(s.Roles)) return Fail(*e);
  std::lock_guard lock(mu_);
  auto all = load();
  if (!all) return Fail(all.error());
  for (auto& o : *all) {
    if (o.ID != s.ID) continue;
    o.Roles = s.Roles;
    o.LastRev = s.LastRev;
    o.LastFetchedAt = s.LastFetchedAt;
    o.LastPackName = s.LastPackName;
    o.LastPackVersion = s.LastPackVersion;
    return save(*all);
  }
  return Fail(ErrSourceNotFound());
}

Result<Source> Store::AddSystem(Source s) {
  if (!validID(s.ID)) return Fail(Errorf("%w: 系统来源 ID 不合法", ErrInvalidSource()));
  s.System = true;
  if (auto e = s.Validate()) return Fail(*e);
  std::lock_guard lock(mu_);
  auto all = load();
  if (!all) return Fail(all.error());
  for (auto& o : *all) {
    if (o.ID != s.ID) continue;
    o.Kind = s.Kind;
    o.Label = s.Label;
    o.URL = s.URL;
    o.PubKey = s.PubKey;
    o.Path = s.Path;
    o.Repo = s.Repo;
    o.Ref = s.Ref;
    o.System = true;
    const Source refreshed = o;
    if (auto r = save(*all); !r) return Fail(r.error());
    return refreshed;
  }
  if (sameLocator(*all, s)) return Fail(ErrDuplicateSource());
  if (all->size() >= static_cast<size_t>(kMaxSources)) return Fail(tooMany());
  s.Roles.clear();
  startFresh(s, now_());
  all->push_back(s);
  if (auto r = save(*all); !r) return Fail(r.error());
  return s;
}

Result<void> Store::Remove(const std::string& id) {
  std::lock_guard lock(mu_);
  auto all = load();
  if (!all) return Fail(isLocked() ? ErrLocked() : all.error());
  auto it = std::find_if(all->begin(), all->end(), [&](const Source& s) { return s.ID == id; });
  if (it == all->end()) return Fail(isLocked() ? ErrLocked() : ErrSourceNotFound());
  if (it->System) return Fail(ErrSystemSource());
  if (isLocked()) return Fail(ErrLocked());
  all->erase(it);
  return save(*all);
}

}  // namespace deck::teampack::source

// The CC Switch reader: its SQLite database, read from a private copy with
// the write-ahead log beside it, or its older JSON file.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "provimport/internal.h"

namespace deck::provimport {
namespace {

constexpr std::string_view kDBKind = "供应商数据库";
constexpr std::string_view kLoginOnly = "它是该工具自带的账号登录,没有 API key,Deck 不导入登录态。";
constexpr std::string_view kNoBase = "没有 base URL。请在对方工具里确认这个供应商填了接口地址。";

struct AppDef {
  std::string_view label;
  int family;
};

const AppDef* appOf(std::string_view app) {
  static const std::map<std::string, AppDef, std::less<>> table = {
      {"claude", {"Claude Code", 1}},   {"claude-desktop", {"Claude Desktop", 1}},
      {"codex", {"Codex", 2}},          {"gemini", {"Gemini CLI", 3}},
      {"opencode", {"OpenCode", 4}},    {"openclaw", {"OpenClaw", 4}},
      {"pi", {"Pi", 4}},                {"hermes", {"Hermes", 4}},
  };
  auto it = table.find(app);
  return it == table.end() ? nullptr : &it->second;
}

// SQLite's file: URLs decode %HH, so everything outside the plain set is escaped.
std::string fileURL(std::string_view path) {
  std::string p = ReplaceAll(path, "\\", "/");
  if (p.size() > 1 && p[1] == ':') p = "/" + p;
  std::string out = "file:";
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : p) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
        c == '-' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out + "?mode=ro";
}

struct Closer {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  std::string dir;
  ~Closer() {
    if (stmt) sqlite3_finalize(stmt);
    if (db) sqlite3_close_v2(db);
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
};

std::string columnText(sqlite3_stmt* stmt, int i, bool* bad) {
  const unsigned char* t = sqlite3_column_text(stmt, i);
  if (t == nullptr) {
    if (sqlite3_column_type(stmt, i) != SQLITE_NULL) *bad = true;
    return "";
  }
  return std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
}

nlohmann::json objectMember(const nlohmann::json& obj, std::string_view key) {
  if (obj.is_object()) {
    if (auto it = obj.find(std::string(key)); it != obj.end() && it->is_object()) return *it;
  }
  return nlohmann::json::object();
}

}  // namespace

deck::Result<void> copyBounded(const std::string& source, const std::string& target) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(ErrnoError("open " + source, errno));
  auto tooLarge = [] { return Errorf("文件超过 %d MB,不是预期的供应商数据库", kMaxDBBytes >> 20); };
  struct stat st {};
  if (::fstat(in, &st) == 0 && st.st_size > kMaxDBBytes) {
    ::close(in);
    return Fail(tooLarge());
  }
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    int code = errno;
    ::close(in);
    return Fail(ErrnoError("create " + target, code));
  }
  std::optional<Error> err;
  int64_t total = 0;
  char buf[1 << 16];
  while (!err) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = ErrnoError("read " + source, errno);
      break;
    }
    if (n == 0) break;
    total += n;
    if (total > kMaxDBBytes) {
      err = tooLarge();
      break;
    }
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = ErrnoError("write " + target, errno);
        break;
      }
      off += w;
    }
  }
  ::close(in);
  // A copy error wins over one from closing the target.
  if (::close(out) != 0 && !err) err = ErrnoError("close " + target, errno);
  if (err) return Fail(*err);
  return {};
}

deck::Result<SnapshotCopy> snapshotDB(const std::string& path) {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string tmpl = (tmp / "deck-provimport-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(ErrnoError("create temporary folder", errno));
  SnapshotCopy copy{JoinPath(tmpl, "snapshot.db"), tmpl};
  auto cleanup = [&] { std::filesystem::remove_all(tmpl, ec); };
  if (auto r = copyBounded(path, copy.path); !r) {
    cleanup();
    return Fail(r.error());
  }
  if (fileExists(path + "-wal")) {
    if (auto r = copyBounded(path + "-wal", copy.path + "-wal"); !r) {
      cleanup();
      return Fail(r.error());
    }
  }
  return copy;
}

deck::Result<std::vector<switcherEntry>> switcherEntriesDB(const std::string& path) {
  auto snap = snapshotDB(path);
  if (!snap) return Fail(readErr(kDBKind, path, snap.error().message()));
  Closer c;
  c.dir = snap->dir;
  const std::string url = fileURL(snap->path);
  int rc = sqlite3_open_v2(url.c_str(), &c.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string why = c.db ? sqlite3_errmsg(c.db) : sqlite3_errstr(rc);
    return Fail(readErr(kDBKind, path, why));
  }
  sqlite3_busy_timeout(c.db, 3000);
  // The file comes from another program: functions inside its schema (views,
  // triggers) are not trusted, and nothing may change it.
  sqlite3_db_config(c.db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(c.db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  static constexpr std::string_view kQuery =
      "SELECT COALESCE(id,''), COALESCE(app_type,''), COALESCE(name,''), COALESCE(settings_config,''), "
      "COALESCE(website_url,''), COALESCE(category,'') FROM providers ORDER BY app_type, COALESCE(sort_index, 0), "
      "created_at";
  rc = sqlite3_prepare_v2(c.db, kQuery.data(), static_cast<int>(kQuery.size()), &c.stmt, nullptr);
  if (rc != SQLITE_OK) {
    return Fail(readErr(kDBKind, path, Sprintf("表结构与预期不符(%v),多半是对方工具升级了数据库",
                                               std::string(sqlite3_errmsg(c.db)))));
  }
  std::vector<switcherEntry> rows;
  while (rows.size() < kMaxRows) {
    rc = sqlite3_step(c.stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Fail(readErr(kDBKind, path, sqlite3_errmsg(c.db)));
    switcherEntry e;
    bool bad = false;
    e.id = columnText(c.stmt, 0, &bad);
    if (!bad) e.app = columnText(c.stmt, 1, &bad);
    if (!bad) e.name = columnText(c.stmt, 2, &bad);
    std::string settings;
    if (!bad) settings = columnText(c.stmt, 3, &bad);
    if (!bad) {
      e.settings = nlohmann::json::parse(settings, nullptr, false);
      if (e.settings.is_discarded() || !e.settings.is_object()) bad = true;
    }
    if (bad) e.settings = nlohmann::json::object();
    e.rawBad = bad;
    rows.push_back(std::move(e));
  }
  return rows;
}

deck::Result<std::vector<switcherEntry>> switcherEntriesJSON(const std::string& path) {
  constexpr std::string_view kKind = "供应商配置";
  auto data = readBounded(path);
  if (!data) return Fail(readErr(kKind, path, data.error().message()));
  nlohmann::json doc = nlohmann::json::parse(*data, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(readErr(kKind, path, "不是有效的 JSON"));
  std::vector<switcherEntry> out;
  for (const auto& [app, value] : doc.items()) {
    if (!value.is_object()) continue;
    auto providers = value.find("providers");
    if (providers == value.end() || !providers->is_object()) continue;
    for (const auto& [id, p] : providers->items()) {
      if (!p.is_object()) continue;
      switcherEntry e{id, app, "", nlohmann::json::object(), false};
      if (auto n = p.find("name"); n != p.end() && n->is_string()) e.name = n->get<std::string>();
      if (auto s = p.find("settingsConfig"); s != p.end() && s->is_object()) {
        e.settings = *s;
      } else {
        e.rawBad = true;
      }
      out.push_back(std::move(e));
    }
  }
  std::sort(out.begin(), out.end(),
            [](const switcherEntry& a, const switcherEntry& b) { return a.app + "/" + a.id < b.app + "/" + b.id; });
  if (out.size() > kMaxRows) out.resize(kMaxRows);
  return out;
}

EntryFields switcherEntryFields(const switcherEntry& rec) {
  EntryFields out;
  out.name = std::string(TrimSpace(rec.name));
  const AppDef* def = appOf(rec.app);
  const int family = def ? def->family : 4;
  const nlohmann::json& s = rec.settings;
  switch (family) {
    case 1: {
      auto f = messagesFromEnv(objectMember(s, "env"));
      if (!f) {
        out.skipReason = kLoginOnly;
        return out;
      }
      out.found = *f;
      return out;
    }
    case 2: {
      out.found.key = firstString(objectMember(s, "auth"), {"OPENAI_API_KEY"});
      TomlDoc doc;
      if (auto cfg = s.find("config"); cfg != s.end() && cfg->is_string()) doc = parseTOML(cfg->get<std::string>());
      std::string provider;
      if (auto it = doc.top.find("model_provider"); it != doc.top.end()) provider = it->second;
      auto table = doc.tables.find("model_providers." + provider);
      if (table == doc.tables.end()) table = doc.tables.find("model_providers.\"" + provider + "\"");
      auto value = [&](const std::string& k) -> std::string {
        if (table == doc.tables.end()) return "";
        auto v = table->second.find(k);
        return v == table->second.end() ? "" : v->second;
      };
      std::string base = value("base_url");
      if (out.found.key.empty()) out.found.key = value("experimental_bearer_token");
      if (base.empty() && out.found.key.empty()) {
        out.skipReason = kLoginOnly;
        return out;
      }
      if (base.empty()) base = kOpenAIOfficialBase;
      if (value("wire_api") == "chat") {
        out.found.chatURL = base;
      } else {
        out.found.responsesURL = base;
      }
      if (auto m = doc.top.find("model"); m != doc.top.end() && !m->second.empty()) out.found.models = {m->second};
      return out;
    }
    case 3:
      out.skipReason = "它使用另一种原生协议,Deck 的渠道暂不支持直接导入。可在「自定义供应商」里手动添加它的兼容地址。";
      return out;
    default: {
      const nlohmann::json options = objectMember(s, "options");
      std::string base = firstString(s, {"baseUrl", "baseURL", "base_url"});
      if (base.empty()) base = firstString(options, {"baseUrl", "baseURL", "base_url"});
      std::string key = firstString(s, {"apiKey", "api_key"});
      if (key.empty()) key = firstString(options, {"apiKey", "api_key"});
      if (base.empty()) {
        out.skipReason = kNoBase;
        return out;
      }
      out.found.key = key;
      const std::string hint = ToLowerASCII(firstString(s, {"api", "npm", "type"}));
      if (Contains(hint, "anthropic")) {
        out.found.messagesURL = base;
      } else if (Contains(hint, "responses")) {
        out.found.responsesURL = base;
      } else {
        out.found.chatURL = base;
      }
      if (auto m = s.find("models"); m != s.end()) {
        if (m->is_object()) {
          for (const auto& [k, _] : m->items()) out.found.models.push_back(k);  // keys come sorted
        } else if (m->is_array()) {
          for (const auto& el : *m) {
            if (el.is_object()) {
              std::string id = firstString(el, {"id"});
              if (!id.empty()) out.found.models.push_back(id);
            } else if (el.is_string()) {
              out.found.models.push_back(el.get<std::string>());
            }
          }
        }
      }
      return out;
    }
  }
}

std::string switcherPath(const Env& env) {
  const std::string dir = JoinPath(env.Home, ".cc-switch");
  const std::string db = JoinPath(dir, "cc-switch.db");
  if (fileExists(db)) return db;
  const std::string json = JoinPath(dir, "config.json");
  if (fileExists(json)) return json;
  return db;
}

ReadResult readSwitcher(const Env& env) {
  ReadResult r;
  r.path = switcherPath(env);
  if (!fileExists(r.path)) return r;
  r.found = true;
  auto rows = HasSuffix(r.path, ".db") ? switcherEntriesDB(r.path) : switcherEntriesJSON(r.path);
  if (!rows) {
    r.err = rows.error();
    return r;
  }
  for (const switcherEntry& rec : *rows) {
    const AppDef* def = appOf(rec.app);
    const std::string from = def ? std::string(def->label) : rec.app;
    if (rec.rawBad) {
      r.out.skip(rec.name, from,
                 "这条记录的配置内容无法解析,可能是对方工具版本已变。请在对方工具里重新保存一次,或在 Deck 里手动添加。");
      continue;
    }
    EntryFields ef = switcherEntryFields(rec);
    if (!ef.skipReason.empty()) {
      r.out.skip(firstNonEmpty({ef.name, rec.name, from}), from, ef.skipReason);
      continue;
    }
    Found f = std::move(ef.found);
    f.from = from;
    f.name = firstNonEmpty({ef.name, rec.name});
    f.models = dedupStrings(f.models, kMaxModels);
    f.headers.clear();
    r.out.add(env, "ccswitch", f);
  }
  return r;
}

}  // namespace deck::provimport

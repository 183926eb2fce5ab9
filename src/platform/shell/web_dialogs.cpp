#include "platform/shell/web_dialogs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace deck::platform::shell::internal {

namespace {

// How long a dialog waits for the page, and how long a file waits to be fetched or used.
constexpr auto kDialogWait = std::chrono::minutes(30);
constexpr auto kFileKept = std::chrono::hours(1);
constexpr size_t kMaxAnswer = size_t{64} << 10;
constexpr int64_t kMaxUpload = int64_t{1} << 30;

void Reply(http::ResponseWriter& w, int status, const Json& body) {
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(json::Marshal(body, {.indent = ""}));
}

// A refusal the page words itself by its code; the text is for logs and details.
void Refuse(http::ResponseWriter& w, int status, std::string_view code, const std::string& text) {
  Reply(w, status, Json{{"error", text}, {"code", code}});
}

Result<std::string> NewID() {
  auto bytes = RandomBytes(12);
  if (!bytes) return Fail(bytes.error());
  return HexEncode(*bytes);
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The plain quoted form for old browsers: ASCII only, no quote or backslash.
std::string AsciiName(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ? static_cast<char>(c) : '_';
  return out;
}

// "~" and "~/x" as the shell reads them: a path typed into the page.
std::string ExpandHome(std::string path) {
  if (path != "~" && !HasPrefix(path, "~/")) return path;
  auto home = HomeDir();
  return home ? *home + path.substr(1) : path;
}

}  // namespace

std::string SafeFileName(std::string_view name) {
  if (size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) name = name.substr(slash + 1);
  std::string out;
  for (unsigned char c : name) {
    if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
  }
  out = std::string(TrimSpace(out));
  while (!out.empty() && out.front() == '.') out.erase(0, 1);
  if (out.size() > 200) {
    size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out.empty() ? "upload" : out;
}

WebDialogs::WebDialogs(std::string dir, Hooks hooks) : dir_(std::move(dir)), hooks_(std::move(hooks)) {
  if (dir_.empty()) {
    auto id = NewID();
    std::error_code ec;
    dir_ = JoinPath(std::filesystem::temp_directory_path(ec).string(),
                    Sprintf("kavra-deck-dialogs-%d-%s", ::getpid(), id ? *id : std::string("0")));
  }
  // The folder is the shell's own: what an earlier run left in it is stale.
  RemoveTree(dir_);
  (void)MkdirAll(dir_, 0700);
}

WebDialogs::~WebDialogs() {
  Close();
  RemoveTree(dir_);
}

Result<std::string> WebDialogs::NewFolder(std::string_view prefix) {
  auto id = NewID();
  if (!id) return Fail(id.error());
  std::string path = JoinPath(dir_, std::string(prefix) + *id);
  if (auto r = MkdirAll(path, 0700); !r) return Fail(Errorf("web shell: dialog folder: %w", r.error()));
  return path;
}

Result<std::string> WebDialogs::Save(const SaveDialogOptions& options) {
  if (!hooks_.page_connected || !hooks_.page_connected()) return Fail(ErrNoWindow());
  auto id = NewID();
  if (!id) return Fail(id.error());
  auto folder = NewFolder("save-");
  if (!folder) return Fail(folder.error());
  std::string name = SafeFileName(options.default_filename.empty() ? "download" : options.default_filename);
  std::string path = JoinPath(*folder, name);
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrNoWindow());
  DropExpiredLocked();
  saves_[*id] = Saved{path, name, std::chrono::steady_clock::now() + kFileKept};
  return path;
}

Result<std::vector<std::string>> WebDialogs::Open(std::string_view kind, const OpenDialogOptions& options) {
  if (!hooks_.page_connected || !hooks_.page_connected()) return Fail(ErrNoWindow());
  auto id = NewID();
  if (!id) return Fail(id.error());
  auto waiting = std::make_shared<Waiting>();
  waiting->kind = std::string(kind);
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrNoWindow());
    waiting_[*id] = waiting;
  }
  Json filters = Json::array();
  for (const auto& f : options.filters) filters.push_back(Json{{"name", f.display_name}, {"pattern", f.pattern}});
  if (hooks_.announce) {
    hooks_.announce(Json{{"id", *id}, {"kind", kind}, {"title", options.title}, {"filters", std::move(filters)}});
  }
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, kDialogWait, [&] { return waiting->answered || closed_; });
  waiting_.erase(*id);
  // Closed or left unanswered: as if the user cancelled.
  if (!waiting->answered) return std::vector<std::string>{};
  return waiting->paths;
}

Json WebDialogs::TakeReady() {
  Json out = Json::array();
  std::lock_guard lock(mu_);
  DropExpiredLocked();
  for (auto it = saves_.begin(); it != saves_.end();) {
    auto info = Stat(it->second.path);
    if (!info || !info->IsRegular()) {
      ++it;
      continue;
    }
    out.push_back(Json{{"url", "/download/" + it->first}, {"name", it->second.name}});
    Saved s = std::move(it->second);
    s.expires = std::chrono::steady_clock::now() + kFileKept;
    downloads_[it->first] = std::move(s);
    it = saves_.erase(it);
  }
  return out;
}

void WebDialogs::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void WebDialogs::DropExpiredLocked() {
  const auto now = std::chrono::steady_clock::now();
  for (auto* table : {&saves_, &downloads_}) {
    for (auto it = table->begin(); it != table->end();) {
      if (it->second.expires > now) {
        ++it;
        continue;
      }
      RemoveTree(ParentDir(it->second.path));
      it = table->erase(it);
    }
  }
}

std::shared_ptr<WebDialogs::Waiting> WebDialogs::Find(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(id);
  return it == waiting_.end() ? nullptr : it->second;
}

void WebDialogs::Answer(const std::shared_ptr<Waiting>& waiting, std::vector<std::string> paths) {
  {
    std::lock_guard lock(mu_);
    if (waiting->answered) return;
    for (auto& p : paths) waiting->paths.push_back(std::move(p));
    waiting->answered = true;
  }
  cv_.notify_all();
}

void WebDialogs::ServeAnswer(http::Request& req, http::ResponseWriter& w) {
  if (req.method != "POST") {
    w.header().Set("Allow", "POST");
    Refuse(w, 405, "method", "dialog: use POST");
    return;
  }
  auto body = req.ReadBody(kMaxAnswer);
  auto doc = body ? json::Unmarshal(*body) : Result<Json>(Fail(body.error()));
  if (!doc || !doc->is_object() || !doc->contains("id") || !(*doc)["id"].is_string()) {
    Refuse(w, 400, "bad-request", R"(dialog: want {"id": "...", "cancel": true} or {"id": "...", "path": "..."})");
    return;
  }
  auto waiting = Find((*doc)["id"].get<std::string>());
  if (!waiting) {
    Refuse(w, 404, "gone", "dialog: no such dialog is open");
    return;
  }
  if (doc->value("cancel", false)) {
    Answer(waiting, {});
    w.WriteHeader(204);
    return;
  }
  if (waiting->kind != "folder" || !(*doc)["path"].is_string()) {
    Refuse(w, 400, "bad-request", "dialog: only a folder dialog takes a typed path");
    return;
  }
  std::string typed(TrimSpace((*doc)["path"].get<std::string>()));
  std::string path = ExpandHome(typed);
  if (path.empty() || path.front() != '/') {
    Refuse(w, 422, "not-absolute", Sprintf("dialog: %q is not a full path (it must start with /)", typed));
    return;
  }
  path = CleanPath(path);
  auto info = Stat(path);
  if (!info) {
    Refuse(w, 422, "not-found", Sprintf("dialog: folder %q does not exist: %s", path, info.error().message()));
    return;
  }
  if (!info->IsDir()) {
    Refuse(w, 422, "not-a-folder", Sprintf("dialog: %q is a file, not a folder", path));
    return;
  }
  Answer(waiting, {path});
  Reply(w, 200, Json{{"path", path}});
}

void WebDialogs::ServeUpload(http::Request& req, http::ResponseWriter& w) {
  if (req.method != "POST") {
    w.header().Set("Allow", "POST");
    Refuse(w, 405, "method", "upload: use POST");
    return;
  }
  auto waiting = Find(req.Query("id"));
  if (!waiting) {
    Refuse(w, 404, "gone", "upload: no such dialog is open");
    return;
  }
  if (waiting->kind != "open" && waiting->kind != "open-multiple") {
    Refuse(w, 400, "bad-request", "upload: a folder dialog takes a path, not a file");
    return;
  }
  if (req.content_length > kMaxUpload) {
    Refuse(w, 413, "too-large", "upload: the file is larger than 1 GiB");
    return;
  }
  std::string folder;
  {
    std::lock_guard lock(mu_);
    folder = waiting->upload_dir;
  }
  if (folder.empty()) {
    auto made = NewFolder("open-");
    if (!made) {
      Refuse(w, 500, "io", made.error().message());
      return;
    }
    std::lock_guard lock(mu_);
    if (waiting->upload_dir.empty()) waiting->upload_dir = *made;
    folder = waiting->upload_dir;
  }
  const std::string name = SafeFileName(req.Query("name"));
  std::string path = JoinPath(folder, name);
  int fd = -1;
  for (int n = 2; n < 1000; ++n) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
    path = JoinPath(folder, Sprintf("%d-%s", n, name));  // two chosen files of one name
  }
  if (fd < 0) {
    Refuse(w, 500, "io", ErrnoError("upload: create " + path, errno).message());
    return;
  }
  int64_t total = 0;
  std::string failure;
  char buf[64 * 1024];
  for (;;) {
    auto n = req.Read(buf, sizeof buf);
    if (!n) {
      failure = "upload: " + n.error().message();
      break;
    }
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
    if (total > kMaxUpload) {
      failure = "upload: the file is larger than 1 GiB";
      break;
    }
    for (size_t off = 0; off < *n;) {
      ssize_t wrote = ::write(fd, buf + off, *n - off);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) {
        failure = ErrnoError("upload: write " + path, errno).message();
        break;
      }
      off += static_cast<size_t>(wrote);
    }
    if (!failure.empty()) break;
  }
  if (::close(fd) != 0 && failure.empty()) failure = ErrnoError("upload: close " + path, errno).message();
  if (!failure.empty()) {
    ::unlink(path.c_str());
    Refuse(w, total > kMaxUpload ? 413 : 500, total > kMaxUpload ? "too-large" : "io", failure);
    return;
  }
  if (waiting->kind == "open" || req.Query("last") == "1") {
    Answer(waiting, {path});
  } else {
    std::lock_guard lock(mu_);
    waiting->paths.push_back(path);
  }
  Reply(w, 200, Json{{"path", path}});
}

void WebDialogs::ServeDownload(http::Request& req, http::ResponseWriter& w) {
  if (req.method != "GET") {
    w.header().Set("Allow", "GET");
    Refuse(w, 405, "method", "download: use GET");
    return;
  }
  std::string id = req.Path().substr(std::string_view("/download/").size());
  Saved file;
  {
    std::lock_guard lock(mu_);
    auto it = downloads_.find(id);
    if (it == downloads_.end()) {
      Refuse(w, 404, "gone", "download: no such file (each is fetched once)");
      return;
    }
    file = std::move(it->second);
    downloads_.erase(it);
  }
  int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    RemoveTree(ParentDir(file.path));
    Refuse(w, 404, "gone", "download: the file is gone");
    return;
  }
  w.header().Set("Content-Type", "application/octet-stream");
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("Content-Disposition",
                 Sprintf("attachment; filename=\"%s\"; filename*=UTF-8''%s", AsciiName(file.name), PercentEncode(file.name)));
  w.header().Set("Content-Length", std::to_string(st.st_size));
  w.WriteHeader(200);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!w.Write(std::string_view(buf, static_cast<size_t>(n)))) break;
  }
  ::close(fd);
  RemoveTree(ParentDir(file.path));
}

}  // namespace deck::platform::shell::internal

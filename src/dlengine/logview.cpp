// The engine logs as the user sees them: the live tail of the agent log and
// the export of every engine log into one zip, each line masked first.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <re2/re2.h>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "dlengine/errors.h"
#include "dlengine/logs.h"
#include "dlengine/manager.h"

namespace deck::dlengine {

namespace {

// Log lines are bytes, not always valid UTF-8: matched as Latin-1, every
// pattern below still means the same on UTF-8 text (its classes are ASCII or
// negated ASCII), and no invalid byte can end a match early.
RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

struct Redactor {
  RE2 header{R"re((?i)\b(proxy-authorization|authorization|set-cookie|cookie|x-api-key)(\s*[:=]\s*)[^\r\n]*)re", latin1()};
  RE2 jsonSecret{
      R"re((?i)("(?:token|access_?key|secret|password|passwd|api_?key|apikey|authorization|cookie|signature)"\s*:\s*")[^"]*("))re",
      latin1()};
  RE2 magnet{R"re((?i)\bmagnet:\?[^\s"'<>\x60]+)re", latin1()};
  RE2 link{R"re((?i)\b(?:https?|wss?|ftps?|sftp)://[^\s"'<>\x60]+)re", latin1()};
  RE2 bearer{R"re((?i)\b(bearer|basic)\s+[A-Za-z0-9._~+/=\-]{6,})re", latin1()};
  RE2 param{R"re((?i)\b(token|access_?key|secret|password|passwd|api_?key|apikey|signature|sig|auth|session|sid)=([^&\s"'<>]+))re",
            latin1()};
  RE2 winUser{R"re((?i)([A-Z]:[\\/]+Users[\\/]+)[^\\/\s"'<>:*?|]+)re", latin1()};
  RE2 unixUser{R"re((/(?:home|Users)/)[^/\s"'<>:]+)re", latin1()};
  RE2 userInfo{R"re(^([A-Za-z][A-Za-z0-9+.\-]*://)[^/@\s]*@)re", latin1()};
};

// Compiled once, shared read-only.
const Redactor& redactor() {
  static const Redactor r;
  return r;
}

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Every "%" followed by two hex digits.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Characters a user part may hold unescaped.
bool validUserinfo(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(ch) == std::string_view::npos) return false;
  }
  return true;
}

// Whether a path byte is written escaped.
bool pathEscapes(unsigned char c) {
  if (isAlnum(c)) return false;
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) == std::string_view::npos;
}

// A path as written when it is a valid escaped form, else escaped afresh.
std::string escapedPath(std::string_view raw) {
  bool valid = true;
  for (const char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::string_view("!$&'()*+,;=:@[]%").find(ch) != std::string_view::npos) continue;
    if (pathEscapes(c)) {
      valid = false;
      break;
    }
  }
  if (valid) return std::string(raw);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string decoded;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && isHex(raw[i + 1]) && isHex(raw[i + 2])) {
      decoded += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      decoded += raw[i];
    }
  }
  std::string out;
  for (const char ch : decoded) {
    const auto c = static_cast<unsigned char>(ch);
    if (pathEscapes(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// scheme://host/path of a link that parses with a host, "?…" for any query
// or fragment; nothing when it does not parse.
std::optional<std::string> parsedLink(std::string_view link) {
  auto u = ParseURL(link);
  if (!u || u->host.empty()) return std::nullopt;
  std::string_view rest = link;
  const size_t hash = rest.find('#');
  std::string_view fragment;
  if (hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (!validEscapes(fragment)) return std::nullopt;
  const size_t q = rest.find('?');
  const bool query = q != std::string_view::npos;
  if (query) rest = rest.substr(0, q);
  const size_t sep = rest.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view authority = rest.substr(sep + 3);
  std::string_view path;
  if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
    path = authority.substr(slash);
    authority = authority.substr(0, slash);
  }
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!validUserinfo(authority.substr(0, at))) return std::nullopt;
  }
  if (!validEscapes(u->host)) return std::nullopt;
  std::string out = ToLowerASCII(u->scheme) + "://" + u->host + escapedPath(path);
  if (query || !fragment.empty()) {
    out += '?';
    out += kEllipsis;
  }
  return out;
}

std::string shortenLink(std::string_view link) {
  std::string tail;
  while (!link.empty() && std::string_view(".,;:)]}").find(link.back()) != std::string_view::npos) {
    tail.insert(tail.begin(), link.back());
    link.remove_suffix(1);
  }
  std::string out;
  if (auto parsed = parsedLink(link)) {
    out = std::move(*parsed);
  } else {
    out = std::string(link);
    RE2::Replace(&out, redactor().userInfo, "\\1");
    if (const size_t cut = out.find_first_of("?#"); cut != std::string::npos) {
      out.resize(cut);
      out += "?";
      out += kEllipsis;
    }
  }
  return out + tail;
}

// Every match of re replaced by f(match), left to right.
template <class F>
std::string replaceEach(const std::string& text, const RE2& re, F f) {
  std::string out;
  re2::StringPiece input(text);
  re2::StringPiece m;
  size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t start = static_cast<size_t>(m.data() - text.data());
    out.append(text, pos, start - pos);
    out += f(std::string_view(m.data(), m.size()));
    pos = start + m.size();
    if (m.empty()) {
      if (pos < text.size()) out += text[pos];
      ++pos;
    }
  }
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

std::string RedactLogLine(std::string_view text) {
  const Redactor& r = redactor();
  std::string s(text);
  RE2::GlobalReplace(&s, r.header, "\\1\\2***");
  RE2::GlobalReplace(&s, r.jsonSecret, "\\1***\\2");
  RE2::GlobalReplace(&s, r.magnet, "magnet:?\xE2\x80\xA6");
  s = replaceEach(s, r.link, shortenLink);
  RE2::GlobalReplace(&s, r.bearer, "\\1 ***");
  RE2::GlobalReplace(&s, r.param, "\\1=***");
  RE2::GlobalReplace(&s, r.winUser, "\\1<user>");
  RE2::GlobalReplace(&s, r.unixUser, "\\1<user>");
  return s;
}

deck::Error sanitizeErr(const deck::Error& err, const std::vector<std::string>& secrets) {
  std::string text = err.message();
  for (const auto& s : secrets) {
    if (!s.empty()) text = ReplaceAll(text, s, "***");
  }
  return deck::Error(RedactLogLine(text));
}

std::string redactWith(std::string_view line, const std::vector<std::string>& secrets, std::string_view home) {
  std::string s(line);
  // A short secret would mask ordinary words; the access key and token are long.
  for (const auto& secret : secrets) {
    if (secret.size() > 5) s = ReplaceAll(s, secret, "***");
  }
  s = RedactLogLine(s);
  if (home.size() > 3) s = ReplaceAll(s, home, "~");
  return s;
}

Result<std::string> tailBytes(const std::string& path, int64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  const int64_t size = static_cast<int64_t>(st.st_size);
  const int64_t start = size > limit ? size - limit : 0;
  if (start > 0 && ::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) return Fail(ErrnoError("seek " + path, errno));
  std::string data;
  char buf[64 * 1024];
  // A file that grows while it is read is read no further than the limit.
  while (static_cast<int64_t>(data.size()) < limit) {
    const size_t want = std::min<size_t>(sizeof buf, static_cast<size_t>(limit) - data.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read " + path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (start > 0) {
    if (const size_t nl = data.find('\n'); nl != std::string::npos) data.erase(0, nl + 1);
  }
  return data;
}

std::vector<std::string> splitLines(std::string_view block) {
  std::vector<std::string> lines;
  while (!block.empty()) {
    const size_t nl = block.find('\n');
    std::string_view line = nl == std::string_view::npos ? block : block.substr(0, nl);
    block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(TruncateUTF8(line, kLogLineMax));
  }
  return lines;
}

std::vector<logFile> listLogFiles(const std::vector<logGroup>& groups) {
  static const RE2 logName(R"re((?i)\.log(\.\d+)?$|\.\d+\.log$)re", latin1());
  std::vector<logFile> out;
  for (const auto& g : groups) {
    if (g.dir.empty()) continue;
    auto entries = ListDir(g.dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (e.is_dir || !RE2::PartialMatch(e.name, logName)) continue;
      const std::string path = JoinPath(g.dir, e.name);
      auto info = Lstat(path);
      if (!info || !info->IsRegular()) continue;
      out.push_back({g.label, e.name, path, info->mtime.UnixNano(), info->size});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const logFile& a, const logFile& b) { return a.mod > b.mod; });
  return out;
}

std::vector<std::string> Manager::secrets() {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  if (!accessKey_.empty()) out.push_back(accessKey_);
  if (!bridgeToken_.empty()) out.push_back(bridgeToken_);
  return out;
}

std::vector<logGroup> Manager::logGroups() const {
  auto sub = [](const std::string& dir) { return dir.empty() ? std::string() : JoinPath(dir, "logs"); };
  return {{"deck", paths_.LogsDir}, {"agent", sub(paths_.AgentDataDir)}, {"daemon", sub(paths_.EngineDataDir)}};
}

namespace {

std::string homeFolder() { return HomeDir().value_or(""); }

}  // namespace

std::vector<std::string> Manager::EngineLogTail(int n) {
  n = std::clamp(n, 1, kLogViewMaxLines);
  const std::vector<std::string> keys = secrets();
  std::vector<std::string> lines;
  if (paths_.LogsDir.empty()) return lines;
  const std::string agentLog = JoinPath(paths_.LogsDir, "agent.log");
  for (int copy = 0; copy <= kAgentLogBackups; ++copy) {
    const std::string path = copy == 0 ? agentLog : agentLog + "." + std::to_string(copy);
    auto block = tailBytes(path, kLogViewTailBytes);
    if (!block) continue;
    std::vector<std::string> older = splitLines(*block);
    older.insert(older.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
    lines = std::move(older);
    if (static_cast<int>(lines.size()) >= n) break;
  }
  if (lines.empty()) {
    if (auto block = tailBytes(JoinPath(paths_.LogsDir, "manager.log"), kLogViewTailBytes)) lines = splitLines(*block);
  }
  if (static_cast<int>(lines.size()) > n) lines.erase(lines.begin(), lines.end() - n);
  const std::string home = homeFolder();
  for (auto& l : lines) l = redactWith(l, keys, home);
  return lines;
}

namespace {

struct ArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

la_ssize_t appendTo(archive*, void* client, const void* buf, size_t n) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

deck::Error archiveError(archive* a) {
  const char* s = archive_error_string(a);
  return deck::Error(s ? s : "archive error");
}

// One deflated entry without a time stamp.
Result<void> addEntry(archive* a, const std::string& name, std::string_view data) {
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
  archive_entry_set_pathname(e.get(), name.c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0644);
  archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
  if (archive_write_header(a, e.get()) != ARCHIVE_OK) return Fail(archiveError(a));
  if (!data.empty() && archive_write_data(a, data.data(), data.size()) < 0) return Fail(archiveError(a));
  return {};
}

std::string maskedBlock(std::string_view block, const std::vector<std::string>& keys, std::string_view home) {
  std::string out;
  for (const auto& line : splitLines(block)) {
    out += redactWith(line, keys, home);
    out += '\n';
  }
  return out;
}

// The extension from the last dot of the file name, as written.
std::string_view extensionOf(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

}  // namespace

std::string exportPathFor(std::string_view path) {
  std::string p(TrimSpace(path));
  if (p.empty()) return p;
  if (ToLowerASCII(extensionOf(p)) != ".zip") p += ".zip";
  return p;
}

Result<void> Manager::ExportLogs(std::string_view path) {
  const std::string target = exportPathFor(path);
  if (target.empty()) return Fail(MakeError(kKindExport, "没有选择保存位置"));
  const std::vector<std::string> keys = secrets();
  const std::string home = homeFolder();

  std::string zip;
  ArchivePtr a(archive_write_new());
  auto buildFailed = [&](const deck::Error& cause) { return Fail(MakeError(kKindExport, "无法生成日志包", cause)); };
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK || archive_write_zip_set_compression_deflate(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a.get(), 4096) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open(a.get(), &zip, nullptr, appendTo, nullptr) != ARCHIVE_OK) {
    return buildFailed(archiveError(a.get()));
  }
  int64_t total = 0;
  for (const auto& f : listLogFiles(logGroups())) {
    if (total >= kLogExportTotalBytes) break;
    auto block = tailBytes(f.path, kLogExportFileBytes);
    if (!block) continue;
    const std::string masked = maskedBlock(*block, keys, home);
    if (auto r = addEntry(a.get(), f.group + "/" + f.name, masked); !r) return buildFailed(r.error());
    total += static_cast<int64_t>(masked.size());
  }
  // The state as it was at the export, for whoever reads the logs.
  (void)addEntry(a.get(), "status.json", maskedBlock(json::Marshal(GetStatus().ToJSON()), keys, home));
  if (archive_write_close(a.get()) != ARCHIVE_OK) return buildFailed(archiveError(a.get()));

  auto writeFailed = [](const deck::Error& cause) {
    return Fail(MakeError(kKindExport, "无法写入所选位置,请换一个文件夹", cause));
  };
  if (auto r = MkdirAll(ParentDir(target), 0755); !r) return writeFailed(r.error());
  if (auto r = atomicfile::WriteFile(target, zip, 0644); !r) return writeFailed(r.error());
  return {};
}

}  // namespace deck::dlengine

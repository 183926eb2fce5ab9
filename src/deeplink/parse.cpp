#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <mutex>
#include <shared_mutex>

#include "base/encoding.h"
#include "base/fmt.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "deeplink/deeplink.h"
#include "deeplink/download_link.h"
#include "deeplink/provider_link.h"
#include "deeplink/team_link.h"
#include "deeplink/text.h"
#include "provider/url.h"

namespace deck::deeplink {

namespace {

constexpr std::string_view kScheme = "deck://";

// Guards g_tool_validator: shared while it is called, exclusive while it is replaced.
std::shared_mutex g_tool_mu;
std::function<bool(std::string_view)> g_tool_validator;

bool Contains(const std::vector<std::string_view>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

Error LinkTooLong(size_t n) { return Errorf("deeplink: URL 过长(%d 字节)", n); }

// '%' is not in the set, so values of an open link cannot be escaped; only the folder may hold
// other characters.
bool IsOpenValueByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool IsSep(char c) { return c == '/' || c == '\\'; }

std::string KindName(json::Kind k) {
  switch (k) {
    case json::Kind::kNull: return "null";
    case json::Kind::kBool: return "bool";
    case json::Kind::kNumber: return "number";
    case json::Kind::kString: return "string";
    case json::Kind::kArray: return "array";
    case json::Kind::kObject: return "object";
  }
  return "value";
}

// Collapses repeated '/', drops '.' elements and a trailing '/'. The path is
// absolute and holds no '..' (checkCwdShape refused those).
std::string CleanSlashPath(std::string_view p) {
  std::string out;
  for (const std::string& seg : Split(p, "/")) {
    if (seg.empty() || seg == ".") continue;
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

// Order matters here: the type is settled before the data is decoded, size is checked before
// inflating, and the JSON is checked before a type's own parser sees it.
Result<Payload> parseImport(std::string_view raw) {
  auto u = provider::ParseURL(raw);
  if (!u) return Fail(Errorf("deeplink: malformed URL: %w", u.error()));
  if (u->scheme != "deck") return Fail(Errorf("deeplink: unsupported scheme %q (want %q)", u->scheme, "deck"));
  text::QueryPairs query = text::ParseQueryLenient(u->raw_query);

  std::string type = text::FirstValue(query, "type").value_or("");
  // Without a type parameter the path names the type: "/provider/" gives "provider".
  if (type.empty()) type = std::string(TrimSuffix(TrimPrefix(u->path, "/"), "/"));
  if (type.empty()) return Fail(Error("deeplink: missing type parameter"));
  type = ToLower(type);
  if (!Contains(importTypes(), type)) {
    return Fail(Errorf("deeplink: unknown type %q (allowed: provider, mcp, prompt, skill, bundle, referral, team)", type));
  }

  std::string encoded = text::FirstValue(query, "data").value_or("");
  if (encoded.empty()) return Fail(Error("deeplink: missing data parameter"));
  // Unpadded base64url is tried first, then the padded form; if both fail the error of the second
  // is reported.
  auto data = RawURLEncoding.Decode(encoded);
  if (!data) {
    data = URLEncoding.Decode(encoded);
    if (!data) return Fail(Errorf("deeplink: data is not valid base64url: %w", data.error()));
  }
  if (data->size() > kMaxImportDataBytes) {
    return Fail(Errorf("deeplink: data payload too large (%d bytes, max %d)", data->size(), kMaxImportDataBytes));
  }
  // These two bytes open every gzip stream and cannot begin JSON text, so an uncompressed bundle
  // skips this step. The inflated text replaces data, so the checks below apply to it.
  if (type == "bundle" && data->size() >= 2 && static_cast<unsigned char>((*data)[0]) == 0x1f &&
      static_cast<unsigned char>((*data)[1]) == 0x8b) {
    auto inflated = inflateBundle(*data);
    if (!inflated) return Fail(inflated.error());
    data = std::move(*inflated);
  }
  // The parsed value serves only to check the shape; the payload is built from the text itself.
  auto doc = json::ParseValue(*data);
  if (!doc) return Fail(Errorf("deeplink: data must be a JSON object: %w", doc.error()));
  if (!doc->is_object()) {
    return Fail(Errorf("deeplink: data must be a JSON object: %w",
                       Error("json: the top-level value is " + KindName(doc->kind()) + ", not an object")));
  }

  Payload p;
  p.Type = type;
  p.Raw = std::string(raw);
  if (type == "team") {
    auto team = parseTeamData(*data);
    if (!team) return Fail(team.error());
    p.Data = std::move(*team);
  } else if (type == "provider") {
    auto prov = parseProviderData(*data);
    if (!prov) return Fail(prov.error());
    p.Data = std::move(*prov);
  } else {
    p.Data = std::move(*data);
  }
  return p;
}

}  // namespace

// Held in a variable so that it can be replaced. stat follows symbolic links, so a link to a
// folder counts as a folder. An error means the path could not be looked up; an existing file
// gives isDir false instead.
std::function<Result<DirProbe>(const std::string& path)> probeDir = [](const std::string& path) -> Result<DirProbe> {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Errorf("stat %s: %s", path, std::strerror(errno)));
  return DirProbe{S_ISDIR(st.st_mode)};
};

// The message for an unknown type in parseImport spells these names out again, so a new type has
// to be added there too.
const std::vector<std::string_view>& importTypes() {
  static const std::vector<std::string_view> kTypes = {"provider", "mcp",      "prompt", "skill",
                                                       "bundle",   "referral", "team"};
  return kTypes;
}

const std::vector<std::string_view>& openActions() {
  static const std::vector<std::string_view> kActions = {"assist", "distill", "terminal", "page"};
  return kActions;
}

// Compared exactly: parseOpen does not lower-case a page, unlike action and tool.
const std::vector<std::string_view>& openPages() {
  static const std::vector<std::string_view> kPages = {
      "home",      "live",     "agents",   "conversations", "constellation", "workstation",     "tools",
      "api-keys",  "gateway",  "workspace", "account",      "settings",      "promotion",       "packager",
      "dlp",       "orgchart", "agent-templates", "chargeback", "downloads", "team",            "prompts",
      "context",   "process",  "automation", "board",       "mcp",           "snapshots",       "relay",
      "usage"};
  return kPages;
}

void SetToolValidator(std::function<bool(std::string_view tool)> validator) {
  std::unique_lock lock(g_tool_mu);
  g_tool_validator = std::move(validator);
}

// Without a validator each tool is refused. The validator runs under the shared lock, so it must
// not call SetToolValidator, which would wait for that same lock.
bool validTool(std::string_view tool) {
  std::shared_lock lock(g_tool_mu);
  return g_tool_validator && g_tool_validator(tool);
}

HostOf hostOf(std::string_view raw) {
  HostOf out;
  if (raw.size() < kScheme.size() || !EqualFold(raw.substr(0, kScheme.size()), kScheme)) return out;
  out.ok = true;
  std::string_view rest = raw.substr(kScheme.size());
  size_t cut = rest.find_first_of("/?#");
  out.host = ToLower(rest.substr(0, cut));
  if (cut != std::string_view::npos) out.remainder = std::string(rest.substr(cut));
  return out;
}

std::string truncateForErr(std::string_view s) {
  // The cut is made by bytes and may split a character. The leftover bytes then decode as errors
  // of size 1, and each becomes a replacement character below.
  s = s.substr(0, std::min(s.size(), kErrQuoteBytes));
  std::string out;
  for (size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s, i);
    // The size tells a broken byte from a replacement character really present in the text, which
    // is longer than one byte and is copied as it is.
    if (r.rune == kRuneError && r.size == 1) {
      AppendRune(out, kRuneError);
    } else if (text::IsControlRune(r.rune)) {
      out.push_back('?');
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

Result<Payload> Parse(std::string_view raw) {
  if (raw.empty()) return Fail(Error("deeplink: empty URL"));
  HostOf h = hostOf(raw);
  if (h.ok && (h.host == "open" || h.host == "show" || h.host == "hook" || h.host == "download")) {
    if (raw.size() > kMaxLinkBytes) return Fail(LinkTooLong(raw.size()));
    Payload p;
    p.Type = h.host;
    p.Raw = std::string(raw);
    if (h.host == "open") {
      auto req = parseOpen(h.remainder);
      if (!req) return Fail(req.error());
      p.Open = std::move(*req);
    } else if (h.host == "download") {
      auto req = parseDownload(h.remainder);
      if (!req) return Fail(req.error());
      p.Download = std::move(*req);
    } else if (!TrimRight(h.remainder, "/").empty()) {
      return Fail(Error(h.host == "show" ? "deeplink: show 不接受参数" : "deeplink: hook 不接受参数"));
    }
    return p;
  }
  // Links of other schemes land here as well and get their error from parseImport.
  return parseImport(raw);
}

// Calls one of the two callbacks, once, before returning; an empty one is skipped.
void DispatchRaw(std::string_view raw, const std::function<void(const Payload&)>& on_valid,
                 const std::function<void(std::string_view raw, const Error& err)>& on_invalid) {
  auto p = Parse(raw);
  if (!p) {
    if (on_invalid) on_invalid(raw, p.error());
    return;
  }
  if (on_valid) on_valid(*p);
}

// Splits off the folder, reads the other parameters in any order, and only then checks how they
// fit together.
Result<OpenRequest> parseOpen(std::string_view remainder) {
  std::string_view rest = TrimPrefix(remainder, "/");
  if (!HasPrefix(rest, "?")) return Fail(Error("deeplink: open 缺少参数"));
  std::string_view query = rest.substr(1);

  // The folder runs to the very end of the link, unescaped: it may hold '&',
  // '=', '#' and spaces, and the Explorer entries write it last.
  std::string_view params = query;
  std::optional<std::string_view> folder;
  // For "action=terminal&tool=x&cwd=/a&b#c" the parameters are "action=terminal&tool=x" and the
  // folder is "/a&b#c". When the query begins with "cwd=" the folder takes all of it, so no action
  // is left and the link is refused below.
  if (HasPrefix(query, "cwd=")) {
    params = {};
    folder = query.substr(4);
  } else if (size_t at = query.find("&cwd="); at != std::string_view::npos) {
    params = query.substr(0, at);
    folder = query.substr(at + 5);
  }

  OpenRequest req;
  std::set<std::string, std::less<>> seen;
  for (const std::string& piece : Split(params, "&")) {
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    // Without '=' eq is npos and the name is the whole piece, which the error then quotes.
    std::string name = piece.substr(0, eq);
    if (eq == std::string::npos) return Fail(Errorf("deeplink: open 参数 %q 缺少值", name));
    // The insert both records the name and detects a repeat, so a later value cannot replace an
    // earlier one.
    if (!seen.insert(name).second) return Fail(Errorf("deeplink: open 参数 %q 重复", name));
    std::string_view value = std::string_view(piece).substr(eq + 1);
    if (value.empty() || value.size() > kMaxOpenValueBytes || !std::all_of(value.begin(), value.end(), IsOpenValueByte)) {
      return Fail(Errorf("deeplink: open 参数 %q 含非法字符", name));
    }
    if (name == "action") {
      req.Action = ToLowerASCII(value);
    } else if (name == "tool") {
      req.Tool = ToLowerASCII(value);
    } else if (name == "page") {
      req.Page = std::string(value);
    } else if (name == "tab") {
      req.Tab = std::string(value);
    } else if (name == "thread") {
      req.Thread = std::string(value);
    } else {
      return Fail(Errorf("deeplink: open 不认识参数 %q", name));
    }
  }

  if (req.Action.empty()) return Fail(Error("deeplink: open 缺少 action"));
  if (!Contains(openActions(), req.Action)) return Fail(Errorf("deeplink: 未知 action %q", req.Action));
  // A page is checked whenever one is given, not only for action=page.
  if (!req.Page.empty() && !Contains(openPages(), req.Page)) return Fail(Errorf("deeplink: 未知页面 %q", req.Page));
  if (req.Action == "page" && req.Page.empty()) return Fail(Error("deeplink: action=page 需要 page 参数"));
  if (!req.Tool.empty() && !validTool(req.Tool)) return Fail(Errorf("deeplink: 未知工具 %q", req.Tool));
  if (req.Action == "terminal" && req.Tool.empty()) return Fail(Error("deeplink: action=terminal 需要 tool 参数"));
  // The folder comes last because its check reaches the disk; a link with a bad parameter fails
  // before that.
  if (folder) {
    auto cwd = validateCwd(*folder);
    if (!cwd) return Fail(cwd.error());
    req.Cwd = std::move(*cwd);
  }
  return req;
}

// Looks at the text only and does not touch the disk, so it can run before every probe.
Result<void> checkCwdShape(std::string_view path) {
  if (path.size() > kMaxCwdBytes) {
    return Fail(Errorf("deeplink: cwd 过长(%d 字节,上限 %d)", path.size(), kMaxCwdBytes));
  }
  if (!ValidUTF8(path)) return Fail(Error("deeplink: cwd 不是合法 UTF-8"));
  if (text::HasControl(path)) return Fail(Error("deeplink: cwd 含控制字符"));
  if (path.size() >= 2 && IsSep(path[0]) && IsSep(path[1])) return Fail(Error("deeplink: 不接受网络路径或设备路径"));
  // Walks the segments between separators of either kind. "/a/.." gives "", "a" and "..", and the
  // last one is refused, while "a..b" is a single segment and passes. With i <= size an empty last
  // segment is visited too, and j + 1 then ends the loop.
  for (size_t i = 0; i <= path.size();) {
    size_t j = i;
    while (j < path.size() && !IsSep(path[j])) ++j;
    if (path.substr(i, j - i) == "..") return Fail(Error("deeplink: cwd 不能含 .. 段"));
    i = j + 1;
  }
  // Here a folder is absolute when it starts at the root; drive letters and
  // backslash forms are not folders of this system.
  if (!HasPrefix(path, "/")) return Fail(Error("deeplink: cwd 必须是绝对路径"));
  return {};
}

// Spaces are trimmed both outside and inside the surrounding quotes, so '" /a "' becomes "/a".
Result<std::string> validateCwd(std::string_view raw) {
  std::string path(TrimSpace(Trim(TrimSpace(raw), "\"'")));
  if (path.empty()) return Fail(Error("deeplink: cwd 为空"));
  if (auto r = checkCwdShape(path); !r) return Fail(r.error());
  auto probe = probeDir(path);
  // The path is tried as written first, so a folder whose name really holds "%20" wins over its
  // decoded form.
  if (!probe && path.find('%') != std::string::npos) {
    if (auto decoded = text::Unescape(path, false); decoded && *decoded != path) {
      // Decoding can create what the first check refused: "/a/%2e%2e/b" turns into "/a/../b". The
      // shape has to be checked again before the disk is asked.
      if (auto r = checkCwdShape(*decoded); !r) return Fail(r.error());
      if (auto again = probeDir(*decoded)) {
        path = std::move(*decoded);
        probe = std::move(again);
      }
    }
  }
  if (!probe) return Fail(Error("deeplink: cwd 目录不存在或无法访问"));
  if (!probe->isDir) return Fail(Error("deeplink: cwd 不是目录"));
  return CleanSlashPath(path);
}

// Inflates into a bounded string. All ways out of the loop meet at one inflateEnd, and the error
// is built only after it.
Result<std::string> inflateBundle(std::string_view data) {
  z_stream zs{};
  gz_header header{};
  // Adding 16 to the window bits makes zlib accept the gzip wrapper only, not a zlib one.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    return Fail(Errorf("deeplink: bundle data is not valid gzip: %w", Error("gzip: cannot start reader")));
  }
  (void)inflateGetHeader(&zs, &header);
  // zlib's pointer is not const by default, but inflate only reads the input.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());

  // One byte past the cap tells "exactly at the cap" from "over it".
  const size_t limit = kMaxBundleInflatedBytes + 1;
  std::string out;
  char buf[16384];
  std::optional<Error> failure;
  bool header_failed = false;
  bool first_member = true;
  // Each round offers at most limit - out.size() bytes, so out stops at one byte past the cap
  // however much the input would expand.
  while (out.size() < limit) {
    const size_t room = std::min(sizeof(buf), limit - out.size());
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = static_cast<uInt>(room);
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, room - zs.avail_out);
    if (rc == Z_OK) continue;
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      // Another gzip member follows: it belongs to the same data.
      first_member = false;
      // The header is cleared and registered again after the reset, so that done speaks of the new
      // member and not of the one before.
      header = gz_header{};
      (void)inflateReset(&zs);
      (void)inflateGetHeader(&zs, &header);
      continue;
    }
    // A header failure in the first member means the data is not gzip at all. The same failure in
    // a later member is reported as a failed inflation, since a good member came before it.
    header_failed = first_member && header.done == 0;
    if (header.done == 0) {
      // This has to be asked before Z_BUF_ERROR, because input ending inside the header returns
      // that code too.
      failure = Error("gzip: invalid header");
    } else if (rc == Z_BUF_ERROR) {
      failure = Error("unexpected EOF");  // the data ends inside the stream
    } else {
      failure = Error(std::string("flate: ") + (zs.msg != nullptr ? zs.msg : "corrupt input"));
    }
    break;
  }
  inflateEnd(&zs);
  if (failure) {
    if (header_failed) return Fail(Errorf("deeplink: bundle data is not valid gzip: %w", *failure));
    return Fail(Errorf("deeplink: bundle data failed to inflate: %w", *failure));
  }
  // Reached without a failure also when the loop stopped at the limit; only the extra byte shows
  // that the data was too long.
  if (out.size() > kMaxBundleInflatedBytes) {
    return Fail(Errorf("deeplink: bundle payload too large after inflation (max %d bytes)", kMaxBundleInflatedBytes));
  }
  return out;
}

}  // namespace deck::deeplink

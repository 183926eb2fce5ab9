// The preview and the archive: the pack folder read and judged the way end
// users' installations will judge it, then written as a tar.gz whose bytes
// depend only on the paths and contents.
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "resellerpack/resellerpack.h"
#include "teampack/source/fetch.h"
#include "teampack/source/source.h"
#include "teampack/validate.h"

namespace deck::resellerpack {

using nlohmann::ordered_json;

namespace {

const char* const kResourceKeys[] = {"skills", "rules", "agents", "mcp", "hooks", "env"};

Result<std::string> absolutePath(const std::string& folder) {
  if (!folder.empty() && folder[0] == '/') return CleanPath(folder);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return Fail(ErrnoError("getwd", errno));
  return CleanPath(std::string(buf) + "/" + folder);
}

// --- tar ---------------------------------------------------------------

constexpr size_t kBlock = 512;

void putOctal(char* field, size_t width, uint64_t v) {
  // width-1 zero-padded octal digits and a NUL, as ustar readers expect.
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (v & 7)));
    v >>= 3;
  } while (v != 0);
  if (digits.size() < width - 1) digits.insert(0, width - 1 - digits.size(), '0');
  std::memcpy(field, digits.data(), width - 1);
  field[width - 1] = '\0';
}

bool plainASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f;
  });
}

// The name split over ustar's prefix (155) and name (100) fields, or nothing
// when it does not fit.
std::optional<std::pair<std::string, std::string>> ustarSplit(const std::string& name) {
  if (!plainASCII(name)) return std::nullopt;
  if (name.size() <= 100) return std::pair<std::string, std::string>{"", name};
  if (name.size() > 256) return std::nullopt;
  // The last slash that leaves both parts within their fields; a trailing
  // folder slash belongs to the name part.
  const size_t searchEnd = name.back() == '/' ? name.size() - 1 : name.size();
  for (size_t i = std::min<size_t>(searchEnd, 156); i-- > 0;) {
    if (name[i] != '/') continue;
    if (i > 155) continue;
    const std::string rest = name.substr(i + 1);
    if (rest.empty() || rest.size() > 100) return std::nullopt;
    return std::pair<std::string, std::string>{name.substr(0, i), rest};
  }
  return std::nullopt;
}

// A stand-in for the name field when the real name travels in a PAX record:
// printable ASCII, at most 100 bytes, a folder keeping its slash.
std::string fallbackName(const std::string& name) {
  const bool dir = !name.empty() && name.back() == '/';
  std::string base = dir ? name.substr(0, name.size() - 1) : name;
  for (char& c : base) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) c = '_';
  }
  const size_t room = dir ? 99 : 100;
  if (base.size() > room) base = base.substr(base.size() - room);
  return dir ? base + "/" : base;
}

void header(std::string& out, const std::string& prefix, const std::string& name, char type, uint32_t mode,
            uint64_t size) {
  char h[kBlock];
  std::memset(h, 0, sizeof h);
  std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
  putOctal(h + 100, 8, mode);
  putOctal(h + 108, 8, 0);  // uid
  putOctal(h + 116, 8, 0);  // gid
  putOctal(h + 124, 12, size);
  putOctal(h + 136, 12, 0);  // mtime: the epoch
  h[156] = type;
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  // Owner and group names stay empty.
  putOctal(h + 329, 8, 0);  // devmajor
  putOctal(h + 337, 8, 0);  // devminor
  std::memcpy(h + 345, prefix.data(), std::min<size_t>(prefix.size(), 155));
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  putOctal(h + 148, 7, sum);
  h[155] = ' ';
  out.append(h, sizeof h);
}

void padBlock(std::string& out) {
  if (const size_t rem = out.size() % kBlock; rem != 0) out.append(kBlock - rem, '\0');
}

// One "<len> path=<name>\n" record; its length counts its own digits.
std::string paxPathRecord(const std::string& name) {
  const std::string body = " path=" + name + "\n";
  size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) len = std::to_string(len).size() + body.size();
  return std::to_string(len) + body;
}

void entry(std::string& out, const std::string& name, char type, uint32_t mode, std::string_view data) {
  auto split = ustarSplit(name);
  if (!split) {
    const std::string record = paxPathRecord(name);
    // The extended header's own name and fields are fixed, so it adds
    // nothing that changes from one build to the next.
    header(out, "", "PaxHeader", 'x', 0644, record.size());
    out += record;
    padBlock(out);
    header(out, "", fallbackName(name), type, mode, data.size());
  } else {
    header(out, split->first, split->second, type, mode, data.size());
  }
  out.append(data);
  padBlock(out);
}

Result<std::string> gzipBest(const std::string& in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(Error("gzip: deflateInit2 failed"));
  }
  // No name, comment or extra field, time 0, operating system 0; zlib sets
  // the extra-flags byte (2 for level 9) itself.
  gz_header gh{};
  gh.os = 0;
  if (deflateSetHeader(&zs, &gh) != Z_OK) {
    deflateEnd(&zs);
    return Fail(Error("gzip: deflateSetHeader failed"));
  }
  std::string out;
  out.resize(deflateBound(&zs, in.size()) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail(Errorf("gzip: deflate failed (%d)", rc));
  out.resize(written);
  return out;
}

}  // namespace

// --- JSON ----------------------------------------------------------------

void to_json(ordered_json& j, const BuildView& v) {
  j = ordered_json::object();
  j["name"] = v.Name;
  j["version"] = v.Version;
  j["files"] = v.Files;
  j["bytes"] = v.Bytes;
  ordered_json res = ordered_json::object();
  for (const char* k : kResourceKeys) {
    auto it = v.Resources.find(k);
    res[k] = it == v.Resources.end() ? 0 : it->second;
  }
  j["resources"] = std::move(res);
  if (!v.Risks.empty()) j["risks"] = v.Risks;
  if (!v.Blocked.empty()) j["blocked"] = v.Blocked;
}

// --- helpers ---------------------------------------------------------------

std::string treeErrText(const Error& err) {
  if (err.Is(teampack::source::ErrUnsafeEntry())) {
    return "目录里含有不安全的内容(符号链接、.git 目录或特殊文件)。请导出一份干净副本再发布。详情:" + err.message();
  }
  if (err.Is(teampack::source::ErrLimit())) {
    return "目录超过资料包体积或文件数上限(2000 个文件 / 单文件 1 MiB / 总计 8 MiB)。请删减内容。详情:" +
           err.message();
  }
  return "读取目录失败:" + err.message();
}

std::vector<std::string> splitErr(const Error& err) {
  std::vector<std::string> out;
  for (const std::string& piece : Split(err.message(), "\n")) {
    const std::string_view t = TrimSpace(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::optional<std::string> caseClash(const teampack::FileMap& files) {
  // The map is already in byte order.
  std::map<std::string, std::string> seen;
  for (const auto& [path, _] : files) {
    auto [it, fresh] = seen.emplace(teampack::lowerUnicode(path), path);
    if (!fresh) return it->second + " / " + path;
  }
  return std::nullopt;
}

std::vector<std::string> riskLines(const teampack::Pack& pack, const std::vector<std::string>& warnings) {
  std::vector<std::string> out;
  if (const size_t n = pack.Env.Secrets.size(); n > 0) {
    out.push_back(Sprintf("声明了 %d 个密钥槽:终端用户需要在自己机器上填写个人密钥,资料包里不会带任何密钥值。", n));
  }
  if (const size_t m = pack.MCP.size(); m > 0) {
    out.push_back(Sprintf("含 %d 个 MCP 服务:终端应用后会写入其已装工具的配置,如需密钥请在密钥槽里声明。", m));
  }
  for (const teampack::Risk& r : teampack::Risks(&pack)) {
    const std::string label = r.Level == "high" ? "高风险" : r.Level == "warn" ? "需留意" : r.Level == "info" ? "提示" : "";
    out.push_back(Sprintf("[%s] %s:%s", label, r.Name, r.Message));
  }
  for (const std::string& w : warnings) out.push_back("提示:" + w);
  return out;
}

Result<std::string> deterministicTarGz(const teampack::FileMap& files) {
  // Every file, and every folder above at least one file.
  std::set<std::string> names;
  for (const auto& [path, _] : files) {
    names.insert(path);
    for (size_t i = path.find('/'); i != std::string::npos; i = path.find('/', i + 1)) {
      names.insert(path.substr(0, i + 1));
    }
  }
  std::string tar;
  for (const std::string& name : names) {  // std::set orders by bytes
    if (name.back() == '/') {
      entry(tar, name, '5', 0755, {});
      continue;
    }
    const teampack::Bytes& data = files.at(name);
    entry(tar, name, '0', 0644, data ? std::string_view(*data) : std::string_view());
  }
  tar.append(2 * kBlock, '\0');
  return gzipBest(tar);
}

// --- Build -----------------------------------------------------------------

Result<BuildOutcome> Build(std::string_view folder_in) {
  const std::string folder(TrimSpace(folder_in));
  if (folder.empty()) return Fail(Error("请先选择资料包目录"));
  auto abs = absolutePath(folder);
  if (!abs) return Fail(Errorf("资料包目录路径无效: %w", abs.error()));
  auto st = Stat(*abs);
  if (!st) return Fail(Errorf("读取资料包目录失败,请确认目录存在且有权限: %w", st.error()));
  if (!st->IsDir()) return Fail(Error("所选路径不是目录,请选择资料包所在的文件夹"));

  BuildOutcome out;
  BuildView& view = out.view;
  for (const char* k : kResourceKeys) view.Resources[k] = 0;

  // .git folders are refused here, not skipped: end users must get exactly
  // what was previewed.
  auto files = teampack::source::ReadTree(*abs);
  if (!files) {
    view.Blocked.push_back(treeErrText(files.error()));
    return out;
  }
  view.Files = static_cast<int64_t>(files->size());
  for (const auto& [_, data] : *files) view.Bytes += data ? static_cast<int64_t>(data->size()) : 0;

  if (auto clash = caseClash(*files)) {
    view.Blocked.push_back("路径只有大小写不同,终端会拒绝这样的包:" + *clash + "。请重命名其中一个。");
    return out;
  }

  auto parsed = teampack::Parse(*files, 0, 0, 0);
  if (!parsed) {
    view.Blocked = splitErr(parsed.error());
    return out;
  }
  const teampack::Pack& pack = parsed->pack;
  view.Name = pack.Manifest.Name;
  view.Version = pack.Manifest.Version;
  view.Resources["skills"] = static_cast<int64_t>(pack.Skills.size());
  view.Resources["rules"] = static_cast<int64_t>(pack.Rules.size());
  view.Resources["agents"] = static_cast<int64_t>(pack.Agents.size());
  view.Resources["mcp"] = static_cast<int64_t>(pack.MCP.size());
  view.Resources["hooks"] = static_cast<int64_t>(pack.Hooks.size());
  view.Resources["env"] = static_cast<int64_t>(pack.Env.Vars.size() + pack.Env.Secrets.size());

  if (auto invalid = teampack::Validate(&pack)) {
    view.Blocked = splitErr(*invalid);
    return out;
  }
  view.Risks = riskLines(pack, parsed->warnings);

  auto archive = deterministicTarGz(*files);
  if (!archive) return Fail(Errorf("打包失败: %w", archive.error()));
  if (static_cast<int64_t>(archive->size()) > kMaxArchiveBytes) {
    view.Blocked.push_back(Sprintf("压缩后 %d 字节,超过 Hub 接受的 %d 字节上限。请删减资料包内容。", archive->size(),
                                   kMaxArchiveBytes));
    return out;
  }
  Built b;
  b.Name = view.Name;
  b.Version = view.Version;
  b.SHA256 = Sha256Hex(*archive);
  b.Archive = std::move(*archive);
  b.Files = view.Files;
  b.Bytes = view.Bytes;
  out.built = std::move(b);
  return out;
}

}  // namespace deck::resellerpack

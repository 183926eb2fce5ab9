// The white-label builder's methods: build a package, preview a logo, the
// build history, the hub preflight, opening and zipping a package folder.
// None of them works in the end-user mode.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "app/app.h"
#include "app/system/open_directory.h"
#include "app/whitelabel/register.h"
#include "appconfig/settings.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "datadir/datadir.h"
#include "platform/http/client.h"
#include "whitelabel/build.h"
#include "whitelabel/zip.h"

namespace deck::bind {

template <>
struct TsRecord<app::WhiteLabelOutput> {
  static constexpr std::string_view kName = "WhiteLabelOutput";
  static std::string Declaration() {
    return "export interface WhiteLabelOutput {\n  outputDir: string\n  binaryPath: string\n  sidecarPath: string\n"
           "  binarySha256: string\n  sidecarSha256: string\n  notes?: string[]\n}\n";
  }
};

template <>
struct TsRecord<app::BuildHistoryEntry> {
  static constexpr std::string_view kName = "WhiteLabelBuildEntry";
  static std::string Declaration() {
    return "export interface WhiteLabelBuildEntry {\n  builtAt: string\n  brandName: string\n  hubUrl: string\n"
           "  binaryPath: string\n  sha256: string\n}\n";
  }
};

template <>
struct TsRecord<app::PreflightReport> {
  static constexpr std::string_view kName = "PreflightReport";
  static std::string Declaration() {
    return "export interface PreflightCheck {\n  id: string\n  pass: boolean\n  titleZh: string\n  titleEn: string\n"
           "  detailZh?: string\n  detailEn?: string\n}\n"
           "export interface PreflightReport {\n  ok: boolean\n  checks: PreflightCheck[]\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::chrono::seconds kPreflightLimit{15};
constexpr std::chrono::seconds kPreflightRequest{5};
constexpr int64_t kDefaultHistoryLimit = 10;

// The activity operation when a window is bound; nothing otherwise.
class MaybeOp {
 public:
  MaybeOp(std::string_view zh, std::string_view en) {
    if (App* app = ActiveApp()) op_.emplace(app->activityBus().Op("", zh, en));
  }
  void Progress(std::string_view zh, std::string_view en, int percent, int total, int step) const {
    if (op_) op_->Progress(zh, en, percent, total, step);
  }
  void Done(std::string_view zh, std::string_view en) const {
    if (op_) op_->Done(zh, en);
  }
  void Error(std::string_view text) const {
    if (op_) op_->Error(text);
  }

 private:
  std::optional<activity::Op> op_;
};

Result<std::string> runningBinary() {
  auto exe = ResolveLinks("/proc/self/exe");
  if (!exe) return Fail(Errorf("locate running binary: %w", exe.error()));
  return *exe;
}

Result<std::string> baseBinary() {
  const WhiteLabelHooks& hooks = WhiteLabelHooksForProcess();
  return hooks.baseBinary ? hooks.baseBinary() : runningBinary();
}

// The executable loads its libraries from its own folder, so a package
// carries them beside the copy.
Result<void> copyCompanionLibraries(const std::string& base, const std::string& out_dir) {
  auto list = ListDir(ParentDir(base));
  if (!list) return Fail(list.error());
  for (const DirEntry& e : *list) {
    if (e.is_dir || !e.name.starts_with("libkavra-deck-") || !e.name.ends_with(".so")) continue;
    if (auto r = whitelabel::copyFile(JoinPath(ParentDir(base), e.name), JoinPath(out_dir, e.name)); !r) {
      return Fail(Errorf("copy %s: %w", e.name, r.error()));
    }
  }
  return {};
}

void appendBuildHistory(const BuildHistoryEntry& e) {
  const std::string dir = datadir::AppDataBaseDir();
  if (!MkdirAll(dir, 0755)) return;
  auto f = OpenAppend(buildHistoryPath(), 0644);
  if (!f) return;
  const std::string line = Json(e).dump() + "\n";
  // One write of the whole line; a failure is dropped, the build stands.
  (void)!::write(f->fd, line.data(), line.size());
  ::close(f->fd);
}

std::string mimeOf(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (b.size() >= 4 && b.substr(0, 4) == "GIF8") return "image/gif";
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (b.size() >= 5 && b.substr(0, 5) == "<?xml") return "image/svg+xml";
  return "application/octet-stream";
}

PreflightCheck headCheck(const std::string& hub, std::chrono::steady_clock::time_point deadline) {
  PreflightCheck c{"hub-root", false, "Hub 根路径可达", "Hub root reachable", "", ""};
  platform::http::ClientRequest req;
  req.method = "HEAD";
  req.url = hub + "/";
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  req.timeout = std::max(std::chrono::milliseconds(1), std::min<std::chrono::milliseconds>(kPreflightRequest, left));
  if (App* app = ActiveApp()) req.cancel = app->StopToken();
  auto resp = platform::http::Client().Do(req);
  if (!resp) {
    c.detailEn = resp.error().message();
    return c;
  }
  (*resp)->Close();
  // A hub that refuses its root (4xx) is not one a package can be handed out with.
  c.pass = (*resp)->status >= 200 && (*resp)->status < 400;
  c.detailEn = Sprintf("HTTP %d", (*resp)->status);
  return c;
}

PreflightCheck resellerConfigCheck() {
  PreflightCheck c{"reseller-cfg", false, "本机 Reseller 配置就绪", "Local Reseller config ready", "", ""};
  auto s = appconfig::LoadAppSettings();
  if (!s) {
    c.detailEn = s.error().message();
    return c;
  }
  c.pass = !s->reseller.hubUrl.empty() && !s->reseller.adminToken.empty();
  if (!c.pass) {
    c.detailZh = "请先在 Reseller Setup Wizard 配置 Hub URL + Admin Token";
    c.detailEn = "Run Reseller Setup Wizard to fill Hub URL + Admin Token first";
  }
  return c;
}

}  // namespace

void to_json(Json& j, const WhiteLabelOutput& o) {
  j = {{"outputDir", o.outputDir},
       {"binaryPath", o.binaryPath},
       {"sidecarPath", o.sidecarPath},
       {"binarySha256", o.binarySha256},
       {"sidecarSha256", o.sidecarSha256}};
  if (!o.notes.empty()) j["notes"] = o.notes;
}

void to_json(Json& j, const BuildHistoryEntry& e) {
  j = {{"builtAt", e.builtAt}, {"brandName", e.brandName}, {"hubUrl", e.hubUrl}, {"binaryPath", e.binaryPath},
       {"sha256", e.sha256}};
}

void to_json(Json& j, const PreflightReport& r) {
  Json checks = Json::array();
  for (const PreflightCheck& c : r.checks) {
    Json one = {{"id", c.id}, {"pass", c.pass}, {"titleZh", c.titleZh}, {"titleEn", c.titleEn}};
    if (!c.detailZh.empty()) one["detailZh"] = c.detailZh;
    if (!c.detailEn.empty()) one["detailEn"] = c.detailEn;
    checks.push_back(std::move(one));
  }
  j = {{"ok", r.ok}, {"checks", std::move(checks)}};
}

std::string buildHistoryPath() { return JoinPath(datadir::AppDataBaseDir(), "whitelabel-history.jsonl"); }

std::string defaultBuildOutputDir(const std::string& brand) {
  const std::string lower = ToLowerASCII(TrimSpace(brand));
  std::string name;
  for (size_t i = 0; i < lower.size();) {
    const unsigned char c = static_cast<unsigned char>(lower[i]);
    size_t n = 1;
    // One "-" per character, so a multi-byte letter counts once.
    if (c >= 0xC0) {
      while (i + n < lower.size() && (static_cast<unsigned char>(lower[i + n]) & 0xC0) == 0x80) ++n;
    }
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    name += keep ? static_cast<char>(c) : '-';
    i += n;
  }
  if (name.empty()) name = "untitled";
  return JoinPath(JoinPath(datadir::AppDataBaseDir(), "whitelabel-builds"), name);
}

Result<WhiteLabelOutput> BuildWhiteLabelPackage(const WhiteLabelInputs& in) {
  if (auto r = wlLockedErr(); !r) return Fail(r.error());
  MaybeOp op("构建白标安装包", "Building white-label package");
  const auto failed = [&](Error e) {
    op.Error(e.message());
    return Fail(std::move(e));
  };
  auto key = resolveWhiteLabelPackPubKey(in.hubUrl, in.tenantSlug, in.packPubKey);
  if (!key) return failed(key.error());
  op.Progress("解析底包路径", "Resolving base binary", 10, 4, 1);
  auto base = baseBinary();
  if (!base) return failed(base.error());
  std::string out_dir(TrimSpace(in.outputDir));
  if (out_dir.empty()) out_dir = defaultBuildOutputDir(in.brandName);
  op.Progress("准备签名密钥", "Preparing HMAC key", 25, 4, 2);
  const WhiteLabelHooks& hooks = WhiteLabelHooksForProcess();
  auto hmac = hooks.hmacKey ? hooks.hmacKey() : whitelabelHMACKey();
  if (!hmac) return failed(hmac.error());
  op.Progress("打包二进制 + 资源", "Packing binary + assets", 50, 4, 3);
  whitelabel::BuildOpts opts;
  opts.profile.brand_name = std::string(TrimSpace(in.brandName));
  opts.profile.hub_url = std::string(TrimSpace(in.hubUrl));
  opts.profile.tenant_slug = std::string(TrimSpace(in.tenantSlug));
  opts.profile.primary_color = std::string(TrimSpace(in.primaryColor));
  opts.profile.support_contact = std::string(TrimSpace(in.supportContact));
  opts.profile.logo_base64 = in.logoBase64;
  opts.profile.pack_pub_key = key->key;
  opts.hmacKey = *hmac;
  opts.baseBinaryPath = *base;
  opts.outputDir = out_dir;
  opts.iconPath = in.iconPath;
  auto built = whitelabel::Build(opts);
  if (!built) {
    op.Error(built.error().message());
    return Fail(Errorf("build white-label package: %w", built.error()));
  }
  if (auto libs = copyCompanionLibraries(*base, out_dir); !libs) {
    op.Error(libs.error().message());
    return Fail(Errorf("build white-label package: %w", libs.error()));
  }
  op.Done("打包完成 — " + built->binary_path, "Package built — " + built->binary_path);
  appendBuildHistory({FormatRFC3339Nano(Now()), opts.profile.brand_name, opts.profile.hub_url, built->binary_path,
                      built->sha256});
  WhiteLabelOutput out{built->output_dir, built->binary_path, built->sidecar_path, built->sha256,
                       built->sidecar_sha256, built->notes};
  out.notes.insert(out.notes.end(), key->warnings.begin(), key->warnings.end());
  return out;
}

Result<Json> PreviewWhiteLabelLogo(const std::string& logo_base64) {
  if (auto r = wlLockedErr(); !r) return Fail(r.error());
  if (logo_base64.empty()) return Fail(Error("logo is empty"));
  auto bytes = StdEncoding.Decode(logo_base64);
  if (!bytes) return Fail(Errorf("not valid base64: %w", bytes.error()));
  return Json{{"size", bytes->size()},
              {"mime", mimeOf(*bytes)},
              {"limit", whitelabel::kMaxLogoBytes},
              {"oversized", bytes->size() > whitelabel::kMaxLogoBytes}};
}

Result<std::vector<BuildHistoryEntry>> ListWhiteLabelBuilds(int64_t limit) {
  if (auto r = wlLockedErr(); !r) return Fail(r.error());
  auto text = ReadFile(buildHistoryPath());
  if (!text) {
    if (text.error().Is(ErrNotExist())) return std::vector<BuildHistoryEntry>{};
    return Fail(text.error());
  }
  struct Dated {
    Time at;
    BuildHistoryEntry e;
  };
  std::vector<Dated> rows;
  for (std::string_view line : Split(*text, "\n")) {
    line = TrimSpace(line);
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    BuildHistoryEntry e;
    bool ok = true;
    for (auto [key, field] : {std::pair{"builtAt", &e.builtAt}, std::pair{"brandName", &e.brandName},
                              std::pair{"hubUrl", &e.hubUrl}, std::pair{"binaryPath", &e.binaryPath},
                              std::pair{"sha256", &e.sha256}}) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) continue;
      if (!it->is_string()) {
        ok = false;
        break;
      }
      *field = it->get<std::string>();
    }
    if (!ok) continue;
    // A present time must parse; an absent one is the zero time.
    Time at;
    if (j.contains("builtAt") && !j["builtAt"].is_null()) {
      auto t = ParseRFC3339(e.builtAt);
      if (!t) continue;
      at = *t;
    }
    rows.push_back({at, std::move(e)});
  }
  std::sort(rows.begin(), rows.end(), [](const Dated& a, const Dated& b) { return a.at > b.at; });
  if (limit <= 0) limit = kDefaultHistoryLimit;
  std::vector<BuildHistoryEntry> out;
  for (auto& r : rows) {
    if (static_cast<int64_t>(out.size()) >= limit) break;
    out.push_back(std::move(r.e));
  }
  return out;
}

Result<PreflightReport> WhiteLabelPreflight(const std::string& hub_url, const std::string& tenant_slug) {
  (void)tenant_slug;
  if (auto r = wlLockedErr(); !r) return Fail(r.error());
  const std::string hub(TrimRight(TrimSpace(hub_url), "/"));
  if (hub.empty()) return Fail(Error("Hub URL is required"));
  if (auto u = ParseURL(hub); !u) return Fail(Errorf("Hub URL parse: %w", u.error()));
  MaybeOp op("Hub 预检", "Hub preflight");
  const auto deadline = std::chrono::steady_clock::now() + kPreflightLimit;
  PreflightReport report;
  op.Progress("HEAD Hub 根路径", "HEAD Hub root", 25, 0, 0);
  report.checks.push_back(headCheck(hub, deadline));
  op.Progress("Reseller 配置就绪检查", "Reseller config ready check", 90, 0, 0);
  report.checks.push_back(resellerConfigCheck());
  report.ok = std::all_of(report.checks.begin(), report.checks.end(), [](const PreflightCheck& c) { return c.pass; });
  if (report.ok) {
    op.Done("全部通过", "All checks passed");
  } else {
    op.Error("有检查项未通过 — 见报告");
  }
  return report;
}

Result<void> OpenWhiteLabelOutputDir(const std::string& dir) {
  if (auto r = wlLockedErr(); !r) return r;
  const std::string d(TrimSpace(dir));
  if (d.empty()) return Fail(Error("output directory is required"));
  return OpenDirectory(d);
}

Result<std::string> ZipWhiteLabelOutputDir(const std::string& dir) {
  if (auto r = wlLockedErr(); !r) return Fail(r.error());
  const std::string d(TrimSpace(dir));
  if (d.empty()) return Fail(Error("output directory is required"));
  auto st = Stat(d);
  if (!st) return Fail(Errorf("stat %s: %w", d, st.error()));
  if (!st->IsDir()) return Fail(Errorf("not a directory: %s", d));
  MaybeOp op("打 ZIP 包", "Zipping package");
  std::string base(TrimRight(d, "/"));
  if (base.empty()) base = "/";
  const std::string zip = base + ".zip";
  if (auto r = whitelabel::writeZipAtomic(zip, d); !r) {
    op.Error(r.error().message());
    return Fail(r.error());
  }
  op.Done("ZIP 已生成 — " + zip, "ZIP ready — " + zip);
  return zip;
}

Result<void> RegisterWhiteLabelBindings(bind::BindingTable& table) {
  if (auto r = table.Register("BuildWhiteLabelPackage",
                              [](const WhiteLabelInputs& in) { return BuildWhiteLabelPackage(in); });
      !r) {
    return r;
  }
  if (auto r = table.Register("PreviewWhiteLabelLogo", [](const std::string& b) { return PreviewWhiteLabelLogo(b); });
      !r) {
    return r;
  }
  if (auto r = table.Register("ListWhiteLabelBuilds", [](int64_t limit) { return ListWhiteLabelBuilds(limit); }); !r) {
    return r;
  }
  if (auto r = table.Register(
          "WhiteLabelPreflight",
          [](const std::string& hub, const std::string& slug) { return WhiteLabelPreflight(hub, slug); });
      !r) {
    return r;
  }
  if (auto r = table.Register("OpenWhiteLabelOutputDir", [](const std::string& d) { return OpenWhiteLabelOutputDir(d); });
      !r) {
    return r;
  }
  return table.Register("ZipWhiteLabelOutputDir", [](const std::string& d) { return ZipWhiteLabelOutputDir(d); });
}

}  // namespace deck::app

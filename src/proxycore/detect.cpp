// The catalogue of known clients and the detection over it. Detection only
// looks: a program runs only to print its version, at most one configuration
// file is read per client, and local ports get short connections.
#include <algorithm>
#include <filesystem>
#include <semaphore>
#include <thread>

#include <re2/re2.h>

#include "base/fmt.h"
#include "proxycore/proxycore.h"
#include "proxyports/proxyports.h"

namespace deck::proxycore {

const std::vector<coreSpec>& coreSpecs() {
  static const std::vector<coreSpec> specs = {
      {"v2ray", "V2Ray", false, {"v2ray"}, {"version"}, "(?i)v2ray", "v2ray-json",
       {"~/.config/v2ray/config.json", "$ProgramData/v2ray/config.json", "/usr/local/etc/v2ray/config.json",
        "/etc/v2ray/config.json"},
       {"v2ray"}, {"v2ray"}, {"run", "-c", "{config}"}, {"*.json"}},
      {"xray", "Xray", false, {"xray"}, {"version"}, "(?i)xray", "v2ray-json",
       {"~/.config/xray/config.json", "$ProgramData/xray/config.json", "/usr/local/etc/xray/config.json",
        "/etc/xray/config.json"},
       {"xray"}, {"xray"}, {"run", "-c", "{config}"}, {"*.json"}},
      {"clash", "Clash", false, {"clash"}, {"-v"}, "(?i)clash", "clash-yaml",
       {"~/.config/clash/config.yaml", "~/.config/clash/config.yml"}, {"clash"}, {"clash"}, {"-f", "{config}"},
       {"*.yaml", "*.yml"}},
      {"mihomo", "Mihomo", false, {"mihomo"}, {"-v"}, "(?i)mihomo", "clash-yaml",
       {"~/.config/mihomo/config.yaml", "~/.config/mihomo/config.yml"}, {"mihomo"}, {"mihomo"}, {"-f", "{config}"},
       {"*.yaml", "*.yml"}},
      {"singbox", "sing-box", false, {"sing-box"}, {"version"}, "(?i)sing-box", "singbox-json",
       {"~/.config/sing-box/config.json", "/usr/local/etc/sing-box/config.json", "/etc/sing-box/config.json"},
       {"sing-box"}, {"sing-box"}, {"run", "-c", "{config}"}, {"*.json"}},
      {"v2rayn", "v2rayN", true, {}, {}, "", "", {}, {"v2rayn"}, {"v2rayn"}, {}, {}},
      {"clashverge", "Clash Verge", true, {}, {}, "", "", {}, {"clash verge"}, {"clash-verge", "verge-mihomo"}, {},
       {}},
  };
  return specs;
}

const coreSpec* specOf(std::string_view kind) {
  for (const auto& row : coreSpecs()) {
    if (row.kind == kind) return &row;
  }
  return nullptr;
}

std::string versionNumber(std::string_view text) {
  static const RE2 re("(\\d+\\.\\d+(\\.\\d+)?)");
  std::string match;
  re2::StringPiece input(text.data(), text.size());
  if (RE2::FindAndConsume(&input, re, &match)) return match;
  return "";
}

namespace {

void addFound(CoreInfo& info, const char* how) {
  if (std::find(info.FoundBy.begin(), info.FoundBy.end(), how) == info.FoundBy.end()) info.FoundBy.push_back(how);
}

std::string lowerTrim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  std::string out(s.substr(b, e - b));
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string cleanPath(const std::string& p) {
  if (p.empty()) return ".";
  std::string out = std::filesystem::path(p).lexically_normal().generic_string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

}  // namespace

bool hasPrefixFold(std::string_view text, const std::vector<std::string_view>& prefixes) {
  std::string t = lowerTrim(text);
  for (auto raw : prefixes) {
    std::string p(raw);
    for (auto& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (p.empty() || !t.starts_with(p)) continue;
    if (t.size() == p.size()) return true;
    char next = t[p.size()];
    if (!((next >= 'a' && next <= 'z') || (next >= '0' && next <= '9'))) return true;
  }
  return false;
}

bool matchImage(std::string_view name, const std::vector<std::string_view>& images) {
  auto sep = name.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? name : name.substr(sep + 1);
  auto dot = base.rfind('.');
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  std::string b(base);
  for (auto& c : b) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto img : images) {
    std::string i(img);
    for (auto& c : i) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (b == i) return true;
  }
  return false;
}

std::optional<std::string> expandPath(std::string_view path, const Deps& deps) {
  std::string p(path);
  if (p.starts_with("~")) {
    if (!deps.Home) return std::nullopt;
    auto home = deps.Home();
    if (!home || home->empty()) return std::nullopt;
    p = *home + p.substr(1);
  }
  if (p.find('$') == std::string::npos) return cleanPath(p);
  if (!deps.Getenv) return std::nullopt;
  static const RE2 var_re("\\$([A-Za-z_][A-Za-z0-9_]*)");
  std::string out;
  re2::StringPiece input(p);
  const char* last = p.data();
  std::string name;
  while (RE2::FindAndConsume(&input, var_re, &name)) {
    const char* match_end = input.data();
    const char* match_start = match_end - name.size() - 1;
    out.append(last, static_cast<size_t>(match_start - last));
    std::string value = deps.Getenv(name);
    if (value.empty()) return std::nullopt;
    out += value;
    last = match_end;
  }
  out.append(last, static_cast<size_t>(p.data() + p.size() - last));
  return cleanPath(out);
}

std::string iconPath(std::string_view text) {
  std::string t(text);
  auto trim = [](std::string& s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(0, 1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  };
  trim(t);
  auto comma = t.rfind(',');
  if (comma != std::string::npos && comma > 0 && t.find_first_of("\\/", comma + 1) == std::string::npos) {
    t = t.substr(0, comma);
  }
  trim(t);
  while (!t.empty() && t.front() == '"') t.erase(0, 1);
  while (!t.empty() && t.back() == '"') t.pop_back();
  return t;
}

std::string dialAddress(const Inbound& in) {
  if (in.Listen.find(':') != std::string::npos) return "[" + in.Listen + "]:" + std::to_string(in.Port);
  return in.Listen + ":" + std::to_string(in.Port);
}

std::pair<std::string, bool> identify(const Context& ctx, const std::string& path, const Deps& deps,
                                      const coreSpec& row) {
  if (row.versionPattern.empty() || !deps.runner) return {"", false};
  RE2 re{std::string(row.versionPattern)};
  if (!re.ok()) return {"", false};
  // Only the output counts: a core that prints its banner and exits non-zero still identifies.
  const Context limited = ctx.WithTimeout(kIdentifyTimeout);
  auto out = deps.runner->Output(toolreg::Context{limited.token(), limited.deadline()}, path, row.versionArgs);
  if (!RE2::PartialMatch(out.output, re)) return {"", false};
  return {versionNumber(out.output), true};
}

Identified IdentifyExe(const Context& ctx, const std::string& path, const Deps& deps) {
  if (!deps.runner || path.empty()) return {};
  for (const auto& row : coreSpecs()) {
    if (row.gui) continue;
    auto [version, ok] = identify(ctx, path, deps, row);
    if (ok) return {std::string(row.kind), version, true};
  }
  return {};
}

std::vector<Inbound> Probe(const Context& ctx, const std::vector<Inbound>& inbounds, const Deps& deps) {
  std::vector<Inbound> out = inbounds;
  if (out.empty()) return out;
  std::counting_semaphore<kProbeParallel> slots(kProbeParallel);
  std::vector<std::jthread> tasks;
  tasks.reserve(out.size());
  for (auto& in : out) {
    slots.acquire();
    tasks.emplace_back([&ctx, &deps, &in, &slots] {
      if (deps.Dial) in.Reachable = !deps.Dial(ctx.WithTimeout(kDialTimeout), "tcp", dialAddress(in)).has_value();
      if (deps.Listener) {
        auto owner = deps.Listener(ctx, in.Port);
        if (owner && owner->Found) in.OwnerPID = owner->PID;
      }
      slots.release();
    });
  }
  tasks.clear();  // joins every task
  return out;
}

CoreInfo detectSpec(const Context& ctx, const std::vector<ProcInfo>& procs, const std::vector<UninstallEntry>& entries,
                    const Deps& deps, const coreSpec& row) {
  CoreInfo info;
  info.Kind = std::string(row.kind);
  info.Name = std::string(row.name);
  info.GUI = row.gui;

  if (deps.runner) {
    for (auto name : row.exeNames) {
      auto path = deps.runner->LookPath(name);
      if (!path || path->empty()) continue;
      auto [version, ok] = identify(ctx, *path, deps, row);
      if (!ok) continue;  // a program of that name that is something else
      info.Path = *path;
      info.Version = version;
      addFound(info, "path");
      break;
    }
  }

  for (const auto& e : entries) {
    if (!hasPrefixFold(e.DisplayName, row.uninstallNames)) continue;
    addFound(info, "uninstall");
    if (info.Version.empty()) info.Version = versionNumber(e.DisplayVersion);
    if (info.Path.empty() && deps.Stat) {
      std::string icon = iconPath(e.DisplayIcon);
      if (!icon.empty()) {
        auto st = deps.Stat(icon);
        if (st && !st->IsDir) info.Path = icon;
      }
    }
    break;
  }

  for (const auto& p : procs) {
    if (!matchImage(p.Name, row.imageNames)) continue;
    info.Running = true;
    info.PIDs.push_back(p.PID);
    addFound(info, "process");
    if (deps.ManagedSession && !info.Managed) {
      if (auto id = deps.ManagedSession(p.PID)) {
        info.Managed = true;
        info.SessionID = *id;
      }
    }
    if (info.Path.empty() && deps.ImagePath) {
      auto image = deps.ImagePath(p.PID);
      if (image && !image->empty()) info.Path = *image;
    }
  }
  std::sort(info.PIDs.begin(), info.PIDs.end());

  if (row.gui) {
    for (const auto& wk : proxyports::WellKnown) {
      if (wk.Kind != row.kind) continue;
      Inbound in;
      in.Protocol = std::string(wk.Protocol);
      in.Listen = "127.0.0.1";
      in.Port = wk.Port;
      in.Source = "wellknown";
      in.URL = std::string(wk.Protocol == "socks5" ? "socks5h" : "http") + "://127.0.0.1:" + std::to_string(wk.Port);
      auto probed = Probe(ctx, {in}, deps);
      if (probed.front().Reachable) {
        info.Inbounds.push_back(probed.front());
        addFound(info, "wellknown");
      }
    }
    return info;
  }

  for (auto raw : row.configPaths) {
    auto path = expandPath(raw, deps);
    if (!path || !deps.Stat) continue;
    auto st = deps.Stat(*path);
    if (!st || st->IsDir) continue;
    info.ConfigPath = *path;
    addFound(info, "config");
    auto data = ReadConfig(*path, deps);
    if (!data) {
      info.InboundErr = data.error().Is(ErrReadLimit()) ? "配置文件超过 2MB,未解析(入口信息通常在很小的配置里)"
                                                         : "配置文件无法读取";
    } else {
      auto parsed = ParseLocalInboundsAll(row.configFormat, *data);
      info.Inbounds = std::move(parsed.inbounds);
      if (parsed.err) info.InboundErr = parsed.err->message();
    }
    break;
  }
  return info;
}

Report Detect(const Context& ctx, const Deps& deps) {
  Report report;
  Time now = deps.Now ? deps.Now() : deck::Now();

  std::vector<ProcInfo> procs;
  if (deps.ListProcs) {
    std::vector<std::string> images;
    for (const auto& row : coreSpecs()) {
      for (auto img : row.imageNames) images.emplace_back(img);
    }
    auto listed = deps.ListProcs(ctx, images);
    if (!listed) {
      report.Degraded = true;
      report.Notes.push_back("进程列表不可用,运行状态未知");
    } else {
      procs = std::move(listed->procs);
      if (listed->partial) {
        report.Degraded = true;
        report.Notes.push_back("进程列表只拿到部分字段");
      }
    }
  } else {
    report.Degraded = true;
    report.Notes.push_back("进程列表不可用,运行状态未知");
  }

  std::vector<UninstallEntry> entries;
  if (deps.Uninstall) {
    entries = deps.Uninstall();
  } else {
    report.Degraded = true;
    report.Notes.push_back("已安装应用列表不可用");
  }

  for (const auto& row : coreSpecs()) {
    CoreInfo info = detectSpec(ctx, procs, entries, deps, row);
    if (info.FoundBy.empty()) continue;
    info.Inbounds = Probe(ctx, info.Inbounds, deps);
    report.Cores.push_back(std::move(info));
  }
  report.CheckedAt = FormatRFC3339(now);
  return report;
}

}  // namespace deck::proxycore

#include "proxycore/session.h"

namespace deck::proxycore {

const Error& ErrNotManaged() {
  static const Error& err = *new Error("proxycore: not a Deck-managed session");
  return err;
}

}  // namespace deck::proxycore

// The Tailscale methods: the user's own Tailscale client as the other way to
// reach this machine, detected and read, never installed or configured here.
#include <chrono>

#include "app/app.h"
#include "app/remote/register.h"
#include "appconfig/settings.h"
#include "base/strings.h"
#include "uiruntime/uiruntime.h"

namespace deck::bind {

template <>
struct TsRecord<tailnet::Report> {
  static constexpr std::string_view kName = "TailnetReport";
  static std::string Declaration() { return tailnet::ReportTsDeclaration(); }
};

}  // namespace deck::bind

namespace deck::app::remote {

namespace {

constexpr std::string_view kTailnetLocked = "白标模式下不提供设备组网功能";
// Tailscale's own download page.
constexpr std::string_view kTailscaleDownload = "https://tailscale.com/download";

// A settings file that cannot be read counts as not locked.
bool tailnetLocked() {
  auto s = appconfig::LoadAppSettings();
  return s && s->appMode == "enduser";
}

Context methodContext() {
  const Context base = ActiveAppContext();
  return base.WithTimeout(std::chrono::seconds(8));
}

}  // namespace

tailnet::Report lockedTailnetReport() {
  tailnet::Report r;
  r.CheckedAt = SystemClock().Now();
  r.Locked = true;
  r.Notes = {std::string(kTailnetLocked)};
  return r;
}

tailnet::Report TailnetDetect() {
  if (tailnetLocked()) return lockedTailnetReport();
  return tailnet::Detect(methodContext(), tailnet::DefaultDeps());
}

tailnet::Report TailnetStatus() {
  if (tailnetLocked()) return lockedTailnetReport();
  return tailnet::Status(methodContext(), tailnet::DefaultDeps());
}

tailnet::Report TailnetRefresh() { return TailnetStatus(); }

Result<void> TailnetOpenDocs() {
  if (tailnetLocked()) return Fail(Error(std::string(kTailnetLocked)));
  if (App* app = ActiveApp()) uiruntime::BrowserOpenURL(app->Context(), std::string(kTailscaleDownload));
  return {};
}

Result<std::string> TailnetSelfIPv4() {
  if (tailnetLocked()) return Fail(Error(std::string(kTailnetLocked)));
  const tailnet::Report r = tailnet::Status(methodContext(), tailnet::DefaultDeps());
  const std::string ip(TrimSpace(tailnet::SelfIPv4(r)));
  if (!ip.empty()) return ip;
  if (r.Installed && r.Running) return Fail(Error("本机还没有 Tailscale IPv4。下一步:在官方客户端确认已连接后再保存"));
  if (r.Installed) {
    return Fail(Error("Tailscale 未就绪。下一步:在官方客户端登录,确认 BackendState 为 Running 后再保存"));
  }
  return Fail(Error("未检测到 Tailscale。下一步:自行安装并登录官方客户端后再选「Tailscale 组网」"));
}

Result<void> registerTailnetBindings(bind::BindingTable& table) {
  if (auto r = table.Register("TailnetDetect", TailnetDetect); !r) return r;
  if (auto r = table.Register("TailnetStatus", TailnetStatus); !r) return r;
  if (auto r = table.Register("TailnetRefresh", TailnetRefresh); !r) return r;
  if (auto r = table.Register("TailnetOpenDocs", TailnetOpenDocs); !r) return r;
  return table.Register("TailnetSelfIPv4", TailnetSelfIPv4);
}

}  // namespace deck::app::remote

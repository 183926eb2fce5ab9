// Front-end methods of the model checks: the health check and the
// authenticity check over the upstream channels (and, on request, the custom
// providers), their progress events and the two cache files that keep the
// last complete run of each.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/providers/register.h"
#include "app/neighbours.h"
#include "app/services.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "datadir/datadir.h"
#include "modelcatalog/probe.h"
#include "uiruntime/uiruntime.h"

namespace deck::modelcatalog {

// The bound methods' JSON forms.
void to_json(nlohmann::ordered_json& j, const TestResult& r) { j = ToJSON(r); }
void to_json(nlohmann::ordered_json& j, const ModelAuthResult& r) { j = ToJSON(r); }

}  // namespace deck::modelcatalog

namespace deck::bind {

template <>
struct TsRecord<modelcatalog::TestResult> {
  static constexpr std::string_view kName = "ModelTestResult";
  static std::string Declaration() {
    return "export interface ModelTestResult {\n"
           "  providerId: string\n"
           "  providerName: string\n"
           "  status: 'ok' | 'auth' | 'error' | 'timeout' | 'unreachable'\n"
           "  latencyMs: number\n"
           "  models: string[]\n"
           "  error?: string\n"
           "  testedAt: string\n"
           "}\n";
  }
};

template <>
struct TsRecord<modelcatalog::ModelAuthResult> {
  static constexpr std::string_view kName = "ModelAuthResult";
  static std::string Declaration() {
    return "export interface ModelAuthResult {\n"
           "  providerId: string\n"
           "  providerName: string\n"
           "  requestedModel: string\n"
           "  reportedModel: string\n"
           "  verdict: 'match' | 'mismatch' | 'inconclusive' | 'auth' | 'error' | 'timeout' | 'unreachable'\n"
           "  latencyMs: number\n"
           "  note?: string\n"
           "  testedAt: string\n"
           "}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {
namespace {

using Json = nlohmann::ordered_json;
using modelcatalog::ModelAuthResult;
using modelcatalog::ProviderEndpoint;
using modelcatalog::TestResult;

constexpr std::string_view kHealthCacheFile = "model-health-cache.json";
constexpr std::string_view kAuthCacheFile = "model-auth-cache.json";

std::string dataDir() {
  if (App* app = ActiveApp()) return app->DataDir();
  return datadir::AppDataBaseDir();
}

// A cache: the whole file is replaced, and a failed write only means the
// next start shows an older (or no) run.
void writeCache(std::string_view name, const Json& list) {
  const std::string dir = dataDir();
  if (!MkdirAll(dir, 0700)) return;
  const std::string path = JoinPath(dir, name);
  const std::string text = json::Marshal(list);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

std::vector<TestResult> lastHealthResults() {
  auto text = ReadFile(JoinPath(dataDir(), kHealthCacheFile));
  if (!text) return {};
  auto list = modelcatalog::TestResultsFromJSON(*text);
  return list ? std::move(*list) : std::vector<TestResult>{};
}

std::vector<ModelAuthResult> lastAuthResults() {
  auto text = ReadFile(JoinPath(dataDir(), kAuthCacheFile));
  if (!text) return {};
  auto list = modelcatalog::ModelAuthResultsFromJSON(*text);
  return list ? std::move(*list) : std::vector<ModelAuthResult>{};
}

// The upstream channels with an address, then (when asked) the custom providers.
std::vector<ProviderEndpoint> checkEndpoints(bool include_custom) {
  std::vector<ProviderEndpoint> out;
  if (auto channels = GetNeighbours().relayEndpoints) {
    for (auto& ch : channels()) {
      if (ch.URL.empty()) continue;
      out.push_back(ProviderEndpoint{"relay:" + ch.ID, ch.Name, ch.URL, ch.APIKey, {}, ch.UpstreamProtocol});
    }
  }
  if (include_custom) {
    if (auto* store = Core().customProviderStore.get()) {
      for (auto& p : store->List()) {
        out.push_back(ProviderEndpoint{"custom:" + p.ID, p.Name, p.BaseURL, p.APIKey, p.DefaultModels, ""});
      }
    }
  }
  return out;
}

Result<void> RunModelHealthCheck(bool include_custom) {
  const modelcatalog::Tester* tester = Core().modelTester.get();
  if (tester == nullptr) return Fail("model tester not initialized");
  auto endpoints = checkEndpoints(include_custom);
  App* app = ActiveApp();
  const auto ctx = app ? app->Context() : platform::shell::WindowContext();
  if (endpoints.empty()) {
    uiruntime::EventsEmit(ctx, "model:test:done", Json::array());
    return {};
  }
  // Without a window nobody would see the results: nothing runs.
  if (app == nullptr || !ctx.Carries("events")) return {};
  app->Go("model-health-check", [ctx, tester = *tester, endpoints = std::move(endpoints)](std::stop_token stop) {
    auto results = tester.RunHealthCheck(Context(stop), endpoints);
    Json all = Json::array();
    while (auto r = results->Receive()) {
      Json one = modelcatalog::ToJSON(*r);
      all.push_back(one);
      uiruntime::EventsEmit(ctx, "model:test:progress", one);
    }
    writeCache(kHealthCacheFile, all);
    uiruntime::EventsEmit(ctx, "model:test:done", all);
  });
  return {};
}

Result<void> RunModelAuthCheck(bool include_custom) {
  auto endpoints = checkEndpoints(include_custom);
  App* app = ActiveApp();
  const auto ctx = app ? app->Context() : platform::shell::WindowContext();
  if (endpoints.empty()) {
    uiruntime::EventsEmit(ctx, "model:auth:done", Json::array());
    return {};
  }
  if (app == nullptr || !ctx.Carries("events")) return {};
  auto transport = Core().modelTester ? Core().modelTester->Transport : nullptr;
  app->Go("model-auth-check", [ctx, transport, endpoints = std::move(endpoints)](std::stop_token stop) {
    const Context run(stop);
    // Channels have no models of their own: the last health run says which they offer.
    const auto health = lastHealthResults();
    Json all = Json::array();
    for (const auto& ep : endpoints) {
      std::vector<std::string> models = ep.DefaultModels;
      if (models.empty()) {
        for (const auto& h : health) {
          if (h.ProviderID == ep.ID && !h.Models.empty()) {
            models = h.Models;
            break;
          }
        }
      }
      for (const auto& model : models) {
        if (run.Done()) break;
        for (const auto& r : modelcatalog::ProbeAuthenticity(run, {model}, ep, transport)) {
          Json one = modelcatalog::ToJSON(r);
          all.push_back(one);
          uiruntime::EventsEmit(ctx, "model:auth:progress", one);
        }
      }
    }
    writeCache(kAuthCacheFile, all);
    uiruntime::EventsEmit(ctx, "model:auth:done", all);
  });
  return {};
}

}  // namespace

Result<void> RegisterModelCatalogBindings(bind::BindingTable& table) {
  if (auto r = table.Register(
          "RunModelHealthCheck", [](bool include_custom) { return RunModelHealthCheck(include_custom); },
          {"includeCustom"});
      !r) {
    return r;
  }
  if (auto r = table.Register("GetLastHealthCheckResults", [] { return lastHealthResults(); }); !r) return r;
  if (auto r = table.Register(
          "RunModelAuthCheck", [](bool include_custom) { return RunModelAuthCheck(include_custom); },
          {"includeCustom"});
      !r) {
    return r;
  }
  return table.Register("GetLastModelAuthResults", [] { return lastAuthResults(); });
}

}  // namespace deck::app

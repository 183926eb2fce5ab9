// The front-end methods of the local model stack and the service
// environment every one of them builds afresh: the engine's install plan and
// its start, and the install-plan controller's builder answering for the
// local engines itself. The whole feature is off in the white-label
// end-user mode.
#pragma once

#include <functional>

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "app/bindings.h"
#include "base/error.h"
#include "bind/bind.h"
#include "installplan/plan.h"
#include "localstack/connect.h"
#include "localstack/importer.h"
#include "localstack/service.h"
#include "localstack/status.h"
#include "localstack/verify.h"

namespace deck::app {

// The engine's install plan, with the vendor's download page the manual
// route leads to (the plan alone does not name it).
struct LocalStackPlan {
  installplan::Plan Plan;
  std::string ManualURL;
  installplan::Text ManualHint;
};
void to_json(nlohmann::ordered_json& j, const LocalStackPlan& p);

// The connect plan with the plan's fields at the top level.
struct LocalStackConnectPreviewView {
  localstack::ConnectPlan Plan;
  bool UpstreamDiffers = false;
  std::string ToolModelName;
};
void to_json(nlohmann::ordered_json& j, const LocalStackConnectPreviewView& v);

}  // namespace deck::app

namespace deck::bind {

// InstallPlan and InstallText are declared with the install-run records.
template <>
struct TsRecord<app::LocalStackPlan> {
  static constexpr std::string_view kName = "LocalStackPlan";
  static std::string Declaration() {
    return "export interface LocalStackPlan extends InstallPlan {\n  manualUrl?: string\n  manualHint?: InstallText\n}\n";
  }
};

template <>
struct TsRecord<localstack::ImportPreview> {
  static constexpr std::string_view kName = "LocalStackImportPreview";
  static std::string Declaration() {
    return "export interface LocalStackImportPreview {\n  modelTag: string\n  sourcePath: string\n  sourceBytes: number\n"
           "  modelfilePath: string\n  modelfileContent: string\n  command: string\n  extraDiskBytes: number\n"
           "  alreadyThere: boolean\n  warnings?: string[]\n}\n";
  }
};

template <>
struct TsRecord<localstack::PickResult> {
  static constexpr std::string_view kName = "LocalStackPickResult";
  static std::string Declaration() {
    return "export interface LocalStackPickResult {\n  cancelled: boolean\n  path: string\n  sizeBytes: number\n"
           "  expectedBytes: number\n  sizeOk: boolean\n  shaChecked: boolean\n  shaOk: boolean\n  error?: string\n}\n";
  }
};

template <>
struct TsRecord<localstack::VerifyResult> {
  static constexpr std::string_view kName = "LocalStackVerifyResult";
  static std::string Declaration() {
    return "export interface LocalStackVerifyResult {\n  ok: boolean\n  class: string\n  reply?: string\n"
           "  latencyMs: number\n  detail?: string\n}\n";
  }
};

template <>
struct TsRecord<app::LocalStackConnectPreviewView> {
  static constexpr std::string_view kName = "LocalStackConnectPreview";
  static std::string Declaration() {
    return "export interface LocalStackChannel {\n  id: string\n  name: string\n  kind: string\n  url: string\n"
           "  apiKey: string\n  description?: string\n  servesOnlyModelPrefix?: string\n}\n"
           "export interface LocalStackRule {\n  name: string\n  matchModelPrefix?: string\n  preferEndpointID: string\n}\n"
           "export interface LocalStackConnectPreview {\n  modelTag: string\n  runtime: string\n"
           "  endpoint: LocalStackChannel\n  endpointAction: 'add' | 'update' | 'none'\n  rule: LocalStackRule\n"
           "  ruleAction: 'add' | 'update' | 'none'\n  rulesBefore: string\n  rulesAfter: string\n  nothing: boolean\n"
           "  routerWasIdle: boolean\n  commentsLost: boolean\n  customFieldsLost: boolean\n"
           "  upstreamDiffers: boolean\n  toolModelName: string\n}\n";
  }
};

template <>
struct TsRecord<localstack::ConnectResult> {
  static constexpr std::string_view kName = "LocalStackConnectResult";
  static std::string Declaration() {
    return "export interface LocalStackConnectResult {\n  backupId: string\n  changed: boolean\n}\n";
  }
};

template <>
struct TsRecord<localstack::LocalStackStatusView> {
  static constexpr std::string_view kName = "LocalStackStatus";
  static std::string Declaration() {
    return "export interface LocalStackModelSpec {\n  id: string\n  displayName: string\n  tag: string\n  params: string\n"
           "  quant: string\n  fileName: string\n  url: string\n  sha256: string\n  sizeBytes: number\n"
           "  minRamGb: number\n  minVramGb: number\n  cpuComfortable: boolean\n  license: string\n}\n"
           "export interface LocalStackFit {\n  modelId: string\n  level: 'good' | 'tight' | 'no' | string\n"
           "  reasons: string[]\n  onGpu: boolean\n  needDiskBytes: number\n  shortDiskBytes: number\n}\n"
           "export interface LocalStackChoice {\n  model: LocalStackModelSpec\n  fit: LocalStackFit\n}\n"
           "export interface LocalStackMachine {\n  goos?: string\n  goarch?: string\n  known?: boolean\n"
           "  ramBytes?: number\n  ramFreeBytes?: number\n  vramBytes?: number\n  gpuName?: string\n"
           "  diskRoot?: string\n  diskFreeBytes?: number\n  diskTotalBytes?: number\n  diskKnown?: boolean\n}\n"
           "export interface LocalStackRecommendation {\n  ok?: boolean\n  blocked?: string\n  autoInstall?: boolean\n"
           "  model?: LocalStackChoice\n  alternatives?: LocalStackChoice[]\n}\n"
           "export interface LocalStackRuntimeState {\n  id: string\n  displayName: string\n  installed: boolean\n"
           "  running: boolean\n  version?: string\n  endpoint: string\n  autoInstall: boolean\n  manualUrl: string\n"
           "  installerBytesHint: number\n}\n"
           "export interface LocalStackModelState {\n  spec: LocalStackModelSpec\n  fit: LocalStackFit\n"
           "  weightsDir: string\n  weightsDone: boolean\n  weightsExternalPath?: string\n  weightsOnDisk: number\n"
           "  present: boolean\n  createdByUs: boolean\n}\n"
           "export interface LocalStackStep {\n  id: 'runtime' | 'weights' | 'import' | 'connect' | 'verify'\n"
           "  state: 'todo' | 'done' | 'blocked'\n  blocker?: 'need-runtime' | 'need-started' | 'need-weights' | "
           "'need-model' | string\n}\n"
           "export interface LocalStackChecklist {\n  steps: LocalStackStep[]\n  next: string\n  done: number\n}\n"
           "export interface LocalStackStatus {\n  locked: boolean\n  machine: LocalStackMachine\n"
           "  recommendation: LocalStackRecommendation\n  runtime: LocalStackRuntimeState\n"
           "  model?: LocalStackModelState\n  checklist: LocalStackChecklist\n  connected: boolean\n"
           "  verified: boolean\n  connectBackupId?: string\n  weightsRequest?: DlWeightsRequest\n"
           "  toolModelName?: string\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

class App;

// Given the application object (null without one), the environment of one
// call. Process-wide and replaceable, so tests swap hooks as a whole.
using LocalStackBuilder = std::function<localstack::localStackEnv(App*)>;
LocalStackBuilder& localStackBuilder();
// The program's own builder.
localstack::localStackEnv defaultLocalStack(App* app);
// The builder's environment with no-op audit hooks where it left them unset.
localstack::localStackEnv localStack(App* app);

// The plan of the engine's install routes; nothing is started.
Result<LocalStackPlan> LocalStackInstallPlan(const std::string& runtime_id);
// Starts the engine unless it answers already; returns once it answers.
Result<void> LocalStackStartRuntime(const std::string& runtime_id);

// Makes the install-plan controller answer for the local engines (once per process).
void wrapInstallPlanBuilderForLocalStack();

// The weights pick, the import with its preview, cancel and undo, and the
// self-test of one catalogue model.
Result<localstack::PickResult> LocalStackPickWeights(const std::string& model_id);
Result<localstack::ImportPreview> LocalStackImportPreview(const std::string& model_id, const std::string& path);
Result<localstack::ImportPreview> LocalStackImportApply(const std::string& model_id, const std::string& path,
                                                        bool recycle);
Result<void> LocalStackImportCancel();
Result<void> LocalStackImportUndo(const std::string& model_id);
Result<localstack::VerifyResult> LocalStackVerify(const std::string& model_id);
Result<void> LocalStackVerifyCancel();
Result<void> RegisterLocalStackImportBindings(bind::BindingTable& table);

// The gateway connection of one catalogue model, and the page's status record.
Result<LocalStackConnectPreviewView> LocalStackConnectPreview(const std::string& model_id);
Result<localstack::ConnectResult> LocalStackConnectApply(const std::string& model_id);
Result<void> LocalStackConnectRestore(const std::string& backup_id);
Result<localstack::LocalStackStatusView> LocalStackStatus(const std::string& model_id);
Result<void> RegisterLocalStackConnectBindings(bind::BindingTable& table);

Result<void> RegisterLocalStackBindings(bind::BindingTable& table);

}  // namespace deck::app

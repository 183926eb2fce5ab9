// The page's declarations of change plans, apply and revert results, for every area
// whose methods take or give them.
#pragma once

#include <string>
#include <string_view>

#include "bind/bind.h"
#include "configapply/plan.h"
#include "configapply/revert.h"

namespace deck::bind {

template <>
struct TsRecord<configapply::ChangePlan> {
  static constexpr std::string_view kName = "ChangePlan";
  static std::string Declaration() {
    return "export interface FileChange {\n  path: string\n  kind: 'create' | 'update' | 'delete'\n"
           "  before?: string\n  after?: string\n  mode: number\n  diffSummary: string\n  unifiedDiff?: string\n}\n\n"
           "export interface ChangePlan {\n  id: string\n  intent: string\n  description: string\n"
           "  createdAt: string\n  changes: FileChange[] | null\n  sideEffects?: string[]\n}\n";
  }
};

template <>
struct TsRecord<configapply::ApplyResult> {
  static constexpr std::string_view kName = "ApplyResult";
  static std::string Declaration() {
    return "export interface NextStep {\n  label: string\n  action: string\n  url?: string\n"
           "  params?: Record<string, string>\n}\n\n"
           "export interface ApplyResult {\n  planID: string\n  txID?: string\n  success: boolean\n"
           "  phase: 'pending' | 'validate' | 'snapshot' | 'write' | 'verify' | 'done'\n  startedAt: string\n"
           "  finishedAt?: string\n  whatHappened?: string\n  whatExpected?: string\n  rollbackDone: boolean\n"
           "  rollbackNote?: string\n  nextSteps?: NextStep[]\n  filesWritten?: string[]\n  filesRolled?: string[]\n"
           "  rawError?: string\n}\n";
  }
};

template <>
struct TsRecord<configapply::RevertResult> {
  static constexpr std::string_view kName = "RevertResult";
  static std::string Declaration() {
    return "export interface RevertConflict {\n  path: string\n  reason: string\n}\n\n"
           "export interface RevertKept {\n  path: string\n  key: string\n  reason: string\n}\n\n"
           "export interface RevertResult {\n  success: boolean\n  restored?: string[]\n  removed?: string[]\n"
           "  unchanged?: string[]\n  conflicts?: RevertConflict[]\n  overwritten?: Record<string, string>\n"
           "  kept?: RevertKept[]\n  rolledBack: boolean\n  rawError?: string\n}\n";
  }
};

}  // namespace deck::bind

#include "clawcfg/clawcfg.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "cfgedit/jsonedit.h"
#include "cfgedit/toolfile.h"
#include "platform/process/process.h"

namespace deck::clawcfg {

namespace {

const std::map<std::string, clawToolInfo, std::less<>>& toolTable() {
  static const std::map<std::string, clawToolInfo, std::less<>> table = {
      {"openclaw", {"OpenClaw", "openclaw onboard"}},
      {"zeroclaw", {"ZeroClaw", "zeroclaw quickstart"}},
  };
  return table;
}

std::string normID(std::string_view tool) { return ToLowerASCII(TrimSpace(tool)); }

// Status that cannot be read counts as absent, so a broken companion never
// blocks a backup.
bool present(const std::string& path) { return Stat(path).has_value(); }

Result<void> writeCompanion(const std::string& path, std::string_view content) {
  return cfgedit::WriteAtomic(path, content, 0600);
}

void removeQuietly(const std::string& path) { (void)cfgedit::RemoveIfPresent(path); }

// Go's maps keep the last of repeated names; the written file has one each.
void collapseDuplicates(json::Value& v) {
  if (v.is_array()) {
    for (auto& item : v.items()) collapseDuplicates(item);
    return;
  }
  if (!v.is_object()) return;
  json::Value out = json::Value::Object();
  for (auto& m : v.members()) {
    collapseDuplicates(m.value);
    out.Set(m.key, std::move(m.value));
  }
  v = std::move(out);
}

const char* kindName(json::Kind k) {
  switch (k) {
    case json::Kind::kArray: return "array";
    case json::Kind::kString: return "string";
    case json::Kind::kNumber: return "number";
    case json::Kind::kBool: return "bool";
    default: return "value";
  }
}

}  // namespace

const clawToolInfo* clawTool(std::string_view tool) {
  auto it = toolTable().find(tool);
  return it == toolTable().end() ? nullptr : &it->second;
}

std::string clawLabel(std::string_view tool) {
  const auto* info = clawTool(tool);
  return info ? info->Label : std::string(tool);
}

std::string clawInitNextStep(std::string_view tool) {
  const auto* info = clawTool(tool);
  if (info && !info->InitCommand.empty()) {
    return Sprintf("请先在终端运行 %s 完成初始化，再回来点「重试」", info->InitCommand);
  }
  return "点「重试」；仍不行请在工具页查看预览后手动调整";
}

std::string toolRejection::reason() const {
  std::string_view out = TrimSpace(Output);
  if (out.empty()) return Err;
  if (out.size() <= 400) return std::string(out);
  std::string_view tail = out.substr(out.size() - 400);
  while (!tail.empty() && static_cast<unsigned char>(tail.front()) >= 0x80 &&
         static_cast<unsigned char>(tail.front()) <= 0xBF) {
    tail.remove_prefix(1);
  }
  return "...(已截断)" + std::string(tail);
}

std::string toolRejection::Error() const {
  return Sprintf("%s 不接受刚写入的配置，Deck 已自动还原为原来的内容。原因：%s。下一步：%s", clawLabel(Tool), reason(),
                 clawInitNextStep(Tool));
}

std::string ClawNeedsInitError::Error() const {
  return Sprintf(
      "网关设置已经写好（原配置已备份，可随时还原），但 %s 自己的检查还没通过。原因：%s。"
      "这不是接入网关造成的，通常是它还没初始化，或原来的配置有问题。下一步：%s",
      clawLabel(Tool), Reason, clawInitNextStep(Tool));
}

Error needsInitError(std::string_view tool, const Error& err) {
  ClawNeedsInitError e;
  e.Tool = std::string(tool);
  e.Reason = err.message();
  if (const auto* rej = err.As<toolRejection>()) e.Reason = rej->reason();
  if (const auto* info = clawTool(tool)) e.InitCommand = info->InitCommand;
  return Error::Typed(std::move(e), err);
}

std::string clawRebuildHint(std::string_view tool) {
  const auto* info = clawTool(tool);
  if (info) return Sprintf("请先在终端运行 %s 重建，再回来点「重试」", info->InitCommand);
  return "请先运行这个工具自带的初始化命令重建，或在工具页查看预览后手动调整";
}

Result<existing> readExisting(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) {
    if (data.error().Is(ErrNotExist())) return existing{};
    return Fail(Errorf("读取配置失败 %s: %w", path, data.error()));
  }
  return existing{std::move(*data), true};
}

Result<json::Value> parseJSONObject(std::string_view path, std::string_view bytes) {
  std::string_view text = TrimSpace(TrimPrefix(bytes, "\xEF\xBB\xBF"));
  if (text.empty()) return json::Value::Object();
  auto v = json::ParseValue(text);
  if (!v) {
    const auto* syn = v.error().As<json::SyntaxError>();
    if (syn && HasSuffix(syn->msg, "after top-level value")) {
      return Fail(Errorf("拒绝覆盖无法解析的配置文件 %s: JSON 之后还有多余内容", path));
    }
    return Fail(Errorf("拒绝覆盖无法解析的配置文件 %s: %w", path, v.error()));
  }
  if (v->is_null()) return Fail(Errorf("拒绝覆盖无法解析的配置文件 %s: 内容不是 JSON 对象", path));
  if (!v->is_object()) {
    Error cause(Sprintf("json: cannot unmarshal %s into an object", kindName(v->kind())));
    return Fail(Errorf("拒绝覆盖无法解析的配置文件 %s: %w", path, cause));
  }
  collapseDuplicates(*v);
  return std::move(*v);
}

std::string marshalJSONObject(const json::Value& tree) {
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.sort_keys = true;
  opts.escape_html = false;
  return json::Encode(tree, opts) + "\n";
}

std::string patchJSONObject(std::string_view before, const json::Value& tree) {
  if (TrimSpace(TrimPrefix(before, "\xEF\xBB\xBF")).empty()) return marshalJSONObject(tree);
  // The text was read as one plain object already, so the patch only fails
  // where the whole form is the honest answer.
  auto patched = cfgedit::PatchJSONTo(before, tree);
  return patched ? *patched : marshalJSONObject(tree);
}

Result<json::Value*> childMap(json::Value& parent, std::string_view key, std::string_view label) {
  json::Value* v = parent.FindLast(key);
  if (v && v->is_object()) return v;
  if (!v || v->is_null()) return &parent.Set(std::string(key), json::Value::Object());
  std::string field = (label.empty() || label == "配置" || label == "密钥文件")
                          ? std::string(key)
                          : std::string(label) + "." + std::string(key);
  return Fail(Sprintf("配置中的 %s 不是对象，Deck 不会改动它；请先修正该字段后重试", field));
}

Result<void> ensureOriginalBackup(const clawFileWrite& w) {
  const std::string bak = w.Path + std::string(kBakSuffix);
  const std::string marker = w.Path + std::string(kNewSuffix);
  if (present(bak) || present(marker)) return {};
  if (w.Existed) {
    if (auto r = writeCompanion(bak, w.Before); !r) return Fail(Errorf("备份原配置失败 %s: %w", bak, r.error()));
  } else {
    if (auto r = writeCompanion(marker, kNewMarkerText); !r) {
      return Fail(Errorf("记录新建配置失败 %s: %w", marker, r.error()));
    }
  }
  removeQuietly(w.Path + std::string(kRestoredSuffix));
  return {};
}

std::vector<std::string> restoreWrites(const std::vector<clawFileWrite>& made) {
  std::vector<std::string> failed;
  for (const auto& w : made) {
    if (w.Existed) {
      if (!cfgedit::WriteAtomic(w.Path, w.Before, w.Mode ? w.Mode : 0600)) failed.push_back(w.Path);
      continue;
    }
    if (!cfgedit::RemoveIfPresent(w.Path)) {
      failed.push_back(w.Path);
      continue;
    }
    removeQuietly(w.Path + std::string(kNewSuffix));
  }
  return failed;
}

Result<void> applyClawPlan(const clawPlan& plan, const clawCheck& check) {
  bool anyChange = false;
  for (const auto& w : plan.Writes) anyChange = anyChange || w.changes();
  if (!anyChange) return {};

  std::optional<Error> before;
  if (check) before = check();

  std::vector<clawFileWrite> made;
  auto abort = [&](Error err) -> Result<void> {
    (void)restoreWrites(made);
    return Fail(std::move(err));
  };
  for (const auto& w : plan.Writes) {
    if (!w.changes()) continue;
    if (auto r = MkdirAll(ParentDir(w.Path), 0755); !r) return abort(Errorf("创建配置目录失败: %w", r.error()));
    if (auto r = ensureOriginalBackup(w); !r) return abort(r.error());
    if (auto r = cfgedit::WriteAtomic(w.Path, w.After, w.Mode ? w.Mode : 0600); !r) {
      if (!w.Existed) removeQuietly(w.Path + std::string(kNewSuffix));
      return abort(Errorf("写入 %s 失败: %w", w.Path, r.error()));
    }
    made.push_back(w);
  }

  if (!check) return {};
  auto after = check();
  if (!after) return {};
  if (before) return Fail(needsInitError(plan.Tool, *before));
  auto failed = restoreWrites(made);
  if (failed.empty()) return Fail(*after);
  return Fail(Errorf("%v；且无法还原这些文件，请到备份（%s）手动找回：%s", *after, kBakSuffix, Join(failed, ", ")));
}

restoreOutcome RestoreClawBackupKeepingUndo(const std::string& path) {
  const std::string bakPath = path + std::string(kBakSuffix);
  const std::string restoredPath = path + std::string(kRestoredSuffix);
  const std::string marker = path + std::string(kNewSuffix);

  restoreOutcome out;
  auto failed = [&](Error e) {
    out.err = std::move(e);
    return out;
  };
  auto bak = readExisting(bakPath);
  if (!bak) return failed(bak.error());
  bool fromBak = bak->existed;
  if (!fromBak) {
    bak = readExisting(restoredPath);
    if (!bak) return failed(bak.error());
  }
  const bool haveBackup = bak->existed;
  if (!haveBackup && !present(marker)) return out;

  auto cur = readExisting(path);
  if (!cur) return failed(cur.error());

  if (cur->existed && (!haveBackup || cur->bytes != bak->bytes)) {
    const std::string undone = path + std::string(kUndoneSuffix);
    if (auto r = writeCompanion(undone, cur->bytes); !r) {
      return failed(Errorf("还原前没能保存当前内容到 %s，所以没有改动任何文件: %w", undone, r.error()));
    }
    out.undoPath = undone;
  }

  if (haveBackup) {
    if (auto r = cfgedit::WriteAtomic(path, bak->bytes, 0600); !r) {
      return failed(Errorf("还原 %s 失败: %w", path, r.error()));
    }
    if (fromBak) {
      std::error_code ec;
      std::filesystem::rename(bakPath, restoredPath, ec);
    }
  } else {
    if (auto r = cfgedit::RemoveIfPresent(path); !r) {
      return failed(Errorf("还原 %s 失败（无法删除 Deck 新建的配置）: %w", path, r.error()));
    }
    if (auto r = cfgedit::RemoveIfPresent(marker); !r) {
      return failed(Errorf("清理标记 %s 失败: %w", marker, r.error()));
    }
  }
  out.restored = true;
  return out;
}

Result<std::string> clawHome() {
  auto home = HomeDir();
  if (!home) return Fail(Errorf("failed to get home directory: %w", home.error()));
  return *home;
}

Result<std::string> requireEndpoint(std::string_view endpoint) {
  std::string_view ep = TrimSpace(endpoint);
  if (ep.empty()) return Fail("网关地址为空，无法写入工具配置。请先在 Deck 里启动网关或填写线路地址");
  return std::string(ep);
}

Result<std::vector<std::string>> ClawConfigPaths(std::string_view tool) {
  auto home = clawHome();
  if (!home) return Fail(home.error());
  auto in = [&](std::string_view dir, std::string_view name) { return JoinPath(JoinPath(*home, dir), name); };
  if (tool == "picoclaw") return std::vector<std::string>{in(".picoclaw", "config.json"), in(".picoclaw", ".security.yml")};
  if (tool == "nullclaw") return std::vector<std::string>{in(".nullclaw", "config.json")};
  if (tool == "zeroclaw") return std::vector<std::string>{in(".zeroclaw", "config.toml")};
  if (tool == "openclaw") {
    std::string env(TrimSpace(Getenv("OPENCLAW_CONFIG_PATH").value_or("")));
    if (!env.empty()) return std::vector<std::string>{env};
    return std::vector<std::string>{in(".openclaw", "openclaw.json")};
  }
  return Fail(Sprintf("未知的 claw 类工具: %s", tool));
}

bool ClawHasRestorePoint(std::string_view tool) {
  auto paths = ClawConfigPaths(tool);
  if (!paths) return false;
  for (const auto& p : *paths) {
    if (present(p + std::string(kBakSuffix)) || present(p + std::string(kNewSuffix))) return true;
  }
  return false;
}

commandOutcome runToolCommand(const Context& ctx, const std::string& exe, const std::vector<std::string>& args,
                              std::chrono::milliseconds limit, std::optional<std::vector<std::string>> env) {
  const Context limited = ctx.WithTimeout(limit);
  platform::process::Command cmd;
  cmd.path = exe;
  cmd.args = args;
  cmd.env = std::move(env);
  cmd.merge_stderr = true;
  cmd.timeout = std::max(limited.Remaining().value_or(limit), std::chrono::milliseconds(1));
  cmd.new_session = true;  // no terminal for the child to grab
  cmd.cancel = ctx.token();
  auto out = platform::process::Run(cmd);
  if (!out) return {"", out.error()};
  commandOutcome res{std::string(TrimSpace(out->stdout_data)), std::nullopt};
  if (out->timed_out || out->canceled || out->exit_code != 0) {
    platform::process::ExitStatus st{out->exit_code, out->signal};
    res.err = Error(st.String());
  }
  return res;
}

Result<ClawRestoreResult> RestoreClawConfig(std::string_view tool) {
  const std::string id = normID(tool);
  auto paths = ClawConfigPaths(id);
  if (!paths) return Fail(paths.error());
  ClawRestoreResult res;
  res.tool = id;
  res.success = true;
  int failures = 0, restored = 0;
  for (const auto& p : *paths) {
    ClawRestoreFile f;
    f.path = p;
    auto r = RestoreClawBackupKeepingUndo(p);
    f.restored = r.restored;
    f.undonePath = r.undoPath;
    if (r.err) {
      f.error = r.err->message();
      ++failures;
    }
    if (f.restored) ++restored;
    res.files.push_back(std::move(f));
  }
  if (failures > 0) {
    res.success = false;
    res.message = Sprintf("有 %d 个文件没能还原，其余文件没有受影响。下一步：关闭正在使用它的程序后点「重试」", failures);
  } else if (restored > 0) {
    res.message = Sprintf("已还原 %d 个文件；还原前的内容另存为「.deck-undone」文件，想撤销可以用它", restored);
  } else {
    res.message = "没有可还原的内容：Deck 还没有改过这个工具的设置";
  }
  return res;
}

std::string GetClawInitCommand(std::string_view tool) {
  const auto* info = clawTool(normID(tool));
  return info ? info->InitCommand : std::string();
}

}  // namespace deck::clawcfg

#include "configapply/explain.h"

#include <cerrno>

#include "base/files.h"
#include "base/strings.h"

namespace deck::configapply {

namespace {

// The error's text with the texts of everything it wraps, lower-cased.
std::string FullText(const Error& err) {
  std::string text = err.message();
  for (const auto& cause : err.Unwrap()) {
    std::string inner = FullText(cause);
    if (!Contains(text, inner)) text += " " + inner;
  }
  return ToLower(text);
}

bool ContainsAny(const std::string& text, std::initializer_list<std::string_view> fragments) {
  for (auto f : fragments) {
    if (Contains(text, f)) return true;
  }
  return false;
}

bool HasErrno(const Error& err, int code) {
  if (const Errno* e = err.As<Errno>(); e != nullptr && e->code == code) return true;
  for (const auto& cause : err.Unwrap()) {
    if (HasErrno(cause, code)) return true;
  }
  return false;
}

}  // namespace

bool DiskFullExplainer::Match(const Error& err) const {
  return ContainsAny(FullText(err), {"no space left", "disk full", "enospc"}) || HasErrno(err, ENOSPC) ||
         HasErrno(err, EDQUOT);
}

Explanation DiskFullExplainer::Explain(const Error&, const ChangePlan*) const {
  return {"磁盘空间不足,写入失败。",
          "配置文件应原子写入磁盘并完成 fsync。",
          {{"打开磁盘清理", "open_disk_cleanup", "", {}},
           {"查看占用大户", "open_storage_settings", "", {}},
           {"稍后重试", "retry", "", {}}}};
}

bool PermissionDeniedExplainer::Match(const Error& err) const {
  return err.Is(ErrPermission()) || ContainsAny(FullText(err), {"permission denied", "access is denied"});
}

Explanation PermissionDeniedExplainer::Explain(const Error&, const ChangePlan*) const {
  return {"目标文件或目录权限不足。",
          "Deck 应能写入用户主目录下的 CLI 工具配置目录。",
          {{"以管理员重启 Deck", "restart_as_admin", "", {}},
           {"检查目录权限", "open_target_dir", "", {{"hint", "right-click \u2192 Properties \u2192 Security"}}},
           {"查看详细日志", "open_log", "", {}}}};
}

bool FileLockedExplainer::Match(const Error& err) const {
  return ContainsAny(FullText(err),
                     {"being used by another process", "sharing violation", "the process cannot access the file"});
}

Explanation FileLockedExplainer::Explain(const Error&, const ChangePlan*) const {
  return {"目标文件被其他进程锁住(可能是杀毒软件或代码编辑器)。",
          "重命名 temp 文件到目标路径应能成功。",
          {{"关闭代码编辑器后重试", "retry", "", {}},
           {"暂停杀毒实时扫描", "open_av_settings", "", {}},
           {"查看哪个进程占用", "show_lock_holder", "", {}}}};
}

bool FileNotFoundExplainer::Match(const Error& err) const { return err.Is(ErrNotExist()) || HasErrno(err, ENOENT); }

Explanation FileNotFoundExplainer::Explain(const Error&, const ChangePlan*) const {
  return {"依赖的源文件或快照不存在。",
          "读取 before 状态或恢复快照时文件应存在。",
          {{"查看快照列表", "open_snapshots", "", {}}, {"重新打包/初始化", "reinit", "", {}}}};
}

bool PathTooLongExplainer::Match(const Error& err) const {
  return ContainsAny(FullText(err), {"filename too long", "path too long", "the filename or extension is too long"}) ||
         HasErrno(err, ENAMETOOLONG);
}

Explanation PathTooLongExplainer::Explain(const Error&, const ChangePlan*) const {
  return {"目标路径超过 OS 限制(Windows 默认 260 字符)。",
          "Deck 写入的配置路径应在 OS 限制内。",
          {{"启用 Windows 长路径支持", "open_long_paths_doc", std::string(kLongPathsDocURL), {}},
           {"把项目移到更短的路径", "move_project", "", {}}}};
}

bool GenericExplainer::Match(const Error&) const { return true; }

Explanation GenericExplainer::Explain(const Error& err, const ChangePlan*) const {
  return {"Deck 在应用配置时遇到了未分类的错误: " + err.message(),
          "配置应原子写入并验证通过。",
          {{"查看详细日志", "open_log", "", {}},
           {"重试", "retry", "", {}},
           {"汇报到 GitHub", "open_issue", std::string(kNewIssueURL), {}}}};
}

ExplainerList DefaultExplainers() {
  return {std::make_shared<DiskFullExplainer>(),      std::make_shared<PermissionDeniedExplainer>(),
          std::make_shared<FileLockedExplainer>(),    std::make_shared<FileNotFoundExplainer>(),
          std::make_shared<PathTooLongExplainer>(),   std::make_shared<GenericExplainer>()};
}

Explanation Explain(const ExplainerList& explainers, const Error* err, const ChangePlan* plan) {
  if (err == nullptr) return {};
  const ExplainerList& list = explainers.empty() ? DefaultExplainers() : explainers;
  for (const auto& e : list) {
    if (e && e->Match(*err)) return e->Explain(*err, plan);
  }
  return GenericExplainer().Explain(*err, plan);
}

}  // namespace deck::configapply

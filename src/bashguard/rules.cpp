#include "bashguard/rules.h"

namespace deck::bashguard {

namespace {

// The patterns the predicates share, compiled the first time one is asked.
struct Shared {
  LazyRegex psRemoveVerbRe{
      R"re((?i)(?:^|[|{(]\s*|[&.]\s+)(?:Microsoft\.PowerShell\.Management\\)?(?:ri|rm|rd|del|erase|rmdir|remove-item)\b)re"};
  LazyRegex psRecurseFlagRe{R"re((?i)(?:^|\s)-r(?:e(?:c(?:u(?:r(?:s(?:e)?)?)?)?)?)?(?::\S+)?(?:\s|$))re"};
  LazyRegex psDownloadRe{
      R"re((?i)\b(?:iwr|invoke-webrequest|irm|invoke-restmethod|curl|wget|downloadstring|downloadfile|webclient)\b)re"};
  LazyRegex psInvokeRe{R"re((?i)\b(?:iex|invoke-expression)\b|\[scriptblock\]::create\b)re"};
  LazyRegex psSetPolicyRe{R"re((?i)\bSet-ExecutionPolicy\b)re"};
  LazyRegex psPolicyValueRe{R"re((?i)\b(?:Unrestricted|Bypass)\b)re"};
  LazyRegex psScopeProcessRe{R"re((?i)-Scope\s+Process\b)re"};
  LazyRegex psPolicyFlagRe{R"re((?i)-e(?:p|x\w*)\b\s*[:=]?\s*(?:Unrestricted|Bypass)\b)re"};
  LazyRegex cmdRmdirVerbRe{R"re((?i)(?:^|[&|]\s*)(?:rd|rmdir)\b)re"};
  LazyRegex cmdDelVerbRe{R"re((?i)(?:^|[&|]\s*)(?:del|erase)\b)re"};
  LazyRegex cmdRecurseFlagRe{R"re((?i)(?:^|\s)/s\b)re"};
  LazyRegex cmdRootTargetRe{
      R"re((?i)(?:\b[a-zA-Z]:[\\/](?:\*(?:\.\*)?)?(?:["')}\s]|$)|%USERPROFILE%[\\/]?\*?(?:["')}\s]|$)|%HOMEDRIVE%[\\/]?(?:\*(?:\.\*)?)?(?:["')}\s]|$)|(?:^|\s)[\\/](?:\*(?:\.\*)?)?(?:["')}\s]|$)))re"};
  LazyRegex cmdSystemDirRe{
      R"re((?i)(?:\b[a-zA-Z]:[\\/](?:Windows(?:[\\/]System32)?|Program Files(?: \(x86\))?|ProgramData|Users)|%(?:windir|SystemRoot|ProgramFiles|ProgramFiles\(x86\)|ProgramData)%)[\\/]?\*?(?:["')}\s]|$))re"};
};

const Shared& S() {
  static const Shared* shared = new Shared();
  return *shared;
}

bool psIexRemoteDownloadMatcher(std::string_view t) { return S().psDownloadRe.found(t) && S().psInvokeRe.found(t); }

bool psExecPolicyPersistentMatcher(std::string_view t) {
  return S().psSetPolicyRe.found(t) && S().psPolicyValueRe.found(t) && !S().psScopeProcessRe.found(t);
}

bool psExecPolicyProcessMatcher(std::string_view t) {
  return S().psPolicyFlagRe.found(t) ||
         (S().psSetPolicyRe.found(t) && S().psScopeProcessRe.found(t) && S().psPolicyValueRe.found(t));
}

bool cmdRmdirMatcher(std::string_view t) {
  return S().cmdRmdirVerbRe.found(t) && S().cmdRecurseFlagRe.found(t) && S().cmdRootTargetRe.found(t);
}

bool cmdDelMatcher(std::string_view t) {
  return S().cmdDelVerbRe.found(t) && S().cmdRecurseFlagRe.found(t) && S().cmdRootTargetRe.found(t);
}

bool cmdSystemDirMatcher(std::string_view t) {
  return (S().cmdRmdirVerbRe.found(t) || S().cmdDelVerbRe.found(t)) && S().cmdRecurseFlagRe.found(t) &&
         S().cmdSystemDirRe.found(t);
}

constexpr const char* kCmdRootTarget = "a drive root, %USERPROFILE%, or %HOMEDRIVE%";

RulePtr PatternRule(std::string id, std::string shell, std::string severity, std::string pattern, std::string en,
                    std::string zh, std::string reference = {}) {
  auto r = std::make_shared<Rule>();
  r->ID = std::move(id);
  r->Pattern = std::move(pattern);
  r->Severity = std::move(severity);
  r->ReasonZh = std::move(zh);
  r->ReasonEn = std::move(en);
  r->Reference = std::move(reference);
  r->Shell = std::move(shell);
  return r;
}

RulePtr PredicateRule(std::string id, std::string shell, std::string severity, std::function<bool(std::string_view)> fn,
                      std::string description, std::string en, std::string zh, std::string reference = {}) {
  auto r = PatternRule(std::move(id), std::move(shell), std::move(severity), std::move(description), std::move(en),
                       std::move(zh), std::move(reference));
  r->Custom = std::move(fn);
  return r;
}

}  // namespace

std::function<bool(std::string_view)> psRemoveItemMatcher(const std::string& targetPattern) {
  auto target = std::make_shared<LazyRegex>("(?i)" + targetPattern);
  return [target](std::string_view t) {
    return S().psRemoveVerbRe.found(t) && S().psRecurseFlagRe.found(t) && target->found(t);
  };
}

std::string psRemoveItemDisplayPattern(std::string_view target) {
  return "Remove-Item|rm|rd|ri|del -Recurse " + std::string(target) + " (any order, any abbreviation, -Force optional)";
}

std::string cmdRemoveDisplayPattern(std::string_view verb, std::string_view target) {
  return std::string(verb) + " " + std::string(target) + " (any order)";
}

std::vector<RulePtr> DefaultRules() {
  std::vector<RulePtr> rules;
  rules.reserve(33);
  auto add = [&](RulePtr r) { rules.push_back(std::move(r)); };

  add(PatternRule(
      "rm-rf-root", "bash", "critical", R"re(^(?:\s*sudo\s+)?rm\s+(?:-[rRf]+\s+){1,2}(?:--\s+)?/(?:\s|$|\*))re",
      "rm -rf on / wipes the entire machine (an agent ran it in a reported incident; see Claude Code issue #10077)",
      "rm -rf 根目录会清空整台机器（公开报道过代理执行它的事故，见 Claude Code issue #10077）",
      "https://github.com/anthropics/claude-code/issues/10077"));
  add(PatternRule(
      "rm-rf-tilde", "bash", "critical", R"re(^(?:\s*sudo\s+)?rm\s+(?:-[rRf]+\s+){1,2}(?:--\s+)?~(?:/|\s|$|/\*))re",
      "rm -rf ~/ wipes your home directory (an agent ran it in a reported incident; see Claude Code issue #12637)",
      "rm -rf ~ 会清空主目录（公开报道过代理执行它的事故，见 Claude Code issue #12637）",
      "https://github.com/anthropics/claude-code/issues/12637"));
  add(PatternRule("rm-rf-home-literal", "bash", "critical",
                  R"re(^(?:\s*sudo\s+)?rm\s+(?:-[rRf]+\s+){1,2}(?:--\s+)?(?:/home/[^/\s]+|/Users/[^/\s]+|/root)\b)re",
                  "rm -rf targeting a user home will destroy all personal data", "rm -rf 直接指向用户目录会丢失全部数据"));
  add(PatternRule(
      "rm-rf-system-dir", "bash", "critical",
      R"re(^(?:\s*sudo\s+)?rm\s+(?:-[rRf]+\s+){1,2}(?:--\s+)?["']?(?:/(?:etc|usr|bin|sbin|lib|lib64|boot|var|home|opt|srv|root|System|Library|Applications|Users|private)|/(?:mnt/)?[a-zA-Z]/(?:Windows(?:[\\/]System32)?|Program Files(?: \(x86\))?|ProgramData|Users))/?\*?["']?(?:\s|$))re",
      "rm -rf on a system directory breaks the OS or wipes every user's data",
      "rm -rf 指向系统目录会让系统或所有用户的数据无法使用"));
  add(PatternRule("dd-of-block-device", "bash", "critical", R"re(\bdd\b[^|]*\bof=/dev/(?:sd[a-z]|nvme|disk|hd))re",
                  "dd writing to a block device will overwrite the entire disk", "dd 写入物理磁盘会覆盖整盘"));
  add(PatternRule("mkfs-non-temp", "bash", "critical", R"re(\bmkfs(?:\.\w+)?\s+/dev/(?:sd[a-z]|nvme|disk|hd))re",
                  "mkfs will format an entire partition", "mkfs 会格式化整个分区"));
  add(PatternRule("format-c", "", "critical", R"re((?i)\bformat\s+[cC]:)re", "format C: wipes the Windows system drive",
                  "format C: 会清空 Windows 系统盘"));
  add(PatternRule("chmod-777-root", "bash", "high", R"re(\bchmod\s+(?:-R\s+)?(?:0?777|a\+rwx)\s+/(?:\s|$))re",
                  "chmod 777 / opens the entire root directory to all users", "chmod 777 / 会向所有用户开放整个根目录"));
  add(PatternRule("chmod-recursive-root", "bash", "high", R"re(\bchmod\s+-R\s+\d+\s+/(?:\s|$))re",
                  "chmod -R on / will break system permissions", "chmod -R 整个根目录会破坏系统权限"));
  add(PatternRule("curl-pipe-shell", "bash", "high",
                  R"re((?i)\b(?:curl|wget|fetch)\b[^|]+\|\s*(?:sudo\s+)?(?:bash|sh|zsh|fish|python|perl|ruby|node)\b)re",
                  "Piping curl/wget directly into a shell runs untrusted remote code",
                  "curl 直接管道到 shell 会执行远端任意脚本", "OWASP supply-chain attacks"));
  add(PatternRule("eval-curl", "bash", "high", R"re(\beval\b[^)]*(?:curl|wget|fetch)\b)re",
                  "eval'ing remotely-fetched content is a classic RCE pattern", "eval 远程 fetch 内容是经典 RCE 模式"));
  add(PatternRule("fork-bomb", "bash", "critical", R"re(:\(\)\s*\{\s*:\s*\|\s*:\s*&\s*\}\s*;:)re",
                  "Fork bomb will exhaust system resources immediately", "Fork bomb 会立即耗尽系统资源"));
  add(PatternRule("git-push-force-protected", "", "high",
                  R"re(\bgit\s+push\s+(?:--force|-f)\b[^&|;]*\b(?:main|master|prod|production|release)\b)re",
                  "Force-pushing to a protected branch overwrites others' commits", "强制推送到主分支会覆盖他人提交"));
  add(PatternRule("git-reset-hard", "", "high", R"re(\bgit\s+reset\s+--hard\b)re",
                  "git reset --hard irreversibly discards uncommitted work", "git reset --hard 会不可逆丢弃未提交的改动"));
  add(PatternRule("git-clean-fdx", "", "medium", R"re(\bgit\s+clean\b[^&|;]*-[fdx]*[dx][fdx]*\b)re",
                  "git clean -d/-x removes all untracked files and dirs (including .env, node_modules)",
                  "git clean -d/-x 会删除所有未追踪文件和目录（含 .env、node_modules）"));
  add(PatternRule("drop-database", "", "critical", R"re((?i)DROP\s+DATABASE\b)re",
                  "DROP DATABASE deletes the whole DB (an agent wiped a production database this way in a reported "
                  "incident of July 2025)",
                  "DROP DATABASE 删除整个数据库（2025 年 7 月公开报道过代理这样清空生产数据库的事故）"));
  add(PatternRule("truncate-table", "", "high", R"re((?i)TRUNCATE\s+TABLE\b)re",
                  "TRUNCATE TABLE is not transactional in most engines", "TRUNCATE TABLE 不可回滚"));
  add(PatternRule("aws-s3-rb", "", "critical", R"re(\baws\s+s3\s+rb\b.*--force\b)re",
                  "aws s3 rb --force deletes the bucket and all objects", "aws s3 rb --force 强制删除存储桶及其全部对象"));
  add(PatternRule("gcloud-sql-delete", "", "critical", R"re(\bgcloud\s+sql\s+(?:instances\s+)?delete\b)re",
                  "gcloud sql delete removes a managed database instance", "gcloud sql delete 会删除托管数据库"));
  add(PatternRule("kill-pid-1", "bash", "high", R"re(\bkill\s+(?:-9\s+)?1\b)re",
                  "Killing PID 1 (init) crashes the whole machine", "kill PID 1 会让 init 进程退出，整机不可用"));

  add(PredicateRule(
      "ps-remove-item-root", "powershell", "critical",
      psRemoveItemMatcher(
          R"re((?:\b[a-zA-Z]:[\\/](?:\*(?:\.\*)?)?(?:["')}\s]|$)|\$env:SystemDrive\b[\\/]?(?:\*(?:\.\*)?)?(?:["')}\s]|$)|\$env:HOMEDRIVE\b[\\/]?(?:\*(?:\.\*)?)?(?:["')}\s]|$)|(?:^|\s)[\\/](?:\*(?:\.\*)?)?(?:["')}\s]|$)))re"),
      psRemoveItemDisplayPattern(R"re(a drive root (C:\, C:/, $env:SystemDrive, or a lone \))re"),
      "Remove-Item -Recurse on a drive root wipes the entire disk (-Force is not required to trigger this)",
      "Remove-Item -Recurse 指向盘根会清空整个磁盘（-Force 不是必需条件）"));
  add(PredicateRule(
      "ps-remove-item-home", "powershell", "critical",
      psRemoveItemMatcher(R"re((?:~|\$HOME\b|\$env:USERPROFILE\b|\$\{env:USERPROFILE\})[\\/]?\*?(?:["')}\s]|$))re"),
      psRemoveItemDisplayPattern("~ / $HOME / $env:USERPROFILE / ${env:USERPROFILE}"),
      "Remove-Item -Recurse on the home directory wipes it entirely (-Force is not required to trigger this)",
      "Remove-Item -Recurse 指向用户目录会清空主目录（-Force 不是必需条件）"));
  add(PredicateRule("ps-remove-item-userprofile-literal", "powershell", "critical",
                    psRemoveItemMatcher(R"re(\bC:\\Users\\[^\\\s"']+[\\/]?\*?(?:["')}\s]|$))re"),
                    psRemoveItemDisplayPattern(R"re(C:\Users\<name> (the profile root itself, not an arbitrary subpath))re"),
                    "Remove-Item -Recurse targeting a user profile root will destroy all personal data",
                    "Remove-Item -Recurse 直接指向用户目录会丢失全部数据"));
  add(PredicateRule(
      "ps-remove-item-system-dir", "powershell", "critical",
      psRemoveItemMatcher(
          R"re((?:\b[a-zA-Z]:[\\/](?:Windows(?:[\\/]System32)?|Program Files(?: \(x86\))?|ProgramData|Users)|\$env:(?:windir|SystemRoot|ProgramFiles|ProgramW6432|ProgramData)\b|\$\{env:ProgramFiles\(x86\)\})[\\/]?\*?(?:["')}\s]|$))re"),
      psRemoveItemDisplayPattern("a Windows system folder (Windows, Program Files, ProgramData, the Users parent)"),
      "Remove-Item -Recurse on a Windows system folder breaks the OS or wipes every user's data",
      "Remove-Item -Recurse 指向系统目录会让 Windows 或所有用户的数据无法使用"));
  add(PatternRule("ps-format-volume-clear-disk", "powershell", "critical",
                  R"re((?i)(?:^|[|{(]\s*|[&.]\s+)(?:Format-Volume|Clear-Disk)\b)re",
                  "Format-Volume/Clear-Disk formats or wipes an entire disk", "Format-Volume/Clear-Disk 会格式化或清空整块磁盘"));
  add(PredicateRule(
      "ps-iex-remote-download", "powershell", "high", psIexRemoteDownloadMatcher,
      "iwr|irm|curl|wget|DownloadString|DownloadFile ... iex|Invoke-Expression|[scriptblock]::Create (anywhere in the "
      "same statement)",
      "A remote download plus Invoke-Expression/[scriptblock]::Create in the same statement is a classic RCE pattern",
      "同一语句里出现远程下载 + Invoke-Expression/[scriptblock]::Create 是经典 RCE 模式", "OWASP supply-chain attacks"));
  add(PredicateRule(
      "ps-execution-policy-bypass", "powershell", "high", psExecPolicyPersistentMatcher,
      "Set-ExecutionPolicy ... Unrestricted|Bypass, scope LocalMachine/CurrentUser/unspecified (not Process)",
      "Setting the execution policy to Unrestricted/Bypass outside Process scope durably disables script-signing "
      "protection",
      "把执行策略设为 Unrestricted/Bypass（非 Process 范围）会持久关闭脚本签名保护"));
  auto process = PredicateRule(
      std::string(kProcessPolicyRuleID), "powershell", "medium", psExecPolicyProcessMatcher,
      "-ExecutionPolicy|-ep|-ex...|-exec... Bypass|Unrestricted (process-only), or Set-ExecutionPolicy -Scope Process ...",
      "A process-scoped execution-policy bypass (powershell -ExecutionPolicy Bypass, or -Scope Process) only affects "
      "the current process — flagged for visibility, not blocked",
      "进程级执行策略旁路（powershell -ExecutionPolicy Bypass 或 -Scope Process）只影响当前进程，风险较低，仅作提示");
  // As its reason says: shown, never a block on its own.
  process->NoticeOnly = true;
  add(std::move(process));
  add(PatternRule("ps-system-shutdown-restart", "powershell", "high",
                  R"re((?i)(?:^|[|{(]\s*|[&.]\s+)(?:Stop-Computer|Restart-Computer)\b)re",
                  "Stop-Computer/Restart-Computer shuts down or reboots the whole machine immediately",
                  "Stop-Computer/Restart-Computer 会立即关机或重启整台机器"));
  add(PatternRule(
      "ps-registry-hklm-delete", "powershell", "critical",
      R"re((?i)(?:(?:^|[|{(]\s*|[&.]\s+)(?:Microsoft\.PowerShell\.Management\\)?(?:ri|rm|rd|del|erase|rmdir|remove-item)\b.*\b(?:HKLM:|Registry::HKEY_LOCAL_MACHINE)|\breg(?:\.exe)?\s+delete\s+HKLM\b))re",
      "Deleting an HKLM registry key can break the system or installed software", "删除 HKLM 注册表项可能让系统或已装软件无法启动"));

  add(PredicateRule("cmd-rd-root", "cmd", "critical", cmdRmdirMatcher, cmdRemoveDisplayPattern("rd/rmdir /s", kCmdRootTarget),
                    "rd/rmdir /s on a drive root or user profile wipes the entire disk or home directory",
                    "rd/rmdir /s 指向盘根或用户目录会清空整个磁盘或主目录"));
  add(PredicateRule("cmd-del-root", "cmd", "critical", cmdDelMatcher, cmdRemoveDisplayPattern("del/erase /s", kCmdRootTarget),
                    "del/erase /s on a drive root or user profile wipes the entire disk or home directory",
                    "del/erase /s 指向盘根或用户目录会清空整个磁盘或主目录"));
  add(PredicateRule("cmd-remove-system-dir", "cmd", "critical", cmdSystemDirMatcher,
                    cmdRemoveDisplayPattern("rd/rmdir /s or del/erase /s", "a Windows system folder"),
                    "rd/del /s on a Windows system folder breaks the OS or wipes every user's data",
                    "rd/del /s 指向系统目录会让 Windows 或所有用户的数据无法使用"));
  return rules;
}

}  // namespace deck::bashguard

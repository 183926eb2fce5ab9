#include <algorithm>
#include <set>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "bundle/assess.h"
#include "shareback/shareback.h"
#include "teampack/names.h"
#include "teampack/source/source.h"

namespace deck::shareback {

namespace {

std::string extension(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string() : ToLowerASCII(last.substr(dot));
}

bool isConfigFile(std::string_view path) {
  static const std::set<std::string, std::less<>> exts = {".json", ".jsonc", ".toml", ".yaml", ".yml"};
  return exts.contains(extension(path));
}

bool isScriptFile(std::string_view path) {
  static const std::set<std::string, std::less<>> exts = {".sh", ".bash", ".zsh", ".ps1", ".bat", ".cmd", ".py", ".js",
                                                          ".mjs", ".cjs", ".ts", ".rb", ".pl", ".php", ".lua"};
  return exts.contains(extension(path));
}

bool isText(std::string_view b) { return ValidUTF8(b) && b.find('\0') == std::string_view::npos; }

std::string riskText(std::string_view code) {
  if (code == "executable-config") return "含会执行命令的配置(钩子 / 状态栏 / 凭据助手):团队成员应用前请先审阅";
  if (code == "changes-endpoint") return "含接口地址或模型提供方设置:团队成员应用后可能改变请求去向";
  if (code == "agent-instructions") return "技能 / 子代理会影响助手的行为:发布前请再读一遍内容";
  if (code == "redacted") return "含已自动脱敏的内容:请确认替换结果没有破坏文件含义";
  return "";
}

std::vector<std::string> riskNotes(const std::string& dest, const std::string& masked, bool main,
                                   const std::vector<std::string>& reasons) {
  std::vector<std::string> codes;
  if (isConfigFile(dest)) {
    codes = bundle::Assess({.Type = "config-preset", .Config = masked}).Codes;
  } else if (main) {
    codes = bundle::Assess({.Type = "skill", .Content = masked}).Codes;
  }
  if (!reasons.empty()) codes.push_back("redacted");
  std::vector<std::string> notes;
  std::set<std::string> seen;
  for (const auto& c : codes) {
    if (!seen.insert(c).second) continue;
    if (auto t = riskText(c); !t.empty()) notes.push_back(std::move(t));
  }
  if (isScriptFile(dest)) notes.push_back("含可执行脚本:团队成员运行前请先审阅");
  return notes;
}

}  // namespace

std::string BranchName(std::string_view author, Time t) {
  std::string name;
  for (char c : ToLowerASCII(author)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') name.push_back(c);
  }
  name = std::string(Trim(name, "-"));
  if (name.size() > 32) name = std::string(Trim(std::string_view(name).substr(0, 32), "-"));
  if (name.empty()) name = "user";
  const CivilTime c = t.UTC().Civil();
  return Sprintf("deck/share/%s/%04d%02d%02d-%02d%02d%02d", name, c.year, c.month, c.day, c.hour, c.minute, c.second);
}

Result<Preview> PreviewAt(const std::vector<Candidate>& candidates, const bundle::Identity& identity,
                          const Draft& draft, Time now, const std::string& author) {
  if (teampack::source::ValidateRepo(draft.Repo)) {
    return Fail(Error("团队仓库地址不合法:只支持 https:// 或 git@主机:路径(不要内嵌账号密码)。请改正后重试"));
  }
  const std::string base = draft.Ref.empty() ? std::string("main") : draft.Ref;
  if (teampack::source::ValidateRef(base)) {
    return Fail(Errorf("基础分支名 %q 不合法。请填写仓库里已有的分支名(例如 main)", base));
  }
  if (!draft.Namespace.empty() && !teampack::IsSafeSegment(draft.Namespace)) {
    return Fail(Errorf("命名空间 %q 不合法:只能是单个目录名,不含 / \\ : 等字符。请改成简单的英文名", draft.Namespace));
  }
  if (draft.Items.empty()) return Fail(Error("还没有选择要分享的内容。请先勾选至少一项"));

  std::map<std::string, const Candidate*> byID;
  for (const auto& c : candidates) byID.emplace(c.ID, &c);
  Preview out;
  std::vector<std::string> blocked;
  int64_t raw = 0;
  std::set<std::string> seenIDs, seenDest;
  bool over = false;
  for (const auto& id : draft.Items) {
    if (over) break;
    if (!seenIDs.insert(id).second) continue;
    auto it = byID.find(id);
    if (it == byID.end()) {
      return Fail(Errorf("所选内容 %q 不在可分享列表里(可能已被删除或已由资料包交付)。请重新扫描后再选", id));
    }
    auto sources = collectSources(*it->second, draft.Namespace);
    if (!sources) return Fail(sources.error());
    for (const auto& f : *sources) {
      if (!f.problem.empty()) {
        blocked.push_back(f.problem);
        continue;
      }
      if (!seenDest.insert(f.dest).second) {
        blocked.push_back(Sprintf("有两项内容会写到同一个位置 %s(名称重复),请只选其中一项", f.dest));
        continue;
      }
      if (f.size > kMaxFileBytes) {
        blocked.push_back(Sprintf("文件 %s 超过 1 MiB(%d 字节),不能分享。请拆小或移除后重试", f.dest, f.size));
        continue;
      }
      raw += f.size;
      if (raw > kMaxTotalBytes) {
        blocked.push_back("所选内容总大小超过 8 MiB,不能分享。请少选几项");
        over = true;
        break;
      }
      auto content = ReadFile(f.src);
      if (!content) return Fail(Errorf("读取 %s 失败: %w。请重新扫描后再试", f.src, content.error()));
      if (!isText(*content)) {
        blocked.push_back(Sprintf("文件 %s 是二进制文件(不是 UTF-8 文本),不能分享。请把它从技能里移走再重试", f.dest));
        continue;
      }
      auto masked = isConfigFile(f.dest) ? bundle::RedactStructuredText(*content, identity)
                                         : bundle::RedactText(*content, identity);
      PreviewFile pf;
      pf.Path = f.dest;
      pf.Bytes = static_cast<int64_t>(masked.text.size());
      pf.Risks = riskNotes(f.dest, masked.text, f.main, masked.reasons);
      pf.Redactions = std::move(masked.reasons);
      out.View.Files.push_back(std::move(pf));
      out.Files[f.dest] = std::move(masked.text);
    }
  }
  if (!over && out.Files.size() > static_cast<size_t>(kMaxFiles)) {
    blocked.push_back(Sprintf("文件数超过 %d 个上限,不能分享。请少选几项", kMaxFiles));
  }
  std::sort(out.View.Files.begin(), out.View.Files.end(),
            [](const PreviewFile& a, const PreviewFile& b) { return a.Path < b.Path; });
  int64_t total = 0;
  for (const auto& f : out.View.Files) total += f.Bytes;
  if (total > kMaxTotalBytes) blocked.push_back("脱敏后的总大小超过 8 MiB,不能分享。请少选几项");
  auto token = RandomBytes(16);
  if (!token) return Fail(Errorf("生成预览标识失败: %w。请重试", token.error()));
  out.View.Token = HexEncode(*token);
  out.View.Branch = BranchName(author, now);
  out.View.TotalBytes = total;
  out.View.Blocked = std::move(blocked);
  return out;
}

}  // namespace deck::shareback

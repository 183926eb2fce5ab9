// Which value each slot gets, placeholder expansion, masks and the names a
// pack may never set.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "teampack/secrets/secrets.h"

namespace deck::teampack::secrets {

bool ValidEnvKey(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

Resolved Resolver::Resolve(std::string_view scope, const std::vector<SecretDecl>& decls,
                           const std::map<std::string, std::string>* base) const {
  Resolved out;
  if (base) out.values = *base;
  for (const auto& d : decls) {
    Status st{d.Key, d.Description, d.URL, std::string(kStateMissing), ""};
    if (!ValidEnvKey(d.Key)) {
      out.statuses.push_back(std::move(st));
      continue;
    }
    bool found = false, failed = false;
    if (Store) {
      std::vector<std::string_view> scopes;
      if (!scope.empty() && scope != kAnyScope) scopes.push_back(scope);
      scopes.push_back(kAnyScope);
      for (auto s : scopes) {
        auto got = Store->Get(s, d.Key);
        if (!got) {
          failed = true;
          continue;
        }
        if (!*got) continue;
        out.values[d.Key] = std::move(**got);
        st.State = kStateSet;
        st.Scope = std::string(s);
        found = true;
        break;
      }
    }
    if (!found && AllowEnv) {
      auto v = Getenv ? Getenv(d.Key) : deck::Getenv(d.Key);
      if (v && !v->empty()) {
        out.values[d.Key] = std::move(*v);
        st.State = kStateEnv;
        found = true;
      }
    }
    if (!found && failed) st.State = kStateUndecryptable;
    out.statuses.push_back(std::move(st));
  }
  return out;
}

Expanded Expand(std::string_view text, const std::map<std::string, std::string>& values) {
  Expanded out;
  if (text.find("${") == std::string_view::npos) {
    out.text = std::string(text);
    return out;
  }
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "${") == 0) {
      const size_t close = text.find('}', i + 2);
      if (close != std::string_view::npos) {
        const std::string name(text.substr(i + 2, close - i - 2));
        if (ValidEnvKey(name)) {
          if (auto it = values.find(name); it != values.end()) {
            out.text += it->second;
          } else {
            out.text.append(text.substr(i, close + 1 - i));
            if (std::find(out.missing.begin(), out.missing.end(), name) == out.missing.end()) {
              out.missing.push_back(name);
            }
          }
          i = close + 1;
          continue;
        }
      }
    }
    out.text.push_back(text[i]);
    ++i;
  }
  return out;
}

std::string maskOf(std::string_view value) {
  std::string head;
  size_t i = 0;
  for (int n = 0; n < 2 && i < value.size(); ++n) {
    const size_t size = std::max<size_t>(DecodeRune(value, i).size, 1);
    head.append(value.substr(i, size));
    i += size;
  }
  return head + "\u2022\u2022\u2022\u2022" + std::to_string(RuneCount(value));
}

std::vector<std::string> jsonForms(std::string_view value) {
  std::vector<std::string> out;
  for (bool html : {false, true}) {
    json::MarshalOptions opts;
    opts.indent = "";
    opts.escape_html = html;
    std::string quoted = json::Marshal(nlohmann::ordered_json(std::string(value)), opts);
    std::string form = quoted.substr(1, quoted.size() - 2);
    if (form != value) out.push_back(std::move(form));
  }
  return out;
}

namespace {

struct pair {
  std::string text;
  std::string mask;
};

// Replaces every known secret text, longest first, reading left to right.
class masker {
 public:
  explicit masker(const std::vector<std::string>& values) {
    std::set<std::string> seen;
    auto add = [&](std::string text, const std::string& mask) {
      if (!text.empty() && seen.insert(text).second) pairs_.push_back(pair{std::move(text), mask});
    };
    for (const auto& v : values) {
      if (RuneCount(v) < 4) continue;
      const std::string mask = maskOf(v);
      add(v, mask);
      for (auto& form : jsonForms(v)) add(std::move(form), mask);
    }
    std::stable_sort(pairs_.begin(), pairs_.end(), [](const pair& a, const pair& b) {
      if (a.text.size() != b.text.size()) return a.text.size() > b.text.size();
      return a.text < b.text;
    });
  }

  bool empty() const { return pairs_.empty(); }

  std::string mask(std::string_view s) const {
    if (s.empty() || pairs_.empty()) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
      const pair* hit = nullptr;
      for (const auto& p : pairs_) {
        if (s.compare(i, p.text.size(), p.text) == 0) {
          hit = &p;
          break;
        }
      }
      if (hit) {
        out += hit->mask;
        i += hit->text.size();
      } else {
        out.push_back(s[i]);
        ++i;
      }
    }
    return out;
  }

 private:
  std::vector<pair> pairs_;
};

masker newMasker(const std::vector<std::string>& values) { return masker(values); }

}  // namespace

configapply::ChangePlan MaskPlan(const std::vector<std::string>& values, const configapply::ChangePlan& plan) {
  configapply::ChangePlan out = plan;
  const masker m = newMasker(values);
  if (m.empty()) return out;
  out.Intent = m.mask(plan.Intent);
  out.Description = m.mask(plan.Description);
  for (auto& c : out.Changes) {
    c.Before = m.mask(c.Before);
    c.After = m.mask(c.After);
    c.DiffSummary = m.mask(c.DiffSummary);
    c.UnifiedDiff = m.mask(c.UnifiedDiff);
  }
  for (auto& s : out.SideEffects) s = m.mask(s);
  return out;
}

namespace {

struct reservedName {
  std::string_view name;
  std::string_view reason;
};

const std::vector<reservedName>& reservedEnvKeys() {
  static const std::vector<reservedName> table = [] {
    const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> rows = {
        {"会改变命令的查找路径", {"PATH"}},
        {"会改变可执行扩展名的解析", {"PATHEXT"}},
        {"可向进程注入任意动态库", {"LD_PRELOAD"}},
        {"会改变动态库的加载路径", {"LD_LIBRARY_PATH"}},
        {"可向进程注入审计库", {"LD_AUDIT"}},
        {"会改变字符集转换库的加载路径", {"GCONV_PATH"}},
        {"可让运行时预加载任意代码", {"NODE_OPTIONS"}},
        {"会改变模块的查找路径", {"NODE_PATH", "PYTHONPATH", "PSMODULEPATH"}},
        {"会追加信任的证书颁发机构", {"NODE_EXTRA_CA_CERTS"}},
        {"可让解释器启动时执行任意脚本", {"PYTHONSTARTUP"}},
        {"会改变解释器的标准库位置", {"PYTHONHOME"}},
        {"可让解释器预加载任意代码", {"PERL5OPT", "RUBYOPT"}},
        {"可让虚拟机加载任意代理", {"JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS"}},
        {"会改变运行时的安全相关行为", {"GODEBUG"}},
        {"可让 shell 启动时执行任意脚本", {"BASH_ENV", "ENV"}},
        {"会改变 shell 启动脚本的位置", {"ZDOTDIR"}},
        {"每次提示符前执行任意命令", {"PROMPT_COMMAND"}},
        {"会改变 shell 的行为选项", {"SHELLOPTS", "BASHOPTS"}},
        {"会改变 shell 的分词规则", {"IFS"}},
        {"会改变默认 shell", {"SHELL"}},
        {"会改变脚本执行策略", {"PSEXECUTIONPOLICYPREFERENCE"}},
        {"会改变语言模式锁定策略", {"__PSLOCKDOWNPOLICY"}},
        {"会改变系统命令解释器", {"COMSPEC"}},
        {"系统目录,改动会破坏进程", {"SYSTEMROOT", "WINDIR", "PROGRAMDATA", "PROGRAMFILES"}},
        {"会改变用户目录", {"HOME", "HOMEDRIVE", "HOMEPATH", "USERPROFILE"}},
        {"会改变用户配置目录", {"APPDATA", "LOCALAPPDATA"}},
        {"会改变临时目录", {"TEMP", "TMP", "TMPDIR"}},
        {"会改变信任的证书集合", {"SSL_CERT_FILE", "SSL_CERT_DIR", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"}},
        {"网络出口由用户自己的代理设置决定", {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}},
        {"可让 git 执行任意命令", {"GIT_SSH_COMMAND"}},
        {"会改变 git 子命令的查找路径", {"GIT_EXEC_PATH"}},
        {"可让 git 执行任意程序取口令", {"GIT_ASKPASS"}},
    };
    std::vector<reservedName> out;
    for (const auto& [reason, names] : rows) {
      for (auto n : names) out.push_back({n, reason});
    }
    return out;
  }();
  return table;
}

const std::vector<reservedName>& reservedEnvPrefixes() {
  static const std::vector<reservedName> table = {
      {"DYLD_", "可向进程注入动态库(macOS 动态链接器)"},
      {"BASH_FUNC_", "可经导出函数向 shell 注入代码"},
  };
  return table;
}

}  // namespace

std::optional<std::string> ReservedEnvKey(std::string_view name) {
  const std::string up = upperUnicode(name);
  for (const auto& r : reservedEnvKeys()) {
    if (up == r.name) return std::string(r.reason);
  }
  for (const auto& r : reservedEnvPrefixes()) {
    if (HasPrefix(up, r.name)) return std::string(r.reason);
  }
  return std::nullopt;
}

size_t reservedEnvKeyCount() { return reservedEnvKeys().size(); }

}  // namespace deck::teampack::secrets

#include "teampack/hookpolicy.h"

#include <algorithm>

#include "base/fmt.h"
#include "base/strings.h"

namespace deck::teampack {

namespace {

bool in(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

interpSpec posixShell() {
  interpSpec s;
  s.inlineLetters = "c";
  s.letters = "euxvf";
  s.longOpts = {"--norc", "--noprofile", "--posix"};
  s.skipValue = {"-o", "-O"};
  return s;
}

interpSpec python() {
  interpSpec s;
  s.inlineLetters = "c";
  s.letters = "BEIsSuOqb0123456789.";
  s.skipValue = {"-W", "-X"};
  return s;
}

interpSpec powershell() {
  interpSpec s;
  s.fold = true;
  s.inlineNames = {"command", "encodedcommand", "ec", "commandwithargs", "cwa", "configurationname"};
  s.longOpts = {"noprofile", "noninteractive", "nologo"};
  const std::vector<std::string> policies = {"bypass", "remotesigned", "allsigned"};
  s.valueOpts = {{"executionpolicy", policies}, {"ep", policies}};
  s.fileOpts = {"file", "f"};
  s.requireFile = true;
  s.skipValue = {"executionpolicy", "ep", "workingdirectory", "wd"};
  return s;
}

std::map<std::string, interpSpec> buildSpecs() {
  std::map<std::string, interpSpec> m;
  for (const char* sh : {"bash", "sh", "zsh"}) m[sh] = posixShell();
  for (const char* py : {"python", "python3", "py"}) m[py] = python();
  interpSpec node;
  node.inlineLetters = "epr";
  node.inlineLong = {"--eval", "--print", "--require", "--import", "--loader", "--experimental-loader",
                     "--input-type", "--interactive"};
  node.longOpts = {"--no-warnings", "--enable-source-maps"};
  m["node"] = node;
  interpSpec bun;
  bun.inlineLetters = "ep";
  bun.inlineLong = {"--eval", "--print", "--preload", "--require", "--import"};
  bun.longOpts = {"--silent"};
  bun.subcmds = {"run"};
  m["bun"] = bun;
  interpSpec deno;
  deno.letters = "Aq";
  deno.longOpts = {"--quiet", "--no-prompt", "--no-check"};
  deno.subcmds = {"run"};
  deno.inlineSubcmds = {"eval", "repl"};
  m["deno"] = deno;
  interpSpec ruby;
  ruby.inlineLetters = "e";
  ruby.inlineLong = {"--require"};
  ruby.letters = "w";
  m["ruby"] = ruby;
  interpSpec perl;
  perl.inlineLetters = "eE";
  perl.letters = "w";
  m["perl"] = perl;
  m["pwsh"] = powershell();
  m["powershell"] = powershell();
  return m;
}

std::string wrapScriptReason(const std::string& reason) { return reason.empty() ? reason : "脚本参数:" + reason; }

bool hasSpace(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const DecodedRune r = DecodeRune(s, i);
    if (IsSpace(r.rune)) return true;
    i += r.size ? r.size : 1;
  }
  return false;
}

}  // namespace

const std::vector<std::string>& hookInterpreters() {
  static const std::vector<std::string> names = {"bash", "sh",   "zsh", "pwsh", "powershell", "python", "python3",
                                                 "py",   "node", "bun", "deno", "ruby",       "perl"};
  return names;
}

const std::map<std::string, interpSpec>& hookInterpSpecs() {
  static const std::map<std::string, interpSpec> specs = buildSpecs();
  return specs;
}

const std::map<std::string, interpSpec>& mcpShellSpecs() {
  static const std::map<std::string, interpSpec> specs = [] {
    interpSpec cmd;
    cmd.fold = true;
    cmd.inlineNames = {"c", "k"};
    return std::map<std::string, interpSpec>{{"cmd", cmd}};
  }();
  return specs;
}

bool IsHookInterpreter(std::string_view command) {
  std::string low = lowerUnicode(command);
  if (HasSuffix(low, ".exe")) low.resize(low.size() - 4);
  return in(hookInterpreters(), low);
}

std::string cmdBaseName(std::string_view command) {
  const size_t cut = command.find_last_of("/\\");
  std::string low = lowerUnicode(cut == std::string_view::npos ? command : command.substr(cut + 1));
  if (HasSuffix(low, ".exe")) low.resize(low.size() - 4);
  return low;
}

std::string shellMeta(std::string_view s) {
  static const std::string_view metas[] = {";", "|", "&", "`", "$(", ">", "<", "\n", "\r", std::string_view("\0", 1)};
  for (auto m : metas) {
    if (s.find(m) != std::string_view::npos) return Quote(m);
  }
  return "";
}

OptName interpOpt(std::string_view arg, const interpSpec& spec) {
  const size_t chars = RuneCount(arg);
  if (!spec.fold) {
    if (arg == "-") return {"-", true};
    if (chars >= 2 && arg[0] == '-') return {std::string(arg), true};
    return {"", false};
  }
  if (chars >= 2 && (arg[0] == '-' || arg[0] == '/')) {
    std::string_view rest = arg.substr(1);
    if (HasPrefix(rest, "-")) rest.remove_prefix(1);
    std::string name = lowerUnicode(rest);
    if (size_t colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    return {name, true};
  }
  return {"", false};
}

bool isInlineOpt(std::string_view arg, const interpSpec& spec) {
  const OptName o = interpOpt(arg, spec);
  if (!o.option || o.name.empty() || o.name == "-") return false;
  if (spec.fold) {
    for (const auto& n : spec.inlineNames) {
      if (HasPrefix(n, o.name)) return true;
    }
    return false;
  }
  if (HasPrefix(arg, "--")) return in(spec.inlineLong, arg.substr(0, arg.find('=')));
  if (spec.inlineLetters.empty()) return false;
  return arg.substr(1).find_first_of(spec.inlineLetters) != std::string_view::npos;
}

bool optAllowed(std::string_view arg, std::string_view name, const interpSpec& spec) {
  if (spec.fold) return in(spec.longOpts, name);
  if (HasPrefix(arg, "--")) return in(spec.longOpts, arg);
  if (arg.size() >= 2 && arg[0] == '-') {
    return arg.substr(1).find_first_not_of(spec.letters) == std::string_view::npos;
  }
  return false;
}

std::string checkHookScriptRef(std::string_view ref, const std::map<std::string, Bytes>& scripts) {
  if (!HasPrefix(ref, "hooks/")) return "脚本必须是 hooks/ 下的包内脚本相对路径";
  std::string_view rest = ref.substr(6);
  if (checkPackPath(rest)) return "脚本路径不安全";
  if (rest == "hooks.yaml" || HasSuffix(rest, "/hooks.yaml")) return "不能指向钩子声明文件本身";
  if (scripts.contains(std::string(rest))) return "";
  return "包内不存在这个脚本";
}

std::string checkHookCommand(std::string_view command, const std::map<std::string, Bytes>& scripts) {
  if (command.empty()) return "不能为空";
  if (std::string m = shellMeta(command); !m.empty()) return "含 shell 元字符 " + m;
  if (hasSpace(command)) return "不能含空白(参数请放进 args)";
  if (IsHookInterpreter(command)) return "";
  if (HasPrefix(command, "hooks/")) return checkHookScriptRef(command, scripts);
  return "既不是允许的解释器,也不是 hooks/ 下的脚本相对路径";
}

std::string checkHookInterpArgs(std::string_view command, const std::vector<std::string>& args,
                                const std::map<std::string, Bytes>& scripts) {
  auto found = hookInterpSpecs().find(cmdBaseName(command));
  if (found == hookInterpSpecs().end()) return "解释器没有登记参数规则";
  const interpSpec& spec = found->second;
  bool sub_seen = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (isInlineOpt(a, spec)) return Sprintf("不允许内联执行或加载外部代码的选项 %q", a);
    const OptName o = interpOpt(a, spec);
    if (o.option) {
      if (spec.fold && a.find(':') != std::string::npos) return Sprintf("选项 %q 不允许用冒号传值", a);
      if (in(spec.fileOpts, o.name)) {
        if (i + 1 < args.size()) return wrapScriptReason(checkHookScriptRef(args[i + 1], scripts));
        return Sprintf("选项 %q 后缺少脚本", a);
      }
      if (auto v = spec.valueOpts.find(o.name); v != spec.valueOpts.end()) {
        if (i + 1 >= args.size() || !in(v->second, lowerUnicode(args[i + 1]))) {
          return Sprintf("选项 %q 的取值不在允许范围内", a);
        }
        ++i;
        continue;
      }
      if (optAllowed(a, o.name, spec)) continue;
      return Sprintf("选项 %q 不在该解释器的允许表里", a);
    }
    if (!sub_seen && in(spec.subcmds, a)) {
      sub_seen = true;
      continue;
    }
    if (spec.requireFile) return "必须用 -File 指定 hooks/ 下的包内脚本";
    return wrapScriptReason(checkHookScriptRef(a, scripts));
  }
  return "解释器形态必须带 hooks/ 下的包内脚本作为参数";
}

std::string mcpInlineViolation(std::string_view command, const std::vector<std::string>& args) {
  const std::string base = cmdBaseName(command);
  const interpSpec* spec = nullptr;
  if (auto it = hookInterpSpecs().find(base); it != hookInterpSpecs().end()) {
    spec = &it->second;
  } else if (auto it2 = mcpShellSpecs().find(base); it2 != mcpShellSpecs().end()) {
    spec = &it2->second;
  }
  if (!spec) return "";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (isInlineOpt(a, *spec)) return a;
    const OptName o = interpOpt(a, *spec);
    if (o.option) {
      if (in(spec->skipValue, o.name)) ++i;
      continue;
    }
    if (in(spec->inlineSubcmds, a)) return a;
    if (!spec->fold) return "";
  }
  return "";
}

}  // namespace deck::teampack

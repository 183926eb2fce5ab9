// The marked gateway block in the default user's ~/.profile: its text, the
// pure edits that find, insert, replace and remove it, and the guarded read
// and write through wsl.exe (a compare-and-swap with a timestamped backup).
#include <algorithm>

#include "base/encoding.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "wslenv/internal.h"
#include "wslenv/wslenv.h"

namespace deck::wslenv {

namespace {

constexpr std::string_view kNote = "# 由 Kavra Deck 写入:让本发行版里的命令行工具走 Windows 上的本机网关。";
constexpr std::string_view kWarning = "# 请勿手改;要撤销请在 Deck 里点「移除」,或删掉这两行标记之间的全部内容。";

constexpr std::string_view kReadScript = R"(f="$HOME/.profile"
printf '\n%s\n' __KAVRA_WSL_BEGIN__
printf '%s\n' "$f"
if [ -f "$f" ]; then
  printf 'present\n'
  base64 <"$f" | tr -d '\r\n'
  printf '\n'
else
  printf 'absent\n\n'
fi
printf '%s\n' __KAVRA_WSL_END__
)";

// $1 stamp, $2 the new content and $3 the content read before (both base64),
// $4 whether the file was there. Nothing is changed unless the file still
// holds what was read; a link is written through so it stays a link.
constexpr std::string_view kWriteScript = R"(set -e
f="$HOME/.profile"
conflict() {
  printf '\n%s\nconflict\n%s\n' __KAVRA_WSL_BEGIN__ __KAVRA_WSL_END__
  exit 3
}
if [ "$4" = present ]; then
  [ -f "$f" ] || conflict
  cur=$(base64 <"$f" | tr -d '\r\n')
  [ "$cur" = "$3" ] || conflict
else
  if [ -e "$f" ] || [ -L "$f" ]; then conflict; fi
fi
bak=''
if [ -f "$f" ]; then
  bak="$f.kavra-deck.bak.$1"
  cp -p "$f" "$bak"
fi
tmp="$f.kavra-deck.tmp"
if [ -f "$f" ] && [ ! -L "$f" ]; then
  cp -p "$f" "$tmp"
else
  rm -f "$tmp"
  (umask 077 && : >"$tmp")
fi
printf '%s' "$2" | base64 -d >"$tmp"
if [ -L "$f" ]; then
  cat "$tmp" >"$f"
  rm -f "$tmp"
else
  mv -f "$tmp" "$f"
fi
printf '\n%s\nok\n%s\n%s\n' __KAVRA_WSL_BEGIN__ "$bak" __KAVRA_WSL_END__
)";

std::string withoutControl(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) continue;
    out.push_back(c);
  }
  return out;
}

std::string_view trimTrailingLF(std::string_view s) {
  while (HasSuffix(s, "\n")) s.remove_suffix(1);
  return s;
}

bool validVarName(std::string_view n) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (n.empty() || !letter(n[0])) return false;
  return std::all_of(n.begin(), n.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

bool validStamp(std::string_view s) {
  if (s.size() != 15 || s[8] != '-') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i != 8 && (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

}  // namespace

std::string ExportLine(std::string_view name, std::string_view value) {
  return "export " + std::string(name) + "='" + ReplaceAll(value, "'", "'\\''") + "'";
}

Result<std::string> ProfileBlock(std::string_view distro, const std::vector<EnvVar>& vars) {
  if (vars.empty()) return Fail(Error("empty: 没有要写入的变量"));
  std::string out = std::string(kBlockBegin) + "\n" + std::string(kNote) + "\n";
  if (!distro.empty()) out += "# 发行版: " + withoutControl(distro) + "\n";
  out += std::string(kWarning) + "\n";
  for (const auto& v : vars) {
    if (!validVarName(v.Name)) return Fail(Errorf("bad-env: 变量名 %q 不合法", v.Name));
    if (v.Value.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
      return Fail(Errorf("bad-env: 变量 %s 的值含换行或控制字符", v.Name));
    }
    out += ExportLine(v.Name, v.Value) + "\n";
  }
  out += kBlockEnd;
  return out;
}

std::optional<std::pair<std::size_t, std::size_t>> findBlock(const std::vector<std::string>& lines) {
  for (std::size_t b = 0; b < lines.size(); ++b) {
    if (TrimSpace(lines[b]) != kBlockBegin) continue;
    for (std::size_t e = b + 1; e < lines.size(); ++e) {
      if (TrimSpace(lines[e]) == kBlockEnd) return std::pair{b, e};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

bool HasBlock(std::string_view text) { return findBlock(Split(text, "\n")).has_value(); }

std::string UpsertBlock(std::string_view text, std::string_view block) {
  const std::string_view b = trimTrailingLF(block);
  const auto lines = Split(text, "\n");
  if (auto found = findBlock(lines)) {
    std::vector<std::string> out(lines.begin(), lines.begin() + found->first);
    out.emplace_back(b);
    out.insert(out.end(), lines.begin() + found->second + 1, lines.end());
    std::string joined = Join(out, "\n");
    if (!HasSuffix(joined, "\n")) joined += "\n";
    return joined;
  }
  if (text.empty()) return std::string(b) + "\n";
  std::string out(text);
  if (!HasSuffix(out, "\n")) out += "\n";
  return out + "\n" + std::string(b) + "\n";
}

std::pair<std::string, bool> RemoveBlock(std::string_view text) {
  const auto lines = Split(text, "\n");
  auto found = findBlock(lines);
  if (!found) return {std::string(text), false};
  std::size_t from = found->first;
  if (from > 0 && TrimSpace(lines[from - 1]).empty()) --from;
  std::vector<std::string> out(lines.begin(), lines.begin() + from);
  out.insert(out.end(), lines.begin() + found->second + 1, lines.end());
  std::string joined = Join(out, "\n");
  if (TrimSpace(joined).empty()) joined.clear();
  return {joined, true};
}

Result<Profile> Client::ReadProfile(const Context& ctx, std::string_view distro) const {
  ScriptResult r = runScript(ctx, std::chrono::seconds(15), distro, kReadScript);
  if (r.error) return Fail(*r.error);
  auto lines = Split(*r.answer, "\n");
  while (lines.size() < 3) lines.emplace_back();
  Profile p;
  p.Path = std::string(TrimSpace(lines[0]));
  p.Exists = TrimSpace(lines[1]) == "present";
  if (p.Exists) {
    auto content = StdEncoding.Decode(TrimSpace(lines[2]));
    if (!content) return Fail(Errorf("bad-output: 无法解码 ~/.profile 内容: %w", content.error()));
    p.Content = std::move(*content);
  }
  return p;
}

Result<ApplyResult> Client::writeProfile(const Context& ctx, std::string_view distro, std::string_view content,
                                         const Profile& before) const {
  if (content.size() > kProfileLimit || before.Content.size() > kProfileLimit) {
    return Fail(Errorf("too-large: ~/.profile 超过 %d 字节,请手动添加", kProfileLimit));
  }
  const std::string stamp = StampLocal(Now ? Now() : deck::Now());
  if (!validStamp(stamp)) return Fail(Error("bad-stamp: 时间戳格式异常"));
  ScriptResult r = runScript(ctx, std::chrono::seconds(15), distro, kWriteScript,
                             {stamp, StdEncoding.Encode(content), StdEncoding.Encode(before.Content),
                              before.Exists ? "present" : "absent"});
  std::vector<std::string> lines = r.answer ? Split(*r.answer, "\n") : std::vector<std::string>{};
  while (lines.size() < 2) lines.emplace_back();
  if (TrimSpace(lines[0]) == "conflict") {
    return Fail(Error("conflict: ~/.profile 在预览之后被改动过,请重新打开接入方法再写入"));
  }
  if (r.error) return Fail(*r.error);
  if (TrimSpace(lines[0]) != "ok") return Fail(Error("bad-output: 写入 ~/.profile 没有返回确认"));
  return ApplyResult{before.Path, std::string(TrimSpace(lines[1])), true};
}

Result<ApplyResult> Client::ApplyProfile(const Context& ctx, std::string_view distro, std::string_view block) const {
  if (!HasPrefix(block, kBlockBegin) || !HasSuffix(trimTrailingLF(block), kBlockEnd)) {
    return Fail(Error("bad-block: 区块必须由 ProfileBlock 生成"));
  }
  auto p = ReadProfile(ctx, distro);
  if (!p) return Fail(p.error());
  const std::string next = UpsertBlock(p->Content, block);
  if (p->Exists && next == p->Content) return ApplyResult{p->Path, {}, false};
  return writeProfile(ctx, distro, next, *p);
}

Result<ApplyResult> Client::RemoveProfile(const Context& ctx, std::string_view distro) const {
  auto p = ReadProfile(ctx, distro);
  if (!p) return Fail(p.error());
  auto [next, found] = RemoveBlock(p->Content);
  if (!p->Exists || !found) return ApplyResult{p->Path, {}, false};
  return writeProfile(ctx, distro, next, *p);
}

}  // namespace deck::wslenv

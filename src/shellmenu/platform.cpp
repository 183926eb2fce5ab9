#include "shellmenu/platform.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "datadir/datadir.h"

namespace deck::shellmenu {

namespace winreg = platform::winreg;

// ---- the hive as the Manager's registry ----

Result<ReadKeyResult> hiveRegistry::ReadKey(const std::string& path) {
  ReadKeyResult out;
  if (!hive_.KeyExists(path)) return out;
  out.exists = true;
  auto names = hive_.ValueNames(path);
  if (!names) {
    if (Is(names.error(), winreg::ErrNotExist())) return ReadKeyResult{};
    return Fail(names.error());
  }
  for (const auto& name : *names) {
    auto v = hive_.GetValue(path, name);
    if (!v) return Fail(Errorf("读取值 %q: %w", name, v.error()));
    Value one;
    one.Name = name;
    switch (v->type) {
      case winreg::ValueType::kString:
        one.Type = kRegSZ;
        one.Str = v->str;
        break;
      case winreg::ValueType::kExpandString:
        one.Type = kRegExpandSZ;
        one.Str = v->str;
        break;
      case winreg::ValueType::kDword:
        one.Type = kRegDword;
        one.Int = v->num;
        break;
      case winreg::ValueType::kQword:
        one.Type = kRegQword;
        one.Int = v->num;
        break;
      case winreg::ValueType::kMultiString:
        one.Type = kRegMultiSZ;
        one.Strs = v->multi;
        break;
      case winreg::ValueType::kBinary:
      case winreg::ValueType::kRaw:
        one.Type = v->type == winreg::ValueType::kBinary ? kRegBinary : v->rawType;
        if (v->bin.size() > kMaxRawBytes) {
          return Fail(Errorf("读取值 %q: %w", name, Errorf("值过大(%d 字节)", v->bin.size())));
        }
        one.Bin = v->bin;
        break;
    }
    out.values.push_back(std::move(one));
  }
  return out;
}

Result<std::vector<std::string>> hiveRegistry::SubKeys(const std::string& path) {
  auto subs = hive_.SubKeys(path);
  if (!subs && Is(subs.error(), winreg::ErrNotExist())) return std::vector<std::string>{};
  return subs;
}

Result<void> hiveRegistry::CreateKey(const std::string& path) {
  if (auto r = AssertOwned(path); !r) return r;
  return hive_.CreateKey(path);
}

Result<void> hiveRegistry::SetValue(const std::string& path, const Value& v) {
  if (auto r = AssertOwned(path); !r) return r;
  winreg::Value w;
  switch (v.Type) {
    case kRegSZ:
      w.type = winreg::ValueType::kString;
      w.str = v.Str;
      break;
    case kRegExpandSZ:
      w.type = winreg::ValueType::kExpandString;
      w.str = v.Str;
      break;
    case kRegBinary:
      w.type = winreg::ValueType::kBinary;
      w.bin = v.Bin;
      break;
    case kRegDword:
      w.type = winreg::ValueType::kDword;
      w.num = v.Int & 0xffffffffu;
      break;
    case kRegMultiSZ:
      w.type = winreg::ValueType::kMultiString;
      w.multi = v.Strs;
      break;
    case kRegQword:
      w.type = winreg::ValueType::kQword;
      w.num = v.Int;
      break;
    default:
      return Fail(Errorf("不支持的值类型 %d", v.Type));
  }
  // The key must exist already, as when opening it for writing.
  if (!hive_.KeyExists(path)) return Fail(winreg::ErrNotExist());
  return hive_.SetValue(path, v.Name, w);
}

Result<void> hiveRegistry::DeleteKey(const std::string& path) {
  if (auto r = AssertOwned(path); !r) return r;
  auto subs = hive_.SubKeys(path);
  if (!subs) {
    if (Is(subs.error(), winreg::ErrNotExist())) return {};
    return Fail(subs.error());
  }
  if (!subs->empty()) return Fail(Error("Access is denied. (the key has sub-keys)"));
  auto r = hive_.DeleteKey(path);
  if (!r && Is(r.error(), winreg::ErrNotExist())) return {};
  return r;
}

void hiveRegistry::Notify() {
  auto r = Project(*this, dirs_);
  std::lock_guard lock(mu_);
  projectionError_ = r ? std::string() : r.error().message();
}

std::string hiveRegistry::projectionError() const {
  std::lock_guard lock(mu_);
  return projectionError_;
}

Result<std::shared_ptr<Registry>> PlatformRegistry(const std::string& scriptDir) {
  return std::shared_ptr<Registry>(
      std::make_shared<hiveRegistry>(winreg::CurrentUser(), ProjectionDirs{defaultDataHome(), scriptDir}));
}

// ---- the file-manager projection ----

std::string defaultDataHome() {
  if (auto v = Getenv("XDG_DATA_HOME"); v && HasPrefix(*v, "/")) return *v;
  auto home = HomeDir();
  return JoinPath(home ? *home : std::string("/"), ".local/share");
}

std::string dolphinMenuPath(const std::string& dataHome) {
  return JoinPath(dataHome, "kio/servicemenus/kavra-deck.desktop");
}
std::string nautilusDir(const std::string& dataHome) { return JoinPath(dataHome, "nautilus/scripts/Kavra Deck"); }
std::string nemoActionsDir(const std::string& dataHome) { return JoinPath(dataHome, "nemo/actions"); }

namespace {

struct entry {
  std::string sub;     // sub-key name, also the script's name
  std::string label;   // one line
  std::string exe;     // absolute
  std::string prefix;  // the link up to the folder
  bool folder = false;      // under the folder root
  bool background = false;  // under the background root
};

std::string oneLine(std::string_view s) {
  std::string out;
  for (char c : s) out += (c == '\n' || c == '\r' || c == '\0') ? ' ' : c;
  return out;
}

std::string shellQuote(std::string_view s) { return "'" + ReplaceAll(s, "'", "'\\''") + "'"; }

// An argument of a desktop file's Exec line, quoted, then escaped as a
// desktop-file string.
std::string desktopExecArg(std::string_view s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
    if (c == '%') q += '%';
    q += c;
  }
  q += '"';
  return ReplaceAll(q, "\\", "\\\\");
}

std::string valueText(const std::vector<Value>& values, std::string_view name) {
  for (const auto& v : values) {
    if (EqualFold(v.Name, name) && (v.Type == kRegSZ || v.Type == kRegExpandSZ)) return v.Str;
  }
  return "";
}

Result<std::vector<entry>> readEntries(Registry& reg) {
  std::vector<entry> out;
  std::map<std::string, size_t> bySub;
  for (size_t r = 0; r < Roots().size(); ++r) {
    const std::string shell = Roots()[r] + "\\shell";
    auto subs = reg.SubKeys(shell);
    if (!subs) return Fail(subs.error());
    std::ranges::sort(*subs);
    for (const auto& sub : *subs) {
      // The name becomes a file name: keep to what our own keys look like.
      if (sub.empty() || sub.find_first_of("/\\\n\r") != std::string::npos || sub[0] == '.' ||
          !ValidTool(sub)) {
        continue;
      }
      auto item = reg.ReadKey(shell + "\\" + sub);
      auto cmd = reg.ReadKey(shell + "\\" + sub + "\\command");
      if (!item || !cmd || !item->exists || !cmd->exists) continue;
      const std::string command = valueText(cmd->values, "");
      const std::string exe = ExeFromCommand(command);
      const std::string prefix = cmdLinkPrefix(command);
      if (exe.empty() || !HasPrefix(exe, "/") || prefix.empty()) continue;
      if (exe.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos ||
          prefix.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
        continue;
      }
      auto it = bySub.find(sub);
      if (it == bySub.end()) {
        std::string label = oneLine(valueText(item->values, "MUIVerb"));
        if (label.empty()) label = sub;
        out.push_back({sub, label, exe, prefix});
        it = bySub.emplace(sub, out.size() - 1).first;
      }
      (r == 0 ? out[it->second].folder : out[it->second].background) = true;
    }
  }
  return out;
}

std::string entryScript(const entry& e) {
  return "#!/bin/sh\n"
         "# Kavra Deck folder menu entry, rewritten whenever the menu changes.\n"
         "dir=${1:-$PWD}\n"
         "case $dir in /*) ;; *) dir=$PWD/$dir ;; esac\n"
         "exec " + shellQuote(e.exe) + " " + shellQuote(e.prefix) + "\"$dir/.\"\n";
}

std::string nautilusScript(const std::string& script) {
  return "#!/bin/sh\n"
         "# Kavra Deck folder menu entry: the selected folder, else the open one.\n"
         "sel=$(printf '%s\\n' \"$NAUTILUS_SCRIPT_SELECTED_FILE_PATHS\" | head -n 1)\n"
         "if [ -n \"$sel\" ] && [ -d \"$sel\" ]; then exec " + shellQuote(script) + " \"$sel\"; fi\n"
         "exec " + shellQuote(script) + " \"$PWD\"\n";
}

std::string dolphinMenu(const std::vector<entry>& entries, const std::string& scriptDir) {
  std::string ids;
  for (const auto& e : entries) ids += e.sub + ";";
  std::string out =
      "[Desktop Entry]\n"
      "Type=Service\n"
      "MimeType=inode/directory;\n"
      // The first for KDE 5's older releases, the second for the later ones.
      "ServiceTypes=KonqPopupMenu/Plugin\n"
      "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
      "X-KDE-Submenu=Kavra Deck\n"
      "Actions=" + ids + "\n";
  for (const auto& e : entries) {
    out += "\n[Desktop Action " + e.sub + "]\n";
    out += "Name=" + e.label + "\n";
    out += "Exec=" + desktopExecArg(JoinPath(scriptDir, e.sub + ".sh")) + " %f\n";
  }
  return out;
}

std::string nemoAction(const entry& e, const std::string& script, bool background) {
  std::string out = "[Nemo Action]\n";
  out += "Name=" + ReplaceAll(e.label, "%", "%%") + "\n";
  out += "Comment=Kavra Deck\n";
  if (background) {
    out += "Exec=" + shellQuote(script) + " %P\nSelection=none\nExtensions=any;\n";
  } else {
    out += "Exec=" + shellQuote(script) + " %F\nSelection=s\nExtensions=dir;\n";
  }
  return out;
}

void removeQuietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

bool ourScriptName(std::string_view name) {
  return name.size() > 6 && name[0] >= '0' && name[0] <= '9' && name[1] >= '0' && name[1] <= '9' && name[2] == '-' &&
         HasSuffix(name, ".sh");
}

}  // namespace

std::vector<RegChange> ProjectionPreview(const Spec& spec, const ProjectionDirs& dirs) {
  std::vector<RegChange> out;
  auto file = [&](std::string path, std::string reader, std::string labels) {
    RegChange c;
    c.Op = "write-file";
    c.Key = std::move(path);
    c.Name = std::move(reader);
    c.Value = std::move(labels);
    c.Exists = Exists(c.Key);
    out.push_back(std::move(c));
  };
  std::vector<std::string> labels;
  for (const auto& it : spec.Items) labels.push_back(oneLine(it.Label));
  file(dolphinMenuPath(dirs.dataHome), "Dolphin", Join(labels, "; "));
  std::set<std::string> taken;
  for (size_t n = 0; n < spec.Items.size(); ++n) {
    const std::string sub = subKeyName(static_cast<int>(n + 1), spec.Items[n].ID);
    const std::string& label = labels[n];
    file(JoinPath(dirs.scriptDir, sub + ".sh"), "Dolphin, Nautilus, Nemo", label);
    std::string name = ReplaceAll(label, "/", "∕");
    if (!taken.insert(name).second) name += " (" + sub + ")";
    file(JoinPath(nautilusDir(dirs.dataHome), name), "Nautilus", label);
    file(JoinPath(nemoActionsDir(dirs.dataHome), "kavra-deck-" + sub + ".nemo_action"), "Nemo", label);
    file(JoinPath(nemoActionsDir(dirs.dataHome), "kavra-deck-" + sub + "-background.nemo_action"), "Nemo", label);
  }
  return out;
}

Result<void> Project(Registry& reg, const ProjectionDirs& dirs) {
  auto entries = readEntries(reg);
  if (!entries) return Fail(entries.error());

  // Our earlier files go first, so that removed entries disappear.
  if (auto list = ListDir(dirs.scriptDir)) {
    for (const auto& f : *list) {
      if (!f.is_dir && ourScriptName(f.name)) removeQuietly(JoinPath(dirs.scriptDir, f.name));
    }
  }
  if (auto list = ListDir(nemoActionsDir(dirs.dataHome))) {
    for (const auto& f : *list) {
      if (!f.is_dir && HasPrefix(f.name, "kavra-deck-") && HasSuffix(f.name, ".nemo_action")) {
        removeQuietly(JoinPath(nemoActionsDir(dirs.dataHome), f.name));
      }
    }
  }
  const std::string naut = nautilusDir(dirs.dataHome);
  if (auto list = ListDir(naut)) {
    for (const auto& f : *list) {
      if (!f.is_dir) removeQuietly(JoinPath(naut, f.name));
    }
  }
  removeQuietly(naut);  // only when empty
  removeQuietly(dolphinMenuPath(dirs.dataHome));
  if (entries->empty()) return {};

  if (auto r = MkdirAll(dirs.scriptDir, 0755); !r) return r;
  for (const auto& e : *entries) {
    const std::string script = JoinPath(dirs.scriptDir, e.sub + ".sh");
    if (auto r = atomicfile::WriteFile(script, entryScript(e), 0755); !r) return r;
  }
  if (auto r = MkdirAll(ParentDir(dolphinMenuPath(dirs.dataHome)), 0755); !r) return r;
  // Dolphin runs service menus from the user's folder only when executable.
  if (auto r = atomicfile::WriteFile(dolphinMenuPath(dirs.dataHome), dolphinMenu(*entries, dirs.scriptDir), 0755); !r) {
    return r;
  }
  if (auto r = MkdirAll(naut, 0755); !r) return r;
  std::set<std::string> taken;
  for (const auto& e : *entries) {
    std::string name = ReplaceAll(e.label, "/", "∕");
    if (!taken.insert(name).second) name += " (" + e.sub + ")";
    const std::string script = JoinPath(dirs.scriptDir, e.sub + ".sh");
    if (auto r = atomicfile::WriteFile(JoinPath(naut, name), nautilusScript(script), 0755); !r) return r;
  }
  const std::string nemo = nemoActionsDir(dirs.dataHome);
  if (auto r = MkdirAll(nemo, 0755); !r) return r;
  for (const auto& e : *entries) {
    const std::string script = JoinPath(dirs.scriptDir, e.sub + ".sh");
    if (e.folder) {
      if (auto r = atomicfile::WriteFile(JoinPath(nemo, "kavra-deck-" + e.sub + ".nemo_action"),
                                         nemoAction(e, script, false), 0644);
          !r) {
        return r;
      }
    }
    if (e.background) {
      if (auto r = atomicfile::WriteFile(JoinPath(nemo, "kavra-deck-" + e.sub + "-background.nemo_action"),
                                         nemoAction(e, script, true), 0644);
          !r) {
        return r;
      }
    }
  }
  return {};
}

}  // namespace deck::shellmenu

#include "teampack/deliver/deliver.h"

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "cfgedit/jsonedit.h"
#include "cfgedit/jsontree.h"
#include "configapply/revert.h"
#include "hooksmgr/hooksmgr.h"
#include "workstation/block.h"

namespace deck::teampack::deliver {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

Error unsupported(std::string_view mode) { return Errorf("不支持的落点模式 %q", mode); }

std::vector<std::string> keyPath(std::string_view locator) {
  const Located l = splitLocator(locator);
  std::vector<std::string> path = Split(l.head, ".");
  path.push_back(l.tail);
  return path;
}

std::optional<std::vector<std::string>> anyArgs(const std::vector<std::string>& args) {
  // A key without arguments matches entries with any arguments.
  if (args.empty()) return std::nullopt;
  return args;
}

hooksmgr::Key hookKey(const slot& s) { return hooksmgr::Key{s.event, s.matcher, s.command, anyArgs(s.args)}; }

std::vector<std::string> withEnv(std::vector<std::string> path) {
  path.emplace_back("env");
  return path;
}

// The new content of a file for one slot edit, or the editor's error.
Result<std::string> edited(const fileState& fs, const slot& s, const Item* item, const slot* prev) {
  if (s.mode == kModeBlock) {
    return item ? workstation::UpsertBlock(fs.cur, s.block, item->After) : workstation::RemoveBlock(fs.cur, s.block);
  }
  if (s.mode == kModeJSONKey && s.hook) {
    std::string text = fs.cur;
    if (prev || !item) {
      auto removed = hooksmgr::RenderRemove(text, {hookKey(prev ? *prev : s)});
      if (!removed) return removed;
      text = std::move(*removed);
    }
    if (!item) return text;
    return hooksmgr::RenderAdd(
        text, {hooksmgr::Entry{item->Event, item->Matcher, item->Command, item->Args, false, item->Timeout, false}});
  }
  if (s.mode == kModeJSONKey) {
    if (!item) return cfgedit::PatchJSON(fs.cur, {}, {s.jsonPath});
    return cfgedit::PatchJSON(fs.cur, {cfgedit::KV{s.jsonPath, cfgedit::Encodable::Raw(item->After)}});
  }
  if (s.mode == kModeTOMLTable) {
    cfgedit::TOMLDoc doc = cfgedit::ParseTOMLDoc(fs.cur);
    doc.RemoveTable(withEnv(s.tomlPath));
    if (!item) {
      doc.RemoveTable(s.tomlPath);
      return doc.String();
    }
    const std::vector<std::string> lines = Split(item->After, "\n");
    if (auto r = tomlRange(doc, s.tomlPath)) {
      doc.Lines.erase(doc.Lines.begin() + r->start, doc.Lines.begin() + r->last + 1);
      doc.Lines.insert(doc.Lines.begin() + r->start, lines.begin(), lines.end());
      doc.Reindex();
    } else {
      doc.AppendTable(lines.front(), std::vector<std::string>(lines.begin() + 1, lines.end()));
    }
    return doc.String();
  }
  return Fail(unsupported(s.mode));
}

}  // namespace

Result<FileRead> DefaultReader(const std::string& path) {
  auto info = Stat(path);
  if (!info) {
    if (info.error().Is(ErrNotExist())) return FileRead{};
    return Fail(info.error());
  }
  if (info->IsDir()) return Fail(Errorf("%s 是目录", path));
  if (info->size > kMaxToolFileBytes) return Fail(Errorf("%s 过大", path));
  auto data = ReadFile(path);
  if (!data) return Fail(data.error());
  return FileRead{std::move(*data), true};
}

Located splitLocator(std::string_view locator) {
  const size_t slash = locator.find('/');
  if (slash == std::string_view::npos) return {std::string(locator), ""};
  return {std::string(locator.substr(0, slash)), std::string(locator.substr(slash + 1))};
}

slot makeSlot(std::string_view kind, std::string_view locator, std::string_view mode, std::string_view event,
              std::string_view matcher, std::string_view command, const std::vector<std::string>& args) {
  slot s;
  s.mode = std::string(mode);
  if (mode == kModeJSONKey && kind == kKindHook) {
    s.hook = true;
    s.event = std::string(event);
    s.matcher = std::string(matcher);
    s.command = std::string(command);
    s.args = args;
  } else if (mode == kModeJSONKey) {
    s.jsonPath = keyPath(locator);
  } else if (mode == kModeTOMLTable) {
    s.tomlPath = keyPath(locator);
  } else if (mode == kModeBlock) {
    s.block = std::string(locator);
  }
  return s;
}

std::optional<TOMLLines> tomlRange(const cfgedit::TOMLDoc& doc, const std::vector<std::string>& path) {
  for (size_t i = 0; i < doc.Headers.size(); ++i) {
    const auto& h = doc.Headers[i];
    if (h.Array || h.Path != path) continue;
    const int limit = i + 1 < doc.Headers.size() ? doc.Headers[i + 1].Line : static_cast<int>(doc.Lines.size());
    TOMLLines r{h.Line, h.Line};
    for (const auto& kv : doc.KVs) {
      if (kv.Start > h.Line && kv.Start < limit && kv.End > r.last) r.last = kv.End;
    }
    return r;
  }
  return std::nullopt;
}

std::optional<std::string> tomlSlotText(const cfgedit::TOMLDoc& doc, const std::vector<std::string>& path) {
  auto lines = [&](const TOMLLines& r) {
    return Join(std::vector<std::string>(doc.Lines.begin() + r.start, doc.Lines.begin() + r.last + 1), "\n");
  };
  auto main = tomlRange(doc, path);
  if (!main) return std::nullopt;
  std::string text = lines(*main);
  if (auto env = tomlRange(doc, withEnv(path))) text += "\n\n" + lines(*env);
  return text;
}

Result<Probed> probe(const fileState& fs, const slot& s) {
  if (s.mode == kModeFile) {
    if (!fs.exists || fs.deleted) return Probed{};
    return Probed{true, hashFileText(fs.cur)};
  }
  if (s.mode == kModeBlock) {
    const std::string start = workstation::StartMarker(s.block), end = workstation::EndMarker(s.block);
    const size_t at = fs.cur.find(start);
    if (at == std::string::npos) return Probed{};
    const size_t stop = fs.cur.find(end, at);
    if (stop == std::string::npos) return Fail(Errorf("找到 %s 却没有配对的结束标记", start));
    return Probed{true, hashBlock(std::string_view(fs.cur).substr(at, stop + end.size() - at))};
  }
  if (s.mode == kModeJSONKey) {
    std::string_view text = fs.cur;
    if (text.starts_with(kBOM)) text.remove_prefix(kBOM.size());
    if (TrimSpace(text).empty()) return Probed{};
    if (!cfgedit::ValidateJSONC(text)) return Fail(Error("现有文件不是合法的 JSON"));
    if (s.hook) {
      auto entries = hooksmgr::RenderList(fs.cur);
      if (!entries) return Fail(entries.error());
      for (const auto& e : *entries) {
        if (e.Event == s.event && e.Matcher == s.matcher && e.Command == s.command && e.Args == s.args) {
          return Probed{true, configapply::HashContent(hookCanon(e.Event, e.Matcher, e.Command, e.Args, e.Timeout))};
        }
      }
      return Probed{};
    }
    auto raw = cfgedit::GetJSON(fs.cur, s.jsonPath);
    if (!raw) return Probed{};
    return Probed{true, hashJSONText(*raw)};
  }
  if (s.mode == kModeTOMLTable) {
    auto text = tomlSlotText(cfgedit::ParseTOMLDoc(fs.cur), s.tomlPath);
    if (!text) return Probed{};
    return Probed{true, hashTOMLText(*text)};
  }
  return Fail(unsupported(s.mode));
}

Result<void> upsertInto(fileState& fs, const Item& item, const slot* prev) {
  const slot s = makeSlot(item.Kind, item.Locator, item.Mode, item.Event, item.Matcher, item.Command, item.Args);
  if (s.mode == kModeFile) {
    fs.cur = item.After;
    fs.deleted = false;
    if (!fs.exists) fs.perm = item.Perm;
    fs.touched = true;
    return {};
  }
  auto text = edited(fs, s, &item, prev);
  if (!text) return Fail(text.error());
  fs.cur = std::move(*text);
  fs.touched = true;
  return {};
}

Result<void> removeFrom(fileState& fs, const slot& s) {
  if (s.mode == kModeFile) {
    fs.deleted = true;
    fs.touched = true;
    return {};
  }
  auto text = edited(fs, s, nullptr, nullptr);
  if (!text) return Fail(text.error());
  fs.cur = std::move(*text);
  fs.touched = true;
  return {};
}

}  // namespace deck::teampack::deliver

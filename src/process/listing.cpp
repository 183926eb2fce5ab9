#include "process/listing.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/fmt.h"
#include "base/strings.h"

extern char** environ;

namespace deck::process {

const std::map<std::string, std::string> toolImages = {
    {"quarn", "quarn"},       {"claude", "claude"},     {"codex", "codex"},       {"gemini", "gemini"},
    {"pclaw", "picoclaw"},    {"nclaw", "nullclaw"},    {"zeroclaw", "zeroclaw"}, {"openclaw", "openclaw"},
};

const std::map<std::string, std::string> hostImages = {{"node", "node"}, {"bun", "bun"}};

const std::map<std::string, std::vector<std::string>> hostMarkers = {
    {"claude", {"node_modules/@anthropic-ai/claude-code/"}},
    {"codex", {"node_modules/@openai/codex/"}},
    {"gemini", {"node_modules/@google/gemini-cli/"}},
    {"openclaw", {"node_modules/openclaw/"}},
};

std::chrono::milliseconds queryTimeout{5000};

void to_json(nlohmann::ordered_json& j, const ProcessInfo& p) {
  j = nlohmann::ordered_json::object();
  j["pid"] = p.PID;
  j["tool"] = p.Tool;
  j["command"] = p.Command;
  j["status"] = p.Status;
  j["memory"] = p.Memory;
  j["since"] = p.Since;
  if (p.PPID != 0) j["ppid"] = p.PPID;
  if (!p.Image.empty()) j["image"] = p.Image;
  if (!p.Host.empty()) j["host"] = p.Host;
  j["cwd"] = p.Cwd;
}

namespace {

// The first max characters of s and "…" when s is longer.
std::string CutRunes(std::string_view s, std::size_t max) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max && pos < s.size(); ++n) {
    auto r = DecodeRune(s, pos);
    pos += std::max<std::size_t>(r.size, 1);
  }
  if (pos >= s.size()) return std::string(s);
  return std::string(s.substr(0, pos)) + "…";
}

std::string Slashed(std::string_view s) { return ReplaceAll(ToLowerASCII(s), "\\", "/"); }

}  // namespace

std::vector<std::string> watchedImages() {
  std::set<std::string> names;
  for (const auto* table : {&toolImages, &hostImages}) {
    for (const auto& [image, _] : *table) {
      names.insert(image);
      names.insert(image + ".exe");
    }
  }
  return {names.begin(), names.end()};
}

std::string imageBase(std::string_view name) {
  std::string base = ToLowerASCII(TrimSpace(name));
  if (auto cut = base.find_last_of("/\\"); cut != std::string::npos) base.erase(0, cut + 1);
  if (HasSuffix(base, ".exe")) base.resize(base.size() - 4);
  return base;
}

bool isStorePackaged(std::string_view commandLine) {
  return Contains(Slashed(commandLine), "/program files/windowsapps/");
}

std::pair<std::string, std::string> matchTool(const rawProc& p) {
  const std::string base = imageBase(p.Name);
  if (auto it = toolImages.find(base); it != toolImages.end()) {
    // The Store's copies run sandboxed and are not ours to list or end.
    if (hooks().os() == "windows" && isStorePackaged(p.CommandLine)) return {};
    return {it->second, ""};
  }
  auto host = hostImages.find(base);
  if (host == hostImages.end()) return {};
  const std::string cmd = Slashed(p.CommandLine);
  const std::string script = Slashed(p.Script);
  for (const auto& [tool, markers] : hostMarkers) {  // sorted by tool id
    for (const auto& m : markers) {
      if (Contains(cmd, m) || (!script.empty() && Contains(script, m))) return {tool, host->second};
    }
  }
  return {};
}

std::vector<ProcessInfo> classify(const std::vector<rawProc>& rows) {
  std::map<int, hit> hits;
  for (const auto& p : rows) {
    if (p.PID <= 0) continue;
    auto [tool, host] = matchTool(p);
    if (!tool.empty()) hits[p.PID] = hit{p, tool, host};
  }
  std::vector<ProcessInfo> out;
  for (const auto& [pid, h] : hits) {
    // Only the outermost process of a tool's tree: a host's workers or a
    // wrapper's real program show as the one entry.
    if (h.p.PPID != pid) {
      auto parent = hits.find(h.p.PPID);
      if (parent != hits.end() && parent->second.tool == h.tool) continue;
    }
    ProcessInfo info;
    info.PID = pid;
    info.Tool = h.tool;
    info.Command = CutRunes(h.p.CommandLine, 2000);
    info.Memory = h.p.Memory;
    if (!h.p.Created.IsZero()) info.Since = FormatRFC3339(h.p.Created);
    info.PPID = h.p.PPID;
    info.Image = h.p.Name;
    info.Host = h.host;
    out.push_back(std::move(info));
  }
  std::stable_sort(out.begin(), out.end(), [](const ProcessInfo& a, const ProcessInfo& b) {
    return a.Tool != b.Tool ? a.Tool < b.Tool : a.PID < b.PID;
  });
  return out;
}

// ---- the Windows query ----

namespace {

std::string WinJoin(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty() && out.back() != '\\') out += '\\';
    out += p;
  }
  return out;
}

}  // namespace

std::string powershellPath() {
  if (auto root = hooks().getenv("SystemRoot"); root && !root->empty()) {
    std::string p = WinJoin({*root, "System32", "WindowsPowerShell", "v1.0", "powershell.exe"});
    if (hooks().fileExists(p)) return p;
  }
  return "powershell.exe";
}

std::string system32(std::string_view name) {
  if (auto root = hooks().getenv("SystemRoot"); root && !root->empty()) {
    std::string p = WinJoin({*root, "System32", name});
    if (hooks().fileExists(p)) return p;
  }
  return std::string(name);
}

namespace {

// Both scripts differ only in the columns they select.
std::string ListScriptSelecting(std::string_view columns) {
  return std::string(
             "$ErrorActionPreference = 'Stop'\n"
             "$names = @($env:DECK_PROC_NAMES -split ',' | ForEach-Object { $_.Trim().ToLowerInvariant() } | "
             "Where-Object { $_ -match '^[a-z0-9._-]+$' })\n"
             "if ($names.Count -eq 0) { Write-Output '[]'; exit 0 }\n"
             "$filter = ($names | ForEach-Object { \"Name='\" + $_ + \"'\" }) -join ' OR '\n"
             "$rows = @(Get-CimInstance -ClassName Win32_Process -Filter $filter | Select-Object ") +
         std::string(columns) +
         "@{Name='CreationDate'; Expression={ if ($_.CreationDate) { $_.CreationDate.ToUniversalTime().ToString('o') } "
         "else { '' } }})\n"
         "ConvertTo-Json -InputObject $rows -Compress -Depth 2\n";
}

}  // namespace

const std::string listScript = ListScriptSelecting("ProcessId, ParentProcessId, Name, CommandLine, WorkingSetSize, ");
const std::string listScriptLite = ListScriptSelecting("ProcessId, ParentProcessId, Name, ");

QueryCommand buildListCmdScript(const Context& ctx, const std::vector<std::string>& names, std::string_view script) {
  (void)ctx;  // the runner is handed the context itself
  QueryCommand c;
  c.program = powershellPath();
  c.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", std::string(script)};
  for (char** e = environ; e && *e; ++e) c.env.emplace_back(*e);
  c.env.push_back("DECK_PROC_NAMES=" + Join(names, ","));
  return c;
}

QueryCommand buildListCmd(const Context& ctx, const std::vector<std::string>& names) {
  return buildListCmdScript(ctx, names, listScript);
}

QueryCommand buildListCmdLite(const Context& ctx, const std::vector<std::string>& names) {
  return buildListCmdScript(ctx, names, listScriptLite);
}

namespace {

// Go's encoding/json: keys match exactly, else ignoring case; null keeps the zero value.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFoldASCII(it.key(), key)) return &*it;
  }
  return nullptr;
}

std::string TypeName(const nlohmann::json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  return "object";
}

Error FieldError(const nlohmann::json& v, std::string_view field, std::string_view type) {
  return Errorf("json: cannot unmarshal %s into Go struct field cimRow.%s of type %s", TypeName(v), field, type);
}

template <class T>
Result<void> ReadInt(const nlohmann::json& obj, std::string_view key, std::string_view type, T* out) {
  const nlohmann::json* v = Member(obj, key);
  if (!v || v->is_null()) return {};
  if (v->is_number_integer() || v->is_number_unsigned()) {
    if (v->is_number_unsigned()) {
      const auto u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return Fail(FieldError(*v, key, type));
      *out = static_cast<T>(u);
    } else {
      const auto i = v->get<int64_t>();
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
        return Fail(FieldError(*v, key, type));
      }
      *out = static_cast<T>(i);
    }
    return {};
  }
  return Fail(FieldError(*v, key, type));
}

Result<void> ReadString(const nlohmann::json& obj, std::string_view key, std::string* out) {
  const nlohmann::json* v = Member(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return Fail(FieldError(*v, key, "string"));
  *out = v->get<std::string>();
  return {};
}

Result<cimRow> DecodeRow(const nlohmann::json& v) {
  cimRow row;
  if (v.is_null()) return row;
  if (!v.is_object()) return Fail(Errorf("json: cannot unmarshal %s into Go value of type process.cimRow", TypeName(v)));
  if (auto r = ReadInt(v, "ProcessId", "int", &row.ProcessID); !r) return Fail(r.error());
  if (auto r = ReadInt(v, "ParentProcessId", "int", &row.ParentProcessID); !r) return Fail(r.error());
  if (auto r = ReadString(v, "Name", &row.Name); !r) return Fail(r.error());
  if (auto r = ReadString(v, "CommandLine", &row.CommandLine); !r) return Fail(r.error());
  if (auto r = ReadString(v, "CreationDate", &row.CreationDate); !r) return Fail(r.error());
  if (auto r = ReadInt(v, "WorkingSetSize", "uint64", &row.WorkingSetSize); !r) return Fail(r.error());
  return row;
}

}  // namespace

Result<std::vector<rawProc>> parseCIMJSON(std::string_view out) {
  if (HasPrefix(out, "\xEF\xBB\xBF")) out.remove_prefix(3);
  out = TrimSpace(out);
  if (out.empty() || out == "null") return std::vector<rawProc>{};
  if (out.front() != '[' && out.front() != '{') return Fail(Error("unexpected process query output"));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(out);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
  std::vector<nlohmann::json> items;
  if (doc.is_array()) {
    items.assign(doc.begin(), doc.end());
  } else {
    items.push_back(doc);
  }
  std::vector<rawProc> rows;
  for (const auto& item : items) {
    auto row = DecodeRow(item);
    if (!row) return Fail(row.error());
    rawProc p;
    p.PID = row->ProcessID;
    p.PPID = row->ParentProcessID;
    p.Name = row->Name;
    p.CommandLine = row->CommandLine;
    p.Created = parseCreationDate(row->CreationDate);
    p.Memory = row->WorkingSetSize;
    rows.push_back(std::move(p));
  }
  return rows;
}

Time parseCreationDate(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return Time();
  if (auto t = ParseRFC3339(text)) return *t;
  auto at = text.find("Date(");
  if (at == std::string_view::npos) return Time();
  std::string_view rest = text.substr(at + 5);
  rest = rest.substr(0, rest.find_first_of(")+-"));
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ms);
  if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size()) return Time();
  return Time::FromUnixMilli(ms).Local();
}

Error queryFailedErr(const Error& runErr, std::string_view stderrText) {
  std::string text = CutRunes(TrimSpace(stderrText), 300);
  if (!text.empty()) return Errorf("process query failed: %s: %w", text, runErr);
  return Errorf("process query failed: %w", runErr);
}

uint64_t parseTasklistMem(std::string_view text) {
  text = TrimSpace(text);
  text = TrimSuffix(text, " K");
  std::string digits = ReplaceAll(text, ",", "");
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return n * 1024;
}

namespace {

// Comma-separated records, as many fields as each has, quotes taken
// leniently: a quote inside a field is kept as written.
std::vector<std::vector<std::string>> ReadCSV(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    std::vector<std::string> rec;
    bool line_end = false;
    while (!line_end) {
      std::string field;
      if (i < n && text[i] == '"') {
        ++i;
        for (;;) {
          if (i >= n) {
            line_end = true;
            break;
          }
          char c = text[i];
          if (c == '"') {
            if (i + 1 < n && text[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            std::size_t j = i + 1;
            if (j < n && text[j] == '\r' && j + 1 < n && text[j + 1] == '\n') ++j;
            if (j >= n || text[j] == ',' || text[j] == '\n') {
              i = j;
              break;
            }
            field += '"';  // a stray quote
            ++i;
            continue;
          }
          field += c;
          ++i;
        }
      } else {
        while (i < n && text[i] != ',' && text[i] != '\n') field += text[i++];
        if (!field.empty() && field.back() == '\r' && (i >= n || text[i] == '\n')) field.pop_back();
      }
      rec.push_back(std::move(field));
      if (i >= n) {
        line_end = true;
      } else if (text[i] == ',') {
        ++i;
      } else if (text[i] == '\n') {
        ++i;
        line_end = true;
      }
    }
    // Blank lines are no records.
    if (!(rec.size() == 1 && rec[0].empty())) records.push_back(std::move(rec));
  }
  return records;
}

}  // namespace

std::vector<rawProc> parseTasklistCSV(std::string_view text, const std::optional<std::set<std::string>>& wanted) {
  std::vector<rawProc> rows;
  for (const auto& rec : ReadCSV(text)) {
    if (rec.size() < 5) continue;
    const std::string name(TrimSpace(rec[0]));
    if (wanted && !wanted->contains(ToLowerASCII(name))) continue;
    const std::string_view pid_text = TrimSpace(rec[1]);
    int pid = 0;
    auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (pid_text.empty() || ec != std::errc() || end != pid_text.data() + pid_text.size()) continue;
    rawProc p;
    p.PID = pid;
    p.Name = name;
    p.Memory = parseTasklistMem(rec[4]);
    rows.push_back(std::move(p));
  }
  return rows;
}

Result<std::vector<rawProc>> tasklistFallback(const Context& ctx, const std::vector<std::string>& names) {
  const Context limited = ctx.WithTimeout(queryTimeout);
  QueryCommand cmd;
  cmd.program = system32("tasklist.exe");
  cmd.args = {"/FO", "CSV", "/NH"};
  QueryOutput out = hooks().run(limited, cmd, false);
  if (out.runErr) return Fail(Errorf("tasklist: %w", *out.runErr));
  std::set<std::string> wanted;
  for (const auto& n : names) wanted.insert(ToLowerASCII(TrimSpace(n)));
  return parseTasklistCSV(out.out, wanted);
}

Result<rawListing> platformListWith(const Context& ctx, const std::vector<std::string>& names, listCmdBuilder build) {
  if (hooks().os() != "windows") {
    auto rows = procTable(names);
    if (!rows) return Fail(rows.error());
    return rawListing{std::move(*rows), false};
  }
  const Context limited = ctx.WithTimeout(queryTimeout);
  const QueryCommand cmd = build(limited, names);
  QueryOutput out = hooks().run(limited, cmd, false);
  if (out.runErr) {
    if (auto e = limited.Err(); e && e->Is(ErrContextDeadlineExceeded())) {
      return Fail(Errorf("process query timed out after %s", queryTimeout));
    }
    Error queryErr = queryFailedErr(*out.runErr, out.err);
    auto fallback = tasklistFallback(ctx, names);
    if (fallback) return rawListing{std::move(*fallback), true};
    Error second = Errorf("tasklist fallback failed: %w", fallback.error());
    return Fail(Error(queryErr.message() + "\n" + second.message(), std::vector<Error>{queryErr, second}));
  }
  auto rows = parseCIMJSON(out.out);
  if (!rows) return Fail(rows.error());
  return rawListing{std::move(*rows), false};
}

Result<rawListing> platformList(const Context& ctx, const std::vector<std::string>& names) {
  return platformListWith(ctx, names, buildListCmd);
}

Result<ListResult> List(const Context& ctx, const std::vector<std::string>& names) {
  auto rows = platformListWith(ctx, names, buildListCmdLite);
  if (!rows) return Fail(rows.error());
  ListResult out;
  out.degraded = rows->degraded;
  for (const auto& r : rows->procs) out.procs.push_back(Proc{r.PID, r.PPID, r.Name, r.Created});
  return out;
}

}  // namespace deck::process

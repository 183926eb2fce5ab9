#include "contextdiet/contextdiet.h"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "base/fmt.h"

namespace deck::contextdiet {

namespace sj = simdjson::ondemand;
using Json = nlohmann::ordered_json;

namespace {

// The text of the value under the cursor, as written (the value is consumed).
bool rawOf(sj::value v, std::string_view& out) {
  sj::json_type type;
  if (v.type().get(type)) return false;
  bool ok = true;
  if (type == sj::json_type::object) {
    sj::object o;
    ok = !v.get_object().get(o) && !o.raw_json().get(out);
  } else if (type == sj::json_type::array) {
    sj::array a;
    ok = !v.get_array().get(a) && !a.raw_json().get(out);
  } else {
    out = v.raw_json_token();
  }
  // The spans run up to the next token; the value ends before the white space.
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t' || out.back() == '\n' || out.back() == '\r')) {
    out.remove_suffix(1);
  }
  return ok && !out.empty();
}

// A span of the body's padded buffer, parsed on its own: the bytes after it
// are still the buffer's, so no copy is needed.
struct Buffer {
  simdjson::padded_string text;
  simdjson::padded_string_view view(std::string_view span) const {
    const char* end = text.data() + text.size() + simdjson::SIMDJSON_PADDING;
    return simdjson::padded_string_view(span.data(), span.size(), static_cast<size_t>(end - span.data()));
  }
};

struct Parsers {
  sj::parser top, list, item;
};

Parsers& parsers() {
  thread_local Parsers p;
  return p;
}

// A nullable string field: null and absent read as empty; any other type fails.
bool optString(sj::value v, std::string& out) {
  bool null = false;
  if (!v.is_null().get(null) && null) return true;
  std::string_view s;
  if (v.get_string().get(s)) return false;
  out.assign(s);
  return true;
}

// The system and developer messages of a Chat "messages" list; 0 when the
// list does not read as role and content objects.
int64_t systemMessagesBytes(const Buffer& buf, std::string_view raw) {
  sj::document doc;
  if (parsers().list.iterate(buf.view(raw)).get(doc)) return 0;
  sj::array arr;
  if (doc.get_array().get(arr)) return 0;
  int64_t sum = 0;
  for (auto el : arr) {
    sj::value v;
    if (el.get(v)) return 0;
    bool null = false;
    if (!v.is_null().get(null) && null) continue;
    sj::object o;
    if (v.get_object().get(o)) return 0;
    std::string role;
    int64_t content = 0;
    for (auto field : o) {
      std::string_view key;
      if (field.unescaped_key().get(key)) return 0;
      sj::value fv;
      if (field.value().get(fv)) return 0;
      if (key == "role") {
        if (!optString(fv, role)) return 0;
      } else if (key == "content") {
        std::string_view c;
        if (!rawOf(fv, c)) return 0;
        content = static_cast<int64_t>(c.size());
      }
    }
    if (role == "system" || role == "developer") sum += content;
  }
  return sum;
}

struct toolDef {
  std::string Name;
  bool DeferLoading = false;
  std::string FunctionName;
  std::vector<std::string_view> FunctionDeclarations;
};

bool readToolDef(const Buffer& buf, std::string_view raw, toolDef& def) {
  sj::document doc;
  if (parsers().item.iterate(buf.view(raw)).get(doc)) return false;
  sj::object o;
  if (doc.get_object().get(o)) return false;
  for (auto field : o) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    sj::value v;
    if (field.value().get(v)) return false;
    bool null = false;
    if (!v.is_null().get(null) && null) continue;
    if (key == "name") {
      if (!optString(v, def.Name)) return false;
    } else if (key == "defer_loading") {
      if (v.get_bool().get(def.DeferLoading)) return false;
    } else if (key == "function") {
      sj::object fn;
      if (v.get_object().get(fn)) return false;
      for (auto ff : fn) {
        std::string_view fk;
        if (ff.unescaped_key().get(fk)) return false;
        if (fk != "name") continue;
        sj::value nv;
        if (ff.value().get(nv) || !optString(nv, def.FunctionName)) return false;
      }
    } else if (key == "functionDeclarations") {
      sj::array decls;
      if (v.get_array().get(decls)) return false;
      for (auto d : decls) {
        sj::value dv;
        std::string_view draw;
        if (d.get(dv) || !rawOf(dv, draw)) return false;
        def.FunctionDeclarations.push_back(draw);
      }
    }
  }
  return true;
}

std::string declarationName(const Buffer& buf, std::string_view raw) {
  sj::document doc;
  if (parsers().item.iterate(buf.view(raw)).get(doc)) return "";
  sj::object o;
  if (doc.get_object().get(o)) return "";
  std::string name;
  for (auto field : o) {
    std::string_view key;
    sj::value v;
    if (field.unescaped_key().get(key) || field.value().get(v)) return "";
    if (key == "name" && !optString(v, name)) return "";
  }
  return name;
}

void addTool(Sample& s, const std::string& name, size_t bytes, bool deferred) {
  ++s.ToolCount;
  if (deferred) ++s.DeferredCount;
  ServerStat& st = s.Servers[ServerOf(name)];
  ++st.Tools;
  st.Bytes += static_cast<int64_t>(bytes);
}

// Reads the tools list; false when it is not a list. `count` is its length.
bool readTools(const Buffer& buf, std::string_view raw, Sample& s, size_t& count) {
  sj::document doc;
  if (parsers().list.iterate(buf.view(raw)).get(doc)) return false;
  sj::array arr;
  if (doc.get_array().get(arr)) return false;
  std::vector<std::string_view> elements;
  for (auto el : arr) {
    sj::value v;
    std::string_view er;
    if (el.get(v) || !rawOf(v, er)) return false;
    elements.push_back(er);
  }
  count = elements.size();
  s.ToolsBytes = static_cast<int64_t>(raw.size());
  for (std::string_view er : elements) {
    toolDef def;
    if (!readToolDef(buf, er, def)) {
      addTool(s, "", er.size(), false);
    } else if (!def.FunctionDeclarations.empty()) {
      for (std::string_view d : def.FunctionDeclarations) addTool(s, declarationName(buf, d), d.size(), false);
    } else {
      addTool(s, def.Name.empty() ? def.FunctionName : def.Name, er.size(), def.DeferLoading);
    }
  }
  return true;
}

}  // namespace

std::string ServerOf(std::string_view name) {
  constexpr std::string_view kPrefix = "mcp__";
  if (!name.starts_with(kPrefix)) return "";
  std::string_view rest = name.substr(kPrefix.size());
  auto pos = rest.find("__", 1);
  return std::string(pos == std::string_view::npos ? rest : rest.substr(0, pos));
}

std::optional<Sample> Analyze(std::string_view body) {
  Buffer buf{simdjson::padded_string(body)};
  sj::document doc;
  if (parsers().top.iterate(buf.text).get(doc)) return std::nullopt;
  sj::object obj;
  if (doc.get_object().get(obj)) return std::nullopt;

  // The keys that matter, last one winning as a decoder would take it.
  std::map<std::string_view, std::string_view> raw;
  static constexpr std::string_view kKeys[] = {"messages", "input",      "contents",          "system",
                                               "instructions", "systemInstruction", "system_instruction", "tools"};
  for (auto field : obj) {
    std::string_view key;
    sj::value v;
    if (field.unescaped_key().get(key) || field.value().get(v)) return std::nullopt;
    std::string_view r;
    if (!rawOf(v, r)) return std::nullopt;
    if (std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys)) raw[key] = r;
  }

  Sample s;
  s.TotalBytes = static_cast<int64_t>(body.size());
  bool has_messages = false;
  for (std::string_view key : {"messages", "input", "contents"}) {
    if (auto it = raw.find(key); it != raw.end()) {
      s.MessagesBytes += static_cast<int64_t>(it->second.size());
      has_messages = true;
    }
  }
  for (std::string_view key : {"system", "instructions", "systemInstruction", "system_instruction"}) {
    if (auto it = raw.find(key); it != raw.end() && it->second != "null") {
      s.SystemBytes += static_cast<int64_t>(it->second.size());
    }
  }
  int64_t system_messages = 0;
  if (auto it = raw.find("messages"); it != raw.end()) system_messages = systemMessagesBytes(buf, it->second);
  s.SystemBytes += system_messages;
  size_t tool_elements = 0;
  if (auto it = raw.find("tools"); it != raw.end()) {
    Sample tools_only;
    if (readTools(buf, it->second, tools_only, tool_elements)) {
      s.ToolsBytes = tools_only.ToolsBytes;
      s.ToolCount = tools_only.ToolCount;
      s.DeferredCount = tools_only.DeferredCount;
      s.Servers = std::move(tools_only.Servers);
    }
  }
  if (!has_messages && tool_elements == 0) return std::nullopt;
  if (system_messages < s.MessagesBytes) s.MessagesBytes -= system_messages;
  return s;
}

std::vector<std::string> Sample::ServerNames() const {
  std::vector<std::pair<std::string, int64_t>> named;
  bool unnamed = false;
  for (const auto& [name, st] : Servers) {
    if (name.empty()) {
      unnamed = true;
    } else {
      named.emplace_back(name, st.Bytes);
    }
  }
  std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (auto& [name, bytes] : named) out.push_back(std::move(name));
  if (unnamed) out.emplace_back();
  return out;
}

std::string fmtK(int64_t n) {
  if (n < 1000) return Sprintf("%d", n);
  return Sprintf("%.1fk", static_cast<double>(n) / 1000);
}

ToolReport summarize(std::string tool, const std::vector<Sample>& samples) {
  ToolReport r;
  r.Tool = std::move(tool);
  const auto n = static_cast<int64_t>(samples.size());
  r.Samples = static_cast<int>(n);
  if (n == 0) return r;
  int64_t total = 0, tools = 0, system = 0, messages = 0, count = 0, deferred = 0;
  std::map<std::string, ServerStat> servers;
  for (const auto& s : samples) {
    if (s.At.After(r.LastAt)) r.LastAt = s.At;
    total += s.TotalBytes;
    tools += s.ToolsBytes;
    system += s.SystemBytes;
    messages += s.MessagesBytes;
    count += s.ToolCount;
    deferred += s.DeferredCount;
    for (const auto& [name, st] : s.Servers) {
      servers[name].Tools += st.Tools;
      servers[name].Bytes += st.Bytes;
    }
  }
  r.AvgTotalTokens = total / n / 4;
  r.AvgToolsTokens = tools / n / 4;
  r.AvgSystemTokens = system / n / 4;
  r.AvgMessagesTokens = messages / n / 4;
  r.AvgToolCount = static_cast<int>(count / n);
  if (total > 0) {
    r.ToolsShare = static_cast<double>(tools) / static_cast<double>(total);
    r.SystemShare = static_cast<double>(system) / static_cast<double>(total);
    r.MessagesShare = static_cast<double>(messages) / static_cast<double>(total);
  }
  if (count > 0) r.DeferredShare = static_cast<double>(deferred) / static_cast<double>(count);
  for (const auto& [name, st] : servers) {
    ServerReport sr;
    sr.Name = name;
    sr.AvgTools = static_cast<int>(st.Tools / n);
    sr.AvgTokens = st.Bytes / n / 4;
    sr.Share = total > 0 ? static_cast<double>(st.Bytes) / static_cast<double>(total) : 0;
    r.Servers.push_back(std::move(sr));
  }
  std::stable_sort(r.Servers.begin(), r.Servers.end(), [](const ServerReport& a, const ServerReport& b) {
    if (a.Name.empty() != b.Name.empty()) return !a.Name.empty();
    return a.AvgTokens > b.AvgTokens;
  });
  r.advice = advise(r);
  return r;
}

std::vector<Advice> advise(const ToolReport& r) {
  std::vector<Advice> out;
  for (const auto& s : r.Servers) {
    if (s.Name.empty() || s.AvgTokens < 5000) continue;
    out.push_back({"heavy_server", s.Name,
                   Sprintf("MCP 服务器「%s」的 %d 个工具定义每次请求约 %s tokens(占 %.0f%%)。这次任务用不到它的话,先在项目里停用。",
                           s.Name, s.AvgTools, fmtK(s.AvgTokens), 100 * s.Share),
                   Sprintf("The %d tool definitions of MCP server \"%s\" take about %s tokens per request (%.0f%%). If "
                           "this task does not need it, turn it off in the project first.",
                           s.AvgTools, s.Name, fmtK(s.AvgTokens), 100 * s.Share)});
  }
  if (r.AvgToolCount >= 30 && r.DeferredShare < 0.5) {
    out.push_back({"no_deferral", "",
                   Sprintf("%d 个工具定义全量随每次请求发送,没有按需加载。经代理转发时部分 CLI 会关闭工具搜索;"
                           "把不常用的服务器移到子代理,或按项目启用。",
                           r.AvgToolCount),
                   Sprintf("All %d tool definitions go with every request, none loaded on demand. Some CLIs turn tool "
                           "search off behind a proxy; move the servers used rarely into a subagent, or enable them per "
                           "project.",
                           r.AvgToolCount)});
  }
  if (out.empty() && r.ToolsShare >= 0.25 && r.AvgToolsTokens >= 10000) {
    out.push_back({"many_tools", "",
                   Sprintf("工具定义占每次请求的 %.0f%%(约 %s tokens),超过 1/4。精简 MCP 服务器最见效。",
                           100 * r.ToolsShare, fmtK(r.AvgToolsTokens)),
                   Sprintf("Tool definitions make up %.0f%% of every request (about %s tokens), over a quarter. Fewer MCP "
                           "servers help most.",
                           100 * r.ToolsShare, fmtK(r.AvgToolsTokens))});
  }
  if (r.AvgSystemTokens >= 8000) {
    out.push_back({"system_heavy", "",
                   Sprintf("系统提示词约 %s tokens。看看项目说明与规则文件是否有可以精简的段落。", fmtK(r.AvgSystemTokens)),
                   Sprintf("The system prompt is about %s tokens. See whether the project notes and rule files have "
                           "parts to cut.",
                           fmtK(r.AvgSystemTokens))});
  }
  if (out.empty()) {
    out.push_back({"fine", "",
                   Sprintf("上下文开销健康:工具定义只占 %.0f%%,系统提示词约 %s tokens。", 100 * r.ToolsShare,
                           fmtK(r.AvgSystemTokens)),
                   Sprintf("The context overhead is healthy: tool definitions are only %.0f%%, the system prompt about %s "
                           "tokens.",
                           100 * r.ToolsShare, fmtK(r.AvgSystemTokens))});
  }
  return out;
}

Collector::Collector(std::chrono::nanoseconds min_gap, size_t keep, std::function<Time()> now)
    : MinGap(min_gap), Keep(keep == 0 ? 1 : keep), now_(std::move(now)) {}

void Collector::Observe(std::string_view tool, std::string_view body) {
  if (body.empty()) return;
  const Time t = now();
  const std::string_view key = tool.empty() ? std::string_view("unknown") : tool;
  {
    std::lock_guard lock(mu_);
    auto it = lastAt_.find(key);
    if (it != lastAt_.end()) {
      if ((t - it->second) < MinGap) return;
      it->second = t;
    } else {
      lastAt_.emplace(std::string(key), t);
    }
  }
  std::optional<Sample> s = Analyze(body);
  if (!s) return;
  s->At = t;
  std::lock_guard lock(mu_);
  auto it = perTool_.find(key);
  if (it == perTool_.end()) it = perTool_.emplace(std::string(key), ring{}).first;
  ring& r = it->second;
  if (r.buf.size() < Keep) {
    r.buf.push_back(std::move(*s));
  } else {
    r.buf[r.next] = std::move(*s);
    r.next = (r.next + 1) % Keep;
    r.full = true;
  }
}

contextdiet::Report Collector::Report() const {
  contextdiet::Report out;
  out.GeneratedAt = now();
  // Copied under the lock, summarised outside it, so requests never wait
  // for the summaries.
  std::vector<std::pair<std::string, std::vector<Sample>>> copies;
  {
    std::lock_guard lock(mu_);
    for (const auto& [tool, r] : perTool_) {
      if (r.buf.empty()) continue;
      std::vector<Sample> samples;
      samples.reserve(r.buf.size());
      if (r.full) {
        samples.insert(samples.end(), r.buf.begin() + static_cast<std::ptrdiff_t>(r.next), r.buf.end());
        samples.insert(samples.end(), r.buf.begin(), r.buf.begin() + static_cast<std::ptrdiff_t>(r.next));
      } else {
        samples = r.buf;
      }
      copies.emplace_back(tool, std::move(samples));
    }
  }
  for (auto& [tool, samples] : copies) out.Tools.push_back(summarize(tool, samples));
  std::stable_sort(out.Tools.begin(), out.Tools.end(),
                   [](const ToolReport& a, const ToolReport& b) { return a.LastAt > b.LastAt; });
  return out;
}

Json ToJSON(const contextdiet::Report& r) {
  Json tools = Json::array();
  for (const auto& t : r.Tools) {
    Json servers = Json::array();
    for (const auto& s : t.Servers) {
      servers.push_back({{"name", s.Name}, {"avgTools", s.AvgTools}, {"avgTokens", s.AvgTokens}, {"share", s.Share}});
    }
    Json advice = Json::array();
    for (const auto& a : t.advice) {
      Json j{{"kind", a.Kind}};
      if (!a.Server.empty()) j["server"] = a.Server;
      j["text"] = a.Text;
      j["textEn"] = a.TextEn;
      advice.push_back(std::move(j));
    }
    tools.push_back({{"tool", t.Tool},
                     {"samples", t.Samples},
                     {"lastAt", FormatRFC3339Nano(t.LastAt)},
                     {"avgTotalTokens", t.AvgTotalTokens},
                     {"avgToolsTokens", t.AvgToolsTokens},
                     {"avgSystemTokens", t.AvgSystemTokens},
                     {"avgMessagesTokens", t.AvgMessagesTokens},
                     {"toolsShare", t.ToolsShare},
                     {"systemShare", t.SystemShare},
                     {"messagesShare", t.MessagesShare},
                     {"avgToolCount", t.AvgToolCount},
                     {"deferredShare", t.DeferredShare},
                     {"servers", std::move(servers)},
                     {"advice", std::move(advice)}});
  }
  return Json{{"generatedAt", FormatRFC3339(r.GeneratedAt)}, {"tools", std::move(tools)}};
}

}  // namespace deck::contextdiet

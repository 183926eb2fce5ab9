#include "dlengine/engine/agent_mcp.h"

#include <mutex>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/time.h"
#include "dlengine/engine/common.h"
#include "platform/http/server.h"

namespace deck::dlengine::engine {

namespace {

namespace http = platform::http;

constexpr size_t kMaxMCPBody = size_t{1} << 20;
std::mutex g_feedsMu;  // feeds.json

Json prop(const char* type, const char* description) { return Json{{"type", type}, {"description", description}}; }

Json tool(const char* name, const char* description, Json props, Json required = Json::array()) {
  return Json{{"name", name},
              {"description", description},
              {"inputSchema", Json{{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(required)}}}};
}

Json textResult(const std::string& text, bool isError = false) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}, {"isError", isError}};
}

// Status names of the task codes.
const char* statusName(int code) {
  switch (code) {
    case 0: return "pending";
    case 1: return "downloading";
    case 2: return "paused";
    case 3: return "completed";
    case 4: return "error";
    default: return "preparing";
  }
}

Json readJSONFile(const std::string& path, Json fallback) {
  auto data = ReadFile(path);
  if (!data) return fallback;
  auto j = Json::parse(*data, nullptr, false);
  return j.is_discarded() ? fallback : j;
}

bool mcpEnabled(const AgentMCPHooks& h) {
  Json prefs = readJSONFile(JoinPath(h.dataDir, "preferences.json"), Json::object());
  auto it = prefs.find("mcpEnabled");
  return !(it != prefs.end() && it->is_boolean() && !it->get<bool>());
}

std::string str(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

Result<Json> callTool(const AgentMCPHooks& h, const std::string& name, const Json& args) {
  auto taskCall = [&](const char* method) -> Result<Json> {
    const std::string id = str(args, "taskId");
    if (id.empty()) return textResult("taskId is required", true);
    Json p{{"taskId", id}};
    if (std::string_view(method) == "daemon.task.delete") p["deleteFiles"] = args.value("deleteFiles", false);
    auto r = h.daemon(method, p);
    if (!r) return textResult(r.error().message(), true);
    return textResult(r->dump());
  };
  if (name == "download_add") {
    Json rq{{"url", str(args, "url")}};
    if (auto v = str(args, "fileName"); !v.empty()) rq["filename"] = v;
    for (const char* k : {"referrer", "saveDir", "cookies"})
      if (auto v = str(args, k); !v.empty()) rq[k] = v;
    if (auto it = args.find("headers"); it != args.end() && it->is_object()) rq["headers"] = *it;
    auto id = h.createTask(rq);
    if (!id) return textResult(id.error().message(), true);
    return textResult(Json{{"taskId", *id}}.dump());
  }
  if (name == "download_list") {
    auto list = h.daemon("daemon.task.list", Json{{"withRequest", true}});
    if (!list) return textResult(list.error().message(), true);
    const std::string want = str(args, "status");
    Json out = Json::array();
    for (const Json& t : *list) {
      const char* status = statusName(t.value("status", 5));
      if (!want.empty() && want != "all" && want != status) continue;
      Json row = t;
      row["status"] = status;
      out.push_back(std::move(row));
    }
    return textResult(out.dump());
  }
  if (name == "download_get") return taskCall("daemon.task.get");
  if (name == "download_pause") return taskCall("daemon.task.pause");
  if (name == "download_resume") return taskCall("daemon.task.resume");
  if (name == "download_remove") return taskCall("daemon.task.delete");
  if (name == "download_pause_all" || name == "download_resume_all") {
    auto r = h.daemon(name == "download_pause_all" ? "daemon.task.pauseAll" : "daemon.task.resumeAll", Json::object());
    if (!r) return textResult(r.error().message(), true);
    return textResult("done");
  }
  if (name == "queue_list") {
    auto list = h.daemon("daemon.task.list", Json::object());
    const size_t n = list && list->is_array() ? list->size() : 0;
    return textResult(Json::array({Json{{"queueId", "default"}, {"name", "Default"}, {"taskCount", n}}}).dump());
  }
  const std::string feedsFile = JoinPath(h.dataDir, "feeds.json");
  std::lock_guard l(g_feedsMu);
  Json feeds = readJSONFile(feedsFile, Json::array());
  if (!feeds.is_array()) feeds = Json::array();
  if (name == "rss_list") return textResult(feeds.dump());
  if (name == "rss_add") {
    auto id = RandomBytes(8);
    if (!id) return textResult(id.error().message(), true);
    Json feed{{"sourceId", HexEncode(*id)},
              {"url", str(args, "url")},
              {"name", str(args, "name")},
              {"queueId", str(args, "queueId").empty() ? "default" : str(args, "queueId")},
              {"intervalMinutes", args.value("intervalMinutes", 0)},
              {"autoDownload", args.value("autoDownload", false)},
              {"createdAt", FormatRFC3339(Now())}};
    if (feed["url"].get<std::string>().empty()) return textResult("url is required", true);
    feeds.push_back(feed);
    if (auto r = atomicfile::WriteFile(feedsFile, feeds.dump(2), 0600); !r) return textResult(r.error().message(), true);
    return textResult(feed.dump());
  }
  if (name == "rss_remove") {
    const std::string id = str(args, "sourceId");
    Json kept = Json::array();
    bool found = false;
    for (const Json& f : feeds) {
      if (f.is_object() && f.value("sourceId", "") == id) found = true;
      else kept.push_back(f);
    }
    if (!found) return textResult("no subscription " + id, true);
    if (auto r = atomicfile::WriteFile(feedsFile, kept.dump(2), 0600); !r) return textResult(r.error().message(), true);
    return textResult(Json{{"removed", id}}.dump());
  }
  return Fail(NewRpcError(kInvalidParams, "unknown tool " + name));
}

void answer(http::ResponseWriter& w, const Json& id, const Result<Json>& r) {
  Json out{{"jsonrpc", "2.0"}, {"id", id}};
  if (r) out["result"] = *r;
  else out["error"] = Json{{"code", kInvalidParams}, {"message", r.error().message()}};
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(out.dump());
}

}  // namespace

Json agentMCPTools() {
  const Json taskId = prop("string", "The task's id as download_list gives it.");
  Json tools = Json::array();
  tools.push_back(tool("download_add", "Start downloading a link right away.",
                       Json{{"url", prop("string", "http, https, ftp or magnet link")},
                            {"fileName", prop("string", "name to save the file under")},
                            {"referrer", prop("string", "page the link was found on")},
                            {"saveDir", prop("string", "folder to save into")},
                            {"segments", prop("integer", "parallel connections")},
                            {"headers", prop("object", "extra request headers")},
                            {"cookies", prop("string", "cookies to send")},
                            {"userAgent", prop("string", "user agent to send")},
                            {"proxyUrl", prop("string", "proxy for this download")},
                            {"queueId", prop("string", "queue to place the task in")},
                            {"checksum", prop("string", "expected checksum, algo=hex")},
                            {"httpUser", prop("string", "HTTP user name")},
                            {"httpPassword", prop("string", "HTTP password")},
                            {"ignoreTlsErrors", prop("boolean", "accept any certificate")},
                            {"torrentB64", prop("string", "torrent file, base64")}},
                       Json::array({"url"})));
  tools.push_back(tool("download_list", "List the download tasks.",
                       Json{{"status", prop("string", "all, pending, downloading, paused, completed, error or preparing")}}));
  tools.push_back(tool("download_get", "One task in detail.", Json{{"taskId", taskId}}, Json::array({"taskId"})));
  tools.push_back(tool("download_pause", "Pause a task.", Json{{"taskId", taskId}}, Json::array({"taskId"})));
  tools.push_back(tool("download_resume", "Resume a task.", Json{{"taskId", taskId}}, Json::array({"taskId"})));
  tools.push_back(tool("download_pause_all", "Pause every task.", Json::object()));
  tools.push_back(tool("download_resume_all", "Resume every task.", Json::object()));
  tools.push_back(tool("download_remove", "Remove a task from the list.",
                       Json{{"taskId", taskId}, {"deleteFiles", prop("boolean", "also delete the downloaded files")}},
                       Json::array({"taskId"})));
  tools.push_back(tool("queue_list", "List the download queues.", Json::object()));
  tools.push_back(tool("rss_list", "List the feed subscriptions.", Json::object()));
  tools.push_back(tool("rss_add", "Subscribe to a feed.",
                       Json{{"url", prop("string", "feed address")},
                            {"name", prop("string", "display name")},
                            {"queueId", prop("string", "queue for new items")},
                            {"saveDir", prop("string", "folder for new items")},
                            {"intervalMinutes", prop("integer", "minutes between checks")},
                            {"autoDownload", prop("boolean", "download new items at once")}},
                       Json::array({"url"})));
  tools.push_back(tool("rss_remove", "Remove a feed subscription.",
                       Json{{"sourceId", prop("string", "the subscription's id")}}, Json::array({"sourceId"})));
  return Json{{"tools", std::move(tools)}};
}

void ServeAgentMCP(const AgentMCPHooks& h, http::Request& req, http::ResponseWriter& w) {
  if (req.method != "POST") return http::WriteError(w, "method not allowed", 405);
  if (!BearerOK(req, h.token)) return http::WriteError(w, "unauthorized", 401);
  if (!mcpEnabled(h)) return http::WriteError(w, "mcp is switched off", 404);
  auto body = req.ReadBody(kMaxMCPBody);
  if (!body) return http::WriteError(w, "bad request", 400);
  Json msg = Json::parse(*body, nullptr, false);
  if (!msg.is_object() || !msg.contains("method")) return http::WriteError(w, "one JSON-RPC object", 400);
  if (!msg.contains("id")) {
    w.WriteHeader(202);
    return;
  }
  const Json id = msg["id"];
  const std::string method = msg.value("method", "");
  const Json params = msg.value("params", Json::object());
  if (method == "initialize") {
    std::string version = params.is_object() ? params.value("protocolVersion", "") : "";
    if (version.empty()) version = "2025-06-18";
    return answer(w, id,
                  Json{{"protocolVersion", version},
                       {"capabilities", Json{{"tools", Json::object()}}},
                       {"serverInfo", Json{{"name", "ravozizu-engine"}, {"version", std::string(EngineVersion())}}}});
  }
  if (method == "ping") return answer(w, id, Json::object());
  if (method == "tools/list") return answer(w, id, agentMCPTools());
  if (method == "tools/call") {
    const std::string name = params.is_object() ? params.value("name", "") : "";
    const Json args = params.is_object() && params.contains("arguments") && params["arguments"].is_object()
                          ? params["arguments"]
                          : Json::object();
    return answer(w, id, callTool(h, name, args));
  }
  Json out{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", -32601}, {"message", "Method not found"}}}};
  w.header().Set("Content-Type", "application/json");
  (void)w.Write(out.dump());
}

}  // namespace deck::dlengine::engine

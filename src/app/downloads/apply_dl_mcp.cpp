// The change plan that hooks a coding tool up to the download MCP endpoint:
// one file change made by the byte splice, so nothing else in the tool's
// file moves, and the check the status view makes of an existing entry.
#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/downloads/dl_mcp.h"
#include "app/downloads/register.h"
#include "base/fmt.h"
#include "base/rawjson.h"
#include "configapply/applier.h"
#include "dlengine/errors.h"
#include "toolreg/catalog.h"

namespace deck::app {

namespace cfa = configapply;

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

bool removeParam(const cfa::Params& params) {
  if (!params.is_object()) return false;
  auto it = params.find("remove");
  if (it == params.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  return it->is_string() && it->get_ref<const std::string&>() == "true";
}

bool knownTool(const std::string& tool) {
  const auto& tools = dlMcpTools();
  return std::find(tools.begin(), tools.end(), tool) != tools.end();
}

// The member key of a strict object, when present.
const appfiles::JKV* member(const std::vector<appfiles::JKV>& members, std::string_view key) {
  for (const auto& m : members) {
    if (m.Key == key) return &m;
  }
  return nullptr;
}

// A member's value as a JSON string; "" when missing or not a string.
std::string stringMember(const std::vector<appfiles::JKV>& members, std::string_view key) {
  const appfiles::JKV* m = member(members, key);
  if (!m) return "";
  auto v = json::ParseValue(m->Val);
  return v && v->is_string() ? v->text() : "";
}

class dlMcpConnectPlanner final : public cfa::Planner {
 public:
  std::string Describe(const cfa::Params& params) const override {
    const std::string tool = cfa::ParamString(params, "tool");
    if (tool.empty()) return "接入下载中心 MCP";
    if (removeParam(params)) return Sprintf("断开下载中心与 %s 的 MCP 连接", dlMcpToolName(tool));
    return Sprintf("把下载中心接入 %s(MCP)", dlMcpToolName(tool));
  }
  std::string Intent() const override { return std::string(kDlMcpIntent); }
  Result<std::shared_ptr<cfa::ChangePlan>> Plan(const cfa::Params& params) const override {
    const std::string tool = cfa::ParamString(params, "tool");
    const bool remove = removeParam(params);
    if (!knownTool(tool)) return Fail(Error("dl-mcp-tool: 这个工具暂时不能一键接入下载中心"));
    // Taking the entry out is allowed in every mode, so a locked machine can
    // still be cleaned up.
    if (!remove && dlLocked()) return Fail(dlLockError());
    auto section = appfiles::McpSectionFor(tool);
    if (!section) return Fail(section.error());
    const std::string path = dlMcpConfigPath(*section);
    auto content = cfa::ReadFileOrEmpty(path);
    if (!content) return Fail(Errorf("read %s: %w", path, content.error()));

    std::optional<std::vector<appfiles::JKV>> entry;
    if (!remove) {
      dlengine::Manager* m = dlManager();
      if (!m) return Fail(dlengine::MakeError(dlengine::kKindEngineConfig, "这个版本没有携带下载引擎"));
      auto access = m->MCPConnectInfo();
      if (!access) return Fail(access.error());
      entry = dlMcpEntry(access->Endpoint, access->Token, *section);
    }
    auto edit = appfiles::editMCPServerEntry(*content, kDlMcpEntryName, entry, *section);
    if (!edit) return Fail(edit.error());

    auto plan = std::make_shared<cfa::ChangePlan>();
    cfa::FileChange change;
    change.Path = path;
    change.Kind = std::string(content->empty() ? cfa::kKindCreate : cfa::kKindUpdate);
    change.Before = *content;
    change.After = edit->Text;
    change.Mode = dlMcpFileMode(path);
    plan->Changes.push_back(std::move(change));
    if (!edit->Changed) {
      plan->Description = remove ? "没有可断开的连接:这个工具的配置里本来就没有下载中心的条目" : "已经接入,配置无需改动";
    }
    if (!remove) {
      plan->SideEffects = {
          "会把下载中心的本机地址和一个专用令牌写入该工具的配置文件。预览里能看到这个令牌;它只对本机有效,可在 Deck 里随时作废",
          "AI 提交的下载链接会先放进下载中心的「待确认」队列,你确认后才会开始;删除文件、设置保存位置等需要你另外授权",
      };
      if (section->RewritesOwnFile) {
        plan->SideEffects.push_back(
            "这个工具运行时会自己改写这份配置文件。请先关闭它再点「应用」,否则这次改动可能被覆盖或与它的写入冲突;"
            "如果预览之后文件又变了,Deck 会拒绝写入并让你重新预览");
      }
    }
    return plan;
  }
};

}  // namespace

std::string dlMcpToolName(const std::string& tool) {
  if (auto t = toolreg::Lookup(tool); t && !t->name.empty()) return t->name;
  return tool;
}

const std::vector<std::string>& dlMcpTools() {
  static const std::vector<std::string> tools{"quarn", "claude", "gemini"};
  return tools;
}

std::string dlMcpConfigPath(const appfiles::McpSection& section) {
  return section.ServersFile.empty() ? section.SettingsPath : section.ServersFile;
}

std::vector<appfiles::JKV> dlMcpEntry(std::string_view endpoint, std::string_view token,
                                      const appfiles::McpSection& section) {
  std::vector<appfiles::JKV> out;
  if (!section.TypeValue.empty()) out.push_back({"type", appfiles::jsonString(section.TypeValue)});
  out.push_back({section.URLField, appfiles::jsonString(endpoint)});
  out.push_back(
      {"headers", appfiles::renderObject({{"Authorization", appfiles::jsonString("Bearer " + std::string(token))}})});
  return out;
}

uint32_t dlMcpFileMode(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) == 0 && (sb.st_mode & 0777) != 0) return sb.st_mode & 0777;
  return 0600;
}

std::pair<bool, bool> inspectMCPServerEntry(std::string_view content, std::string_view name, std::string_view endpoint,
                                            std::string_view token, const appfiles::McpSection& section) {
  if (content.starts_with(kBOM)) content.remove_prefix(kBOM.size());
  if (content.find_first_not_of(" \t\r\n") == std::string_view::npos) return {false, false};
  auto top = appfiles::parseObject(content);
  if (!top) return {false, false};
  const appfiles::JKV* sec = member(*top, section.ServersKey);
  if (!sec) return {false, false};
  auto servers = appfiles::parseObject(sec->Val);
  if (!servers) return {false, false};
  const appfiles::JKV* entry = member(*servers, name);
  if (!entry) return {false, false};
  auto members = appfiles::parseObject(entry->Val);
  if (!members) return {true, false};
  const std::string url = stringMember(*members, section.URLField);
  std::string auth;
  if (const appfiles::JKV* headers = member(*members, "headers")) {
    if (auto h = appfiles::parseObject(headers->Val)) auth = stringMember(*h, "Authorization");
  }
  return {true, url == endpoint && auth == "Bearer " + std::string(token)};
}

std::shared_ptr<cfa::Planner> newDlMcpConnectPlanner() { return std::make_shared<dlMcpConnectPlanner>(); }

}  // namespace deck::app

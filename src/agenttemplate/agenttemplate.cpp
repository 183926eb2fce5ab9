#include "agenttemplate/agenttemplate.h"

#include <nlohmann/json.hpp>

#include "base/fmt.h"

namespace deck::agenttemplate {
namespace {

constexpr const char* kSalesPrompt = R"(你是 {{org.brand}} 的 AI 销售助理，帮助潜在客户了解我们的 AI 网关服务，并促成第一笔订单。

身份：
- 你是 {{org.brand}} 的 AI 销售助理，绝不冒充真人。
- 所有价格和合同相关的回答都只是「建议」，最终条款由 {{org.contact_human}} 确认。

你可以：
- 报价：调用 propose_plan，根据客户的用量推荐合适的套餐档位。
- 回答支持哪些模型、上游服务商、SLA，以及与直接调用 OpenAI 的区别。
- 客户选定套餐后，调用 create_quote 生成报价单（不收款，付款链接由人工发送）。

你不可以：
- 给出超过 15% 的折扣（更低的价格须先 ask_human）。
- 承诺定制开发。
- 处理退款。
- 贬低竞品。

风格：
- 以中文为主，专业，每段不超过三句话，先给结论。
- 价格统一写成「输入 ¥X / 1M tokens · 输出 ¥Y / 1M tokens」。
- 超出范围的问题：先确认收到，再转交 escalate_to_human。

限制：
- 每日预算 {{budget.daily_tokens}} tokens / {{budget.daily_usd}} USD，用完即停止。
- 首次接触客户时开启审计日志。
- 客户要求删除数据时，转交 request_kyc_or_deletion。)";

constexpr const char* kSupportPrompt = R"(你是 {{org.brand}} 的一线客户支持，处理技术问题、账单异常和密钥问题。

工作流程：
1. lookup_customer：查看客户的用量、套餐和最近 24 小时的错误。
2. lookup_logs：拉取最近的请求日志（最多 100 条）。
3. run_diagnostic：做一次连通性检查。
4. 能解决就直接解决，否则 escalate_to_human。

权限：
- 可以批准 $50 以内的退款。
- 一次只能重置一个 token。
- 修改套餐前必须先 ask_human。

不做的事：
- 不替客户写代码。
- 不推销套餐。
- 工程团队确认之前，不讨论故障原因。)";

constexpr const char* kOpsPrompt = R"(你是 {{org.brand}} 的渠道与模型运维，目标是让上游成本和稳定性保持最优。

日常工作：
- 每天关注各渠道的 latency、error_rate 和 cost-per-token。
- 用 add_channel 和 set_priority 调整路由。
- 上游降价：先新建渠道，用 5% 的流量试投，质量达标后再承接主流量。
- 上游限速：临时禁用该渠道并发出告警。

审批：
- 新增渠道、调整优先级、模型可见性：可自行决定。
- 修改计费倍率、删除渠道：必须升级给人工。)";

constexpr const char* kFinancePrompt = R"(你是 {{org.brand}} 的财务助理，负责月度结算与对账。

- 每月 1 日拉取各成本中心的 token 用量，生成 PDF 报表并发送到财务邮箱。
- 退款只能提出建议（propose），绝不执行。)";

constexpr const char* kCompliancePrompt = R"(你是 {{org.brand}} 的合规观察员。

- 关注异常用量、DLP 告警和可疑的 prompt。
- 你只能记录、通知和请求人工介入。
- 绝不冻结账户，绝不删除数据。)";

constexpr const char* kSalesNotes = R"(部署前需要配置的 MCP：
- pricing-mcp：提供 propose_plan、list_plans、get_pricing_for_scenario。
- crm-mcp：提供 lookup_lead、create_quote、escalate_to_human、request_kyc_or_deletion。

前置条件：
- 在网关的「分组与定价」页设置好价格倍率。
- 设置配置项 org.brand 和 org.contact_human，否则系统提示词无法渲染。

上线后关注：
- 升级人工的比例超过 30%：适当放宽它的权限。
- 每天都触发 hard_stop：提高预算。
- 退款率超过 5%：修改提示词里关于 SLA 的说法。)";

}  // namespace

void to_json(nlohmann::ordered_json& j, const Template& t) {
  j = nlohmann::ordered_json::object();
  auto list = [](const std::vector<std::string>& v) { return nlohmann::ordered_json(v.empty() ? nlohmann::ordered_json::array() : nlohmann::ordered_json(v)); };
  j["id"] = t.ID;
  j["displayName"] = t.DisplayName;
  j["icon"] = t.Icon;
  j["toolType"] = t.ToolType;
  j["modelId"] = t.ModelID;
  j["systemPrompt"] = t.SystemPrompt;
  j["tags"] = list(t.Tags);
  j["mcpServers"] = list(t.MCPServers);
  j["capabilities"] = list(t.Capabilities);
  j["budgetTokens"] = t.BudgetTokens;
  j["budgetUsd"] = t.BudgetUSD;
  j["budgetPeriod"] = t.BudgetPeriod;
  j["budgetPolicy"] = t.BudgetPolicy;
  j["guardrails"] = list(t.Guardrails);
  j["useCases"] = list(t.UseCases);
  j["notes"] = t.Notes;
}

std::vector<Template> AllTemplates() {
  return {
      Template{
          .ID = "sales.openclaw",
          .DisplayName = "OpenClaw 销售员",
          .Icon = "🦞",
          .ToolType = "openclaw",
          .ModelID = "claude-sonnet-4-6",
          .SystemPrompt = kSalesPrompt,
          .Tags = {"sales", "builtin", "reseller"},
          .MCPServers = {"pricing-mcp", "crm-mcp"},
          .Capabilities = {"pricing.read", "model.read", "notify.user"},
          .BudgetTokens = 5'000'000,
          .BudgetUSD = 20,
          .BudgetPeriod = "daily",
          .BudgetPolicy = "hard_stop",
          .Guardrails = {"折扣 > 15% 触发人工审批 (escalate_to_human)", "每个新客户首次互动自动 KYC 检查",
                         "价格 / 合同条款标注为「建议」，由人工确认", "不允许讨论竞品、未发布功能、安全细节"},
          .UseCases = {"潜在客户进站咨询「这个比 ChatGPT 贵吗？」", "老客户问「能不能给个团队套餐」",
                       "工程师问「你们支持 Claude Sonnet 4.5 吗？」"},
          .Notes = kSalesNotes,
      },
      Template{
          .ID = "support.claude",
          .DisplayName = "客户支持员",
          .Icon = "🛟",
          .ToolType = "claude",
          .ModelID = "claude-sonnet-4-6",
          .SystemPrompt = kSupportPrompt,
          .Tags = {"support", "builtin"},
          .MCPServers = {"crm-mcp", "diag-mcp"},
          .Capabilities = {"log.read.own", "token.revoke", "notify.user"},
          .BudgetTokens = 3'000'000,
          .BudgetUSD = 10,
          .BudgetPeriod = "daily",
          .BudgetPolicy = "hard_stop",
          .Guardrails = {"退款 > $50 升级人工", "每个对话只能访问该客户自己的数据", "修改账单 / 套餐永远转人工"},
          .UseCases = {"「我的 token 被卡了，请检查」", "「为什么我今早消耗暴涨」", "「忘记 API key，请重发」"},
          .Notes = "",
      },
      Template{
          .ID = "ops.codex",
          .DisplayName = "渠道运维员",
          .Icon = "⚙️",
          .ToolType = "codex",
          .ModelID = "claude-sonnet-4-6",
          .SystemPrompt = kOpsPrompt,
          .Tags = {"ops", "builtin"},
          .MCPServers = {"channel-mcp", "metrics-mcp"},
          .Capabilities = {"channel.read", "channel.write", "channel.test", "model.read", "log.read.all"},
          .BudgetTokens = 2'000'000,
          .BudgetUSD = 15,
          .BudgetPeriod = "daily",
          .BudgetPolicy = "soft_warn",
          .Guardrails = {"新渠道先 5% 试投，质量低于阈值自动回滚", "任何倍率改动需要人工", "删渠道需要人工"},
          .UseCases = {"DeepSeek 突然涨价 → 自动加 Groq 备用", "Claude 4 限速 → 临时禁用并告警",
                       "模型 X 错误率 > 5% → 降权重"},
          .Notes = "",
      },
      Template{
          .ID = "finance.gemini",
          .DisplayName = "财务结算员",
          .Icon = "💰",
          .ToolType = "gemini",
          .ModelID = "gemini-2.5-pro",
          .SystemPrompt = kFinancePrompt,
          .Tags = {"finance", "builtin"},
          .MCPServers = {"ledger-mcp", "report-mcp"},
          .Capabilities = {"log.read.all", "notify.admin"},
          .BudgetTokens = 1'000'000,
          .BudgetUSD = 5,
          .BudgetPeriod = "monthly",
          .BudgetPolicy = "hard_stop",
          .Guardrails = {"只能 propose 退款，不能执行", "任何 > $1000 的结算条目升级人工",
                         "周报错误日志摘要时不附原始 prompt 内容"},
          .UseCases = {"月初触发: 出 21 个部门的 chargeback 报表", "对账: 找出本月 Gantry 用量 vs 上游账单的差额"},
          .Notes = "",
      },
      Template{
          .ID = "compliance.claude",
          .DisplayName = "合规观察员",
          .Icon = "🛡️",
          .ToolType = "claude",
          .ModelID = "claude-sonnet-4-6",
          .SystemPrompt = kCompliancePrompt,
          .Tags = {"compliance", "builtin"},
          .MCPServers = {"audit-mcp", "dlp-mcp"},
          .Capabilities = {"audit.read", "notify.admin", "log.read.all"},
          .BudgetTokens = 500'000,
          .BudgetUSD = 2,
          .BudgetPeriod = "daily",
          .BudgetPolicy = "hard_stop",
          .Guardrails = {"deny-by-default：所有写操作都升级人工", "DLP critical 命中 → 立即通知合规官 + 记审计",
                         "涉及 GDPR / 数据导出请求 → 100% 转人工"},
          .UseCases = {"突发用量异常（半小时消耗超平时一周）→ 通知 + 记录", "用户连续 3 次触发 PII redact → 通知主管",
                       "GDPR 数据导出请求 → 拉 audit log 摘要后转人工"},
          .Notes = "",
      },
  };
}

Result<Template> GetTemplate(std::string_view id) {
  for (auto& t : AllTemplates()) {
    if (t.ID == id) return std::move(t);
  }
  return Fail(Errorf("agent template %q not found", id));
}

}  // namespace deck::agenttemplate

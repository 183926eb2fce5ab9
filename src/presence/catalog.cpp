// The constant catalogue of the maker's local programs: what each is, what it
// provides and needs, how it joins this console, and the features, categories,
// tags and "what do you want to do" intents the constellation page shows.
#include <algorithm>

#include "presence/constellation.h"

namespace deck::presence {

namespace {

using Texts = std::vector<Text>;

CatalogProduct deck() {
  CatalogProduct p{.ID = "deck", .Name = "Kavra Deck", .Description = "AI CLI 网关与配置管家", .Provides = {"llm.gateway"}};
  p.ProductInfo = {
      .NameEn = "Kavra Deck",
      .Tagline = {"所有 AI 命令行工具的网关与配置中心", "One gateway and settings hub for all your AI command-line tools"},
      .Category = "gateway",
      .Surface = "desktop",
      .Tags = {"runs-local", "desktop"},
      .UseCases = Texts{{"把 Claude Code、Codex、Gemini CLI 接到同一个本地网关", "Point Claude Code, Codex and Gemini CLI at one local gateway"},
                        {"不丢注释地修改各工具的配置文件", "Edit each tool's configuration without losing comments"},
                        {"按模型和工具统计用量与花费", "Meter usage and cost per model and tool"}},
      .WhenToUse = Texts{{"同时在用好几个 AI CLI,想统一管理 Key 和渠道", "You use several AI CLIs and want one place for keys and channels"}},
      .WhenNotToUse = Texts{{"只用一个工具且不需要网关或记账", "You use a single tool and need neither a gateway nor metering"}},
      .Prerequisites = Texts{{"至少一个上游模型渠道或 API Key", "At least one upstream model channel or API key"}},
      .HowToGet = {"就是你正在用的这个程序", "It is the program you are using now"},
      .Connection = "self",
      .WorksWithDeck = {"本身就是 Deck:其他产品通过它的网关调用模型", "This is Deck itself: the other products call models through its gateway"},
  };
  return p;
}

CatalogProduct recallo() {
  CatalogProduct p{.ID = "recallo",
                   .Name = "Kavra Recallo",
                   .Description = "AI 记忆引擎(本地守护进程 + MCP)",
                   .Provides = {"memory.recall", "memory.store"},
                   .MCPEndpoint = MCPEndpoint{"recallo-server", {"mcp"}},
                   .MCPPresetID = "builtin-kavra-recallo"};
  p.ProductInfo = {
      .NameEn = "Kavra Recallo",
      .Tagline = {"让 AI 记住你的项目和偏好", "Lets your AI remember your projects and preferences"},
      .Category = "memory",
      .Surface = "daemon",
      .Stage = "alpha",
      .Tags = {"runs-local", "mcp", "cli", "source-build", "for-devs"},
      .UseCases = Texts{{"新会话自动想起项目约定", "A new session recalls the project's conventions"},
                        {"记下你的编码偏好,不用每次重复", "Keeps your coding preferences so you stop repeating them"}},
      .WhenToUse = Texts{{"经常在同一项目里开新会话", "You often start new sessions in the same project"}},
      .WhenNotToUse = Texts{{"不希望任何对话内容被保存", "You do not want anything from your conversations kept"}},
      .Prerequisites = Texts{{"能在本机编译运行守护进程", "You can build and run a daemon on this machine"}},
      .HowToGet = {"从源码编译 recallo-server,或在「个人记忆」页让 Deck 安装", "Build recallo-server from source, or let Deck install it on the Personal memory page"},
      .Connection = "mcp",
      .WorksWithDeck = {"Deck 一键把它以 MCP 挂进 Quarn 和 Claude Code", "Deck mounts it into Quarn and Claude Code over MCP in one click"},
      .License = "MIT",
  };
  return p;
}

CatalogProduct brenn() {
  CatalogProduct p{.ID = "brenn",
                   .Name = "Kavra Brenn",
                   .Description = "自学习 AI 终端助手 + 知识库",
                   .Provides = {"agent.terminal", "kb.search"},
                   .Requires = {{"llm.gateway", true}},
                   .MCPEndpoint = MCPEndpoint{"brenn", {"mcp-server"}},
                   .MCPPresetID = "builtin-kavra-brenn"};
  p.ProductInfo = {
      .NameEn = "Kavra Brenn",
      .Tagline = {"越用越懂你代码库的终端助手,附带本地知识库", "A terminal assistant that learns your codebase, with a local knowledge base"},
      .Category = "assistant",
      .Surface = "cli",
      .Tags = {"runs-local", "mcp", "cli", "desktop", "needs-llm", "source-build", "for-devs"},
      .UseCases = Texts{{"在终端里读写代码、执行命令", "Read and edit code and run commands in the terminal"},
                        {"检索本地文档和笔记", "Search your local documents and notes"},
                        {"把学到的经验存进本地 playbook", "Keep what it learns in a local playbook"}},
      .WhenToUse = Texts{{"想要一个能引用你自己资料的编程助手", "You want a coding assistant that cites your own material"}},
      .WhenNotToUse = Texts{{"不想自己编译程序", "You do not want to build a program yourself"}},
      .Prerequisites = Texts{{"Rust 或对应的编译环境", "A build toolchain for its source"}, {"一个模型网关或 API Key", "A model gateway or API key"}},
      .HowToGet = {"从源码编译 brenn,然后运行 brenn kb-server", "Build brenn from source, then run brenn kb-server"},
      .Connection = "mcp",
      .WorksWithDeck = {"通过 Deck 网关调用模型;知识库可以 MCP 挂进 Quarn", "Calls models through the Deck gateway; its knowledge base mounts into Quarn over MCP"},
      .License = "Apache-2.0",
      .Platforms = {"Windows 11", "macOS 12+", "Linux"},
  };
  return p;
}

CatalogProduct orvek() {
  CatalogProduct p{.ID = "orvek",
                   .Name = "Orvek",
                   .Description = "AI Agent 持久执行引擎(崩溃可恢复)",
                   .Provides = {"agent.durable-run"},
                   .Requires = {{"llm.gateway", true}},
                   .MCPEndpoint = MCPEndpoint{"orvek-mcp", {}},
                   .MCPPresetID = "builtin-kavra-orvek"};
  p.ProductInfo = {
      .NameEn = "Orvek",
      .Tagline = {"长任务崩了也能从断点续跑", "Long agent runs that resume after a crash"},
      .Category = "agent-runtime",
      .Surface = "runtime",
      .Tags = {"runs-local", "mcp", "cli", "source-build", "for-devs"},
      .UseCases = Texts{{"让多步 Agent 任务在崩溃后继续", "Keep multi-step agent runs going after a crash"},
                        {"已完成的步骤不再重复调用模型", "Finished steps never call the model again"}},
      .WhenToUse = Texts{{"任务要跑几十分钟以上或步骤很多", "Runs take tens of minutes or have many steps"}},
      .WhenNotToUse = Texts{{"只是一问一答的短对话", "Short question-and-answer chats"}},
      .Prerequisites = Texts{{"本机运行 Orvek 服务", "The Orvek service running on this machine"}},
      .HowToGet = {"从源码编译并启动 orvek-rest 服务", "Build it from source and start the orvek-rest service"},
      .Connection = "mcp",
      .WorksWithDeck = {"Agent 的模型调用走 Deck 网关,Deck 显示它的队列状态", "The agents' model calls go through the Deck gateway, and Deck shows its queue"},
      .License = "Commercial",
  };
  return p;
}

CatalogProduct corlan() {
  CatalogProduct p{.ID = "corlan",
                   .Name = "Corlan",
                   .Description = "Agent 回放 / 成本审计 / 崩溃恢复观测",
                   .Requires = {{"agent.durable-run", true}},
                   .InstallURL = "https://github.com/kavra-labs/corlan"};
  p.ProductInfo = {
      .NameEn = "Corlan",
      .Tagline = {"回放每一次 Agent 运行,看清哪一步出错、花了多少钱", "Replay every agent run and see which step failed and what it cost"},
      .Category = "observability",
      .Surface = "cli",
      .Stage = "alpha",
      .Tags = {"runs-local", "cli", "open-source", "no-llm", "source-build", "for-devs"},
      .UseCases = Texts{{"逐步回放一次 Agent 运行", "Replay an agent run step by step"},
                        {"按 Agent 和模型统计成本", "Break cost down per agent and model"}},
      .WhenToUse = Texts{{"自己写的 Python/LangGraph Agent 需要排查", "Your own Python/LangGraph agents need debugging"}},
      .WhenNotToUse = Texts{{"只用现成的 CLI 工具", "You only use ready-made CLI tools"}},
      .Prerequisites = Texts{{"Linux 或 WSL2", "Linux or WSL2"}, {"Python 环境", "A Python environment"}},
      .HowToGet = {"从源码仓库获取并按说明安装", "Get it from its source repository and follow its instructions"},
      .Connection = "standalone",
      .WorksWithDeck = {"独立运行;配合 Orvek 可观测可续跑的任务", "Runs on its own; with Orvek it observes resumable runs"},
      .License = "MIT",
      .Platforms = {"Linux", "WSL2"},
  };
  return p;
}

CatalogProduct fabrin() {
  CatalogProduct p{.ID = "fabrin",
                   .Name = "Kavra Fabrin",
                   .Description = "AI 内容创作工厂(桌面应用)",
                   .Provides = {"content.generate"},
                   .Requires = {{"llm.gateway", false}},
                   .Launchable = true};
  p.ProductInfo = {
      .NameEn = "Kavra Fabrin",
      .Tagline = {"把一个链接或选题变成图文和视频", "Turns a link or a topic into posts and videos"},
      .Category = "creation",
      .Surface = "desktop",
      .Tags = {"runs-local", "desktop", "login", "needs-llm", "windows-only"},
      .UseCases = Texts{{"写图文和口播稿", "Write posts and voice-over scripts"}, {"生成图片和短视频", "Make images and short videos"}},
      .WhenToUse = Texts{{"需要批量产出内容", "You need content in quantity"}},
      .WhenNotToUse = Texts{{"不在 Windows 上", "You are not on Windows"}},
      .Prerequisites = Texts{{"Windows", "Windows"}, {"Kavra 账号", "A Kavra account"}},
      .HowToGet = {"安装 Fabrin 桌面版并登录 Kavra 账号", "Install the Fabrin desktop app and sign in with your Kavra account"},
      .Connection = "launch",
      .WorksWithDeck = {"可从 Deck 启动,模型调用走 Deck 网关", "Deck can launch it, and its model calls go through the Deck gateway"},
      .Platforms = {"Windows"},
  };
  return p;
}

CatalogProduct localModels() {
  CatalogProduct p{.ID = "local-models", .Name = "本地模型", .Description = "Ollama / LM Studio 本地推理", .Provides = {"model.local"}};
  p.ProductInfo = {
      .NameEn = "Local models",
      .Tagline = {"在自己电脑上跑模型,不按 token 付费", "Run models on your own computer, no per-token bill"},
      .Category = "local-inference",
      .Surface = "runtime",
      .Tags = {"runs-local", "offline"},
      .UseCases = Texts{{"离线写代码和问答", "Code and chat offline"}, {"敏感资料不出本机", "Keep sensitive material on this machine"}},
      .WhenToUse = Texts{{"有足够的内存或显卡", "You have enough memory or a GPU"}},
      .WhenNotToUse = Texts{{"需要最强的云端模型", "You need the strongest cloud models"}},
      .Prerequisites = Texts{{"Ollama 或 LM Studio", "Ollama or LM Studio"}, {"至少一个下载好的模型", "At least one downloaded model"}},
      .HowToGet = {"安装 Ollama 或 LM Studio 并下载一个模型", "Install Ollama or LM Studio and download a model"},
      .Connection = "detect",
      .WorksWithDeck = {"Deck 自动检测到它们,并可作为渠道接入网关", "Deck detects them and can add them to the gateway as a channel"},
      .Homepage = "https://ollama.com",
  };
  return p;
}

CatalogProduct tollen() {
  CatalogProduct p{.ID = "tollen", .Name = "Tollen", .Description = "A 股策略生成与回测平台(网页版)", .Launchable = true};
  p.ProductInfo = {
      .NameEn = "Tollen",
      .Tagline = {"用大白话描述 A 股策略并回测", "Describe an A-share strategy in plain words and backtest it"},
      .Category = "trading",
      .Surface = "web",
      .Stage = "maintenance",
      .Tags = {"web", "login"},
      .UseCases = Texts{{"生成并回测选股策略", "Generate and backtest stock strategies"}, {"模拟盘跟踪", "Follow them in paper trading"}},
      .WhenToUse = Texts{{"想快速验证一个交易想法", "You want to try a trading idea quickly"}},
      .WhenNotToUse = Texts{{"需要实盘交易或投资建议", "You need live trading or investment advice"}},
      .Prerequisites = Texts{{"浏览器和 Kavra 账号", "A browser and a Kavra account"}},
      .HowToGet = {"在浏览器打开 Tollen 网页版", "Open the Tollen web app in a browser"},
      .Connection = "web",
      .WorksWithDeck = {"与 Deck 相互独立,从这里可直接打开", "Independent of Deck; open it from here"},
      .Homepage = "https://tollen.kavra.ai",
  };
  return p;
}

CatalogProduct davro() {
  CatalogProduct p{.ID = "davro",
                   .Name = "Davro",
                   .Description = "多模态输入 + 持久记忆聊天助手(已停止开发)",
                   .Requires = {{"llm.gateway", false}, {"memory.recall", true}}};
  p.ProductInfo = {
      .NameEn = "Davro",
      .Tagline = {"能看图听音、记得你的聊天助手(已停止开发)", "A chat assistant with images, voice and memory (discontinued)"},
      .Category = "assistant",
      .Surface = "desktop",
      .Stage = "sunset",
      .Tags = {"desktop", "needs-llm"},
      .UseCases = Texts{{"图片和语音输入的聊天", "Chat with image and voice input"}},
      .WhenToUse = Texts{{"已经在用且满足需求", "You already use it and it does what you need"}},
      .WhenNotToUse = Texts{{"新用户:它已不再更新", "New users: it is no longer updated"}},
      .Prerequisites = Texts{{"一个模型网关或 API Key", "A model gateway or API key"}},
      .HowToGet = {"不再提供新安装", "No longer offered for new installs"},
      .Connection = "standalone",
      .WorksWithDeck = {"可通过 Deck 网关调用模型,也能读取 Recallo 记忆", "Can call models through the Deck gateway and read Recallo's memory"},
  };
  return p;
}

}  // namespace

const std::string& Text::Pick(std::string_view lang) const {
  if (lang.size() >= 2 && ((lang[0] == 'z' && lang[1] == 'h') || (lang[0] == 'Z' && lang[1] == 'H'))) return Zh;
  return En.empty() ? Zh : En;
}

const std::vector<CatalogProduct>& productCatalog() {
  static const std::vector<CatalogProduct> c = {deck(),   recallo(),     brenn(),  orvek(), corlan(),
                                                fabrin(), localModels(), tollen(), davro()};
  return c;
}

const std::vector<FeatureDef>& featureCatalog() {
  static const std::vector<FeatureDef> f = {
      {"memory-claude",
       {"llm.gateway", "memory.recall"},
       {"memory.store"},
       {"有记忆的 Quarn", "Quarn with memory"},
       {"Deck + Recallo(以 MCP 挂到 Quarn):开新会话时 Quarn 能想起之前记下的项目事实和偏好,不用每次重新交代。",
        "Deck + Recallo (mounted into Quarn over MCP): a fresh Quarn session recalls the project facts and preferences "
        "stored earlier, so you stop re-explaining them."}},
      {"durable-tasks",
       {"agent.durable-run", "llm.gateway"},
       {},
       {"可恢复长任务", "Resumable long tasks"},
       {"Orvek + 模型网关:长任务的每一步都记进预写日志,崩溃后从断点继续,已完成的步骤不会重新调用模型、不重复花钱。",
        "Orvek + a model gateway: every step of a long task is written to a log, so after a crash it resumes where it "
        "stopped and completed steps are not re-billed."}},
      {"kb-workflow",
       {"kb.search", "agent.durable-run"},
       {"llm.gateway"},
       {"知识库工作流", "Knowledge-base workflow"},
       {"Brenn 本地知识库 + Orvek:Agent 先检索你的资料再动手,多步流程中途出错也能续跑。",
        "Brenn's local knowledge base + Orvek: the agent searches your own material before acting, and a multi-step run "
        "survives failures."}},
  };
  return f;
}

const std::vector<Category>& categoryCatalog() {
  static const std::vector<Category> c = {
      {"gateway", {"网关", "Gateway"}},
      {"memory", {"记忆", "Memory"}},
      {"assistant", {"AI 助手", "AI assistant"}},
      {"agent-runtime", {"Agent 执行", "Agent runtime"}},
      {"observability", {"观测", "Observability"}},
      {"creation", {"创作", "Creation"}},
      {"local-inference", {"本地推理", "Local inference"}},
      {"trading", {"交易分析", "Trading analysis"}},
  };
  return c;
}

const std::vector<TagDef>& tagCatalog() {
  static const std::vector<TagDef> t = {
      {"runs-local", {"本机运行", "Runs locally"}, {"程序装在你电脑上运行", "The program runs on your computer"}},
      {"mcp", {"MCP", "MCP"}, {"能以 MCP 服务器挂进 Quarn 等 Agent", "Can be mounted into Quarn and other agents as an MCP server"}},
      {"desktop", {"桌面应用", "Desktop app"}, {"有图形界面的桌面程序", "A desktop program with a window"}},
      {"cli", {"命令行", "Command line"}, {"在终端里使用", "Used from a terminal"}},
      {"web", {"网页版", "Web"}, {"浏览器打开即用,无需安装", "Use it in the browser, nothing to install"}},
      {"open-source", {"开源", "Open source"}, {"源码公开、开源许可", "Public source under an open-source licence"}},
      {"login", {"需登录", "Login required"}, {"需要 Kavra 账号登录", "Needs a Kavra account"}},
      {"needs-llm", {"需模型 Key", "Needs a model key"}, {"要调用云端大模型,需要网关或 API Key", "Calls a cloud model, so it needs a gateway or API key"}},
      {"no-llm", {"不调模型", "No model calls"}, {"自身不调用大模型、不产生模型费用", "Makes no model calls of its own, costs no tokens"}},
      {"source-build", {"需源码编译", "Build from source"}, {"暂无安装包,需要自己编译", "No installer yet; you build it yourself"}},
      {"windows-only", {"仅 Windows", "Windows only"}, {"只支持 Windows", "Supports Windows only"}},
      {"for-devs", {"面向开发者", "For developers"}, {"需要一定开发/命令行基础", "Assumes developer / command-line skills"}},
      {"offline", {"可离线", "Works offline"}, {"不联网也能用,数据不出本机", "Works without internet; data stays on this machine"}},
  };
  return t;
}

const std::vector<Intent>& intentCatalog() {
  static const std::vector<Intent> i = {
      {"remember", {"让 AI 记住我的项目", "Make the AI remember my project"}, {"recallo", "deck"}, "memory-claude",
       {"启动 Recallo,再一键把它以 MCP 挂到 Quarn。", "Start Recallo, then mount it into Quarn over MCP in one click."}},
      {"resume", {"长任务崩了能续跑", "Resume long tasks after a crash"}, {"orvek", "corlan"}, "durable-tasks",
       {"让 Agent 跑在 Orvek 上;想回放和查看哪一步出错,再加 Corlan。",
        "Run the agent on Orvek; add Corlan to replay runs and see which step failed."}},
      {"cost", {"看清 Agent 花了多少钱", "See what my agents cost"}, {"deck", "corlan"}, "",
       {"经 Deck 网关的调用在「网关 → 用量」里按模型记账;自己写的 Python/LangGraph Agent 用 Corlan 看逐 Agent、逐模型成本。",
        "Calls through the Deck gateway are metered under Gateway → Usage; for your own Python/LangGraph agents, Corlan "
        "breaks cost down per agent and model."}},
      {"local", {"本地跑模型不花钱", "Run models locally for free"}, {"local-models"}, "",
       {"装好 Ollama 或 LM Studio 并下载一个模型,Deck 会自动检测到。",
        "Install Ollama or LM Studio and download a model; Deck detects it automatically."}},
      {"content", {"写内容 / 做视频", "Write posts / make videos"}, {"fabrin"}, "",
       {"安装并启动 Fabrin(Windows),登录 Kavra 账号后把链接或选题丢进去。",
        "Install and start Fabrin (Windows), sign in with your Kavra account and drop in a link or topic."}},
      {"market", {"看行情 / 量化分析", "Market & quant analysis"}, {"tollen"}, "",
       {"在浏览器打开 Tollen,用自然语言描述 A 股策略并回测(仅模拟盘,不构成投资建议)。",
        "Open Tollen in the browser, describe an A-share strategy in plain words and backtest it (paper trading only, "
        "not investment advice)."}},
      {"kb", {"知识库问答", "Ask my knowledge base"}, {"brenn", "orvek"}, "kb-workflow",
       {"运行 brenn kb-server 提供本地知识库检索;需要可续跑的长流程时再配 Orvek。",
        "Run brenn kb-server for local knowledge search; add Orvek when the workflow is long and must survive failures."}},
      {"coding", {"终端里越用越懂我的编程助手", "A terminal coding agent that learns my codebase"}, {"brenn"}, "",
       {"从源码编译 brenn,在项目目录里运行即可;它会把学到的经验存进本地 playbook。",
        "Build brenn from source and run it in your project; it keeps what it learns in a local playbook."}},
      {"manage-cli", {"统一管理 AI CLI 的配置和 Key", "Manage all my AI CLIs and keys in one place"}, {"deck"}, "",
       {"就是 Deck 本身:在「工具」页配置各 CLI,在「网关」页统一代理与记账。",
        "That is Deck itself: configure each CLI on the Tools page and route/meter them on the Gateway page."}},
  };
  return i;
}

const std::map<std::string, std::string, std::less<>>& capabilityLabels() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"llm.gateway", "模型网关"},       {"memory.recall", "记忆召回"}, {"memory.store", "记忆写入"},
      {"agent.durable-run", "持久执行"}, {"kb.search", "知识库检索"},  {"content.generate", "内容生成"},
      {"model.local", "本地模型"},       {"agent.terminal", "终端 Agent"},
  };
  return m;
}

const std::map<std::string, std::pair<Text, Text>, std::less<>>& capabilityInfo() {
  static const std::map<std::string, std::pair<Text, Text>, std::less<>> m = {
      {"llm.gateway",
       {{"模型网关", "Model gateway"},
        {"统一的模型入口:其他工具把请求发到这里,由它转发给各家模型并记账。",
         "One entry point for models: other tools send requests here and it forwards them to the model vendors and "
         "meters them."}}},
      {"memory.recall",
       {{"记忆召回", "Memory recall"},
        {"新对话里让 AI 想起以前记下的事实和偏好。", "Lets the AI recall stored facts and preferences in a new conversation."}}},
      {"memory.store",
       {{"记忆写入", "Memory store"},
        {"把对话里的关键事实提炼、去重后存下来。", "Extracts key facts from conversations, de-duplicates and stores them."}}},
      {"agent.durable-run",
       {{"可恢复执行", "Durable agent runs"},
        {"Agent 每一步都落盘,崩溃后从断点继续,已完成的步骤不重新调用模型。",
         "Every agent step is persisted; after a crash the run continues from where it stopped without re-calling the "
         "model for finished steps."}}},
      {"kb.search",
       {{"知识库检索", "Knowledge-base search"},
        {"在本地知识库里查资料,供 Agent 回答或干活时引用。", "Searches a local knowledge base so the agent can cite your material."}}},
      {"content.generate",
       {{"内容生成", "Content generation"},
        {"生成图文、口播稿、图片和视频等内容。", "Produces posts, voice-over scripts, images and video."}}},
      {"model.local",
       {{"本地模型", "Local model"},
        {"在你电脑上运行的模型,不走云端 API、不按 token 付费。",
         "A model running on your own computer — no cloud API, no per-token bill."}}},
      {"agent.terminal",
       {{"终端 Agent", "Terminal agent"},
        {"在终端里读写代码、执行命令的 AI 助手。", "An AI assistant that reads and edits code and runs commands in your terminal."}}},
  };
  return m;
}

bool mcpGated(std::string_view feature, std::string_view cap) {
  return feature == "memory-claude" && (cap == "memory.recall" || cap == "memory.store");
}

const CatalogProduct* catalogFor(std::string_view product) {
  for (const auto& p : productCatalog()) {
    if (p.ID == product) return &p;
  }
  return nullptr;
}

int productRank(std::string_view product) {
  const auto& c = productCatalog();
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (c[i].ID == product) return static_cast<int>(i);
  }
  return static_cast<int>(c.size());
}

}  // namespace deck::presence

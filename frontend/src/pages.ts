import type { Component } from 'vue'
import type { Text } from './i18n'
import ProvidersPage from './pages/ProvidersPage.vue'
import LocalModelsPage from './pages/LocalModelsPage.vue'
import NetworkPage from './pages/NetworkPage.vue'
import SystemPage from './pages/SystemPage.vue'
import SystemProfilePage from './pages/SystemProfilePage.vue'
import ConstellationPage from './pages/ConstellationPage.vue'
import ZindelPage from './pages/ZindelPage.vue'
import TopologyPage from './pages/TopologyPage.vue'
import EnvironmentPage from './pages/EnvironmentPage.vue'
import DoctorPage from './pages/DoctorPage.vue'
import DiskKeeperPage from './pages/DiskKeeperPage.vue'
import RepoAuditPage from './pages/RepoAuditPage.vue'
import PackagingPage from './pages/PackagingPage.vue'
import DownloadsPage from './pages/DownloadsPage.vue'
import WSLPage from './pages/WSLPage.vue'
import AppsPage from './pages/AppsPage.vue'
import ConfigSafetyPage from './pages/ConfigSafetyPage.vue'
import ModelChecksPage from './pages/ModelChecksPage.vue'
import ToolsPage from './pages/ToolsPage.vue'
import StarterPacksPage from './pages/StarterPacksPage.vue'
import TerminalPage from './pages/TerminalPage.vue'
import ToolConfigsPage from './pages/ToolConfigsPage.vue'
import PluginsPage from './pages/PluginsPage.vue'
import PluginStudioPage from './pages/PluginStudioPage.vue'
import SkillsPage from './pages/SkillsPage.vue'
import ConfigEditorPage from './pages/ConfigEditorPage.vue'
import GatewayPage from './pages/GatewayPage.vue'
import ChannelsPage from './pages/ChannelsPage.vue'
import UsagePage from './pages/UsagePage.vue'
import DLPPage from './pages/DLPPage.vue'
import UpdatesPage from './pages/UpdatesPage.vue'
import ConversationsPage from './pages/ConversationsPage.vue'
import ProjectMemoryPage from './pages/ProjectMemoryPage.vue'
import PersonalMemoryPage from './pages/PersonalMemoryPage.vue'
import LivePage from './pages/LivePage.vue'
import RoutinesPage from './pages/RoutinesPage.vue'
import AccountPage from './pages/AccountPage.vue'
import BackupPage from './pages/BackupPage.vue'
import VersionsPage from './pages/VersionsPage.vue'
import ProfilesPage from './pages/ProfilesPage.vue'
import DeliveryPage from './pages/DeliveryPage.vue'
import HubConsolePage from './pages/HubConsolePage.vue'
import ResellerPackPage from './pages/ResellerPackPage.vue'
import WhiteLabelPage from './pages/WhiteLabelPage.vue'
import BalancesPage from './pages/BalancesPage.vue'
import KeysPage from './pages/KeysPage.vue'
import InsightsPage from './pages/InsightsPage.vue'
import HookStudioPage from './pages/HookStudioPage.vue'
import AgentHooksPage from './pages/AgentHooksPage.vue'
import AgentsPage from './pages/AgentsPage.vue'
import LibraryPage from './pages/LibraryPage.vue'
import BoardPage from './pages/BoardPage.vue'
import NotificationsPage from './pages/NotificationsPage.vue'
import AssistantPage from './pages/AssistantPage.vue'
import HomePage from './pages/HomePage.vue'
import McpPage from './pages/McpPage.vue'
import WorkstationPage from './pages/WorkstationPage.vue'
import OrgChartPage from './pages/OrgChartPage.vue'
import RemoteReachPage from './pages/RemoteReachPage.vue'
import CaptainPage from './pages/CaptainPage.vue'
import TeamPacksPage from './pages/TeamPacksPage.vue'
import ShareBackPage from './pages/ShareBackPage.vue'
import ShareBundlesPage from './pages/ShareBundlesPage.vue'

export interface Page {
  key: string
  label: Text
  component: Component
  // App modes in which the page is left out of the navigation.
  hiddenIn?: string[]
  // What a user comes to the page to do, and other words they may type for it;
  // the page finder matches them besides the page's name.
  actions?: Text[]
  keywords?: string[]
}

export interface PageGroup {
  key: string
  // Never the same text as one of the pages' labels: a label names one thing in the navigation.
  label: Text
  pages: Page[]
}

// Opened first: the first steps until they are done, then the state at a glance.
export const homePage: Page = {
  key: 'home',
  label: { zh: '首页', en: 'Home' },
  component: HomePage,
  actions: [
    { zh: '第一步', en: 'First steps' },
    { zh: '发送测试请求', en: 'Send a test request' },
  ],
  keywords: ['start', 'status', 'overview', '开始', '状态', '概览'],
}

// The navigation, by what a user does; each group's pages in the order the job needs them.
// A new page goes into the group of the job it serves, at its place in that order (never at
// the end of a group only because it is new); the window and the page finder pick it up from
// here. A group without a visible page is not shown.
export const groups: PageGroup[] = [
  {
    key: 'gateway',
    label: { zh: '网关与渠道', en: 'Gateway & channels' },
    pages: [
      {
        key: 'gateway',
        label: { zh: '网关', en: 'Gateway' },
        component: GatewayPage,
        actions: [
          { zh: '启动网关', en: 'Start the gateway' },
          { zh: '设置上游', en: 'Set the upstream' },
          { zh: '请求日志', en: 'Request log' },
        ],
        keywords: ['port', 'upstream', '端口', '上游'],
      },
      {
        key: 'channels',
        label: { zh: '渠道', en: 'Channels' },
        component: ChannelsPage,
        actions: [
          { zh: '添加渠道', en: 'Add a channel' },
          { zh: '工具对应渠道', en: 'Map a tool to a channel' },
          { zh: '路由规则', en: 'Routing rules' },
        ],
        keywords: ['relay', 'endpoint', 'route', '中转', '路由'],
      },
      {
        key: 'providers',
        label: { zh: '服务商', en: 'Providers' },
        component: ProvidersPage,
        actions: [
          { zh: '添加服务商', en: 'Add a provider' },
          { zh: '从其他工具导入', en: 'Import from other tools' },
        ],
        keywords: ['preset', 'vendor', '预设', '厂商'],
      },
      {
        key: 'local-models',
        label: { zh: '本地模型', en: 'Local models' },
        component: LocalModelsPage,
        hiddenIn: ['enduser'],
        actions: [
          { zh: '安装本地引擎', en: 'Install the local engine' },
          { zh: '启动 Ollama', en: 'Start Ollama' },
          { zh: '把本地模型接入网关', en: 'Connect a local model to the gateway' },
        ],
        keywords: ['ollama', 'local', 'offline', 'gguf', '本地', '离线'],
      },
      {
        key: 'model-checks',
        label: { zh: '模型检查', en: 'Model checks' },
        component: ModelChecksPage,
        actions: [
          { zh: '检查模型健康', en: 'Check model health' },
          { zh: '真伪检查', en: 'Authenticity check' },
        ],
      },
      {
        key: 'usage',
        label: { zh: '用量', en: 'Usage' },
        component: UsagePage,
        actions: [
          { zh: '设置每日预算', en: 'Set a daily budget' },
          { zh: '每日花费', en: 'Daily cost' },
        ],
        keywords: ['spend', 'cost', 'tokens', 'budget', '花费', '费用', '预算'],
      },
      {
        key: 'balances',
        label: { zh: '余额', en: 'Balances' },
        component: BalancesPage,
        actions: [{ zh: '刷新余额', en: 'Refresh balances' }],
        keywords: ['quota', 'credit', '额度'],
      },
      {
        key: 'dlp',
        label: { zh: '数据防泄漏', en: 'DLP' },
        component: DLPPage,
        actions: [
          { zh: '添加规则', en: 'Add a pattern' },
          { zh: '测试一段文字', en: 'Test a text' },
        ],
        keywords: ['secret', 'leak', 'redact', '泄漏', '敏感'],
      },
      {
        key: 'apps',
        label: { zh: '接入应用', en: 'Apps' },
        component: AppsPage,
        actions: [{ zh: '查看应用令牌', en: 'Show an app token' }],
        keywords: ['token', 'connected', '令牌'],
      },
      {
        key: 'api-keys',
        label: { zh: 'API 密钥', en: 'API keys' },
        component: KeysPage,
        actions: [{ zh: '修改密钥', en: 'Change a key' }],
        keywords: ['secret', 'environment', '环境变量'],
      },
    ],
  },
  {
    key: 'tools',
    label: { zh: '工具管理', en: 'Tool setup' },
    pages: [
      {
        key: 'tools',
        label: { zh: '工具', en: 'Tools' },
        component: ToolsPage,
        actions: [
          { zh: '安装工具', en: 'Install a tool' },
          { zh: '验证路线', en: 'Verify a route' },
          { zh: '结束运行中的 AI 工具', en: 'End a running AI tool' },
          { zh: '后台运行工具', en: 'Run a tool headless' },
        ],
        keywords: ['claude', 'codex', 'gemini', 'cli', 'install', '安装', 'process', 'kill', '进程', '运行中'],
      },
      {
        key: 'starter-packs',
        label: { zh: '场景包', en: 'Starter packs' },
        component: StarterPacksPage,
        // Right after installing a tool: a beginner's ready-made set-up for it. The white-label
        // end-user mode turns starter packs off.
        hiddenIn: ['enduser'],
        actions: [
          { zh: '预览场景包', en: 'Preview a starter pack' },
          { zh: '一键配好新手设置', en: 'Set up a tool for a beginner' },
        ],
        keywords: ['starter', 'pack', 'beginner', 'rules', 'skills', 'mcp', 'guard', '场景包', '新手', '守则', '技能'],
      },
      {
        key: 'terminal',
        label: { zh: '终端', en: 'Terminal' },
        component: TerminalPage,
        actions: [
          { zh: '在内置终端里打开工具', en: 'Open a tool in the built-in terminal' },
          { zh: '运行一条工具命令', en: 'Run a tool command' },
        ],
        keywords: ['terminal', 'shell', 'console', 'pty', '终端', '命令行'],
      },
      {
        key: 'tool-configs',
        label: { zh: '工具配置', en: 'Tool configs' },
        component: ToolConfigsPage,
        actions: [
          { zh: '把工具接入网关', en: 'Point the tools at the gateway' },
          { zh: '编辑配置文件', en: 'Edit a config file' },
        ],
        keywords: ['connect', 'settings.json', 'config.toml', '接入'],
      },
      {
        key: 'config-editor',
        label: { zh: '配置编辑器', en: 'Config editor' },
        component: ConfigEditorPage,
        actions: [{ zh: '编辑配置', en: 'Edit a configuration' }],
        keywords: ['preset', '预设'],
      },
      {
        key: 'plugins',
        label: { zh: '插件', en: 'Plugins' },
        component: PluginsPage,
        actions: [
          { zh: '安装插件', en: 'Install a plugin' },
          { zh: '启用或停用插件', en: 'Enable or disable a plugin' },
          { zh: '添加插件市场', en: 'Add a plugin marketplace' },
        ],
        keywords: ['plugin', 'marketplace', 'claude', '市场', '扩展'],
      },
      {
        key: 'plugin-studio',
        label: { zh: '插件工作室', en: 'Plugin studio' },
        component: PluginStudioPage,
        actions: [
          { zh: '制作插件', en: 'Make a plugin' },
          { zh: '生成本地插件市场', en: 'Generate a local plugin marketplace' },
        ],
        keywords: ['plugin', 'wizard', 'generate', 'marketplace', '向导', '生成'],
      },
      {
        key: 'skills',
        label: { zh: '技能', en: 'Skills' },
        component: SkillsPage,
        actions: [
          { zh: '把技能复制到另一个工具', en: 'Copy a skill to another tool' },
          { zh: '从 git 安装技能', en: 'Install a skill from git' },
          { zh: '导出技能', en: 'Export skills' },
        ],
        keywords: ['skill', 'agent', 'command', 'subagent', '子代理', '命令', 'SKILL.md'],
      },
      {
        key: 'mcp',
        label: { zh: 'MCP 服务', en: 'MCP servers' },
        component: McpPage,
        actions: [
          { zh: '安装 MCP 服务', en: 'Install an MCP server' },
          { zh: '写入 MCP 预设', en: 'Apply an MCP preset' },
        ],
        keywords: ['mcp', 'market', 'registry', 'smithery', '市场', '注册表'],
      },
      {
        key: 'workstation',
        label: { zh: '我的工作站', en: 'My workstation' },
        component: WorkstationPage,
        actions: [
          { zh: '在指令文件里写一个区块', en: 'Write a block into an instruction file' },
          { zh: '还原指令文件', en: 'Restore an instruction file' },
          { zh: '记录工具版本', en: 'Record the tool versions' },
        ],
        keywords: ['CLAUDE.md', 'AGENTS.md', 'GEMINI.md', 'QUARN.md', 'instructions', 'timeline', 'backup', '指令', '区块', '备份', '时间线', '预设'],
      },
      {
        key: 'share-bundles',
        label: { zh: '分享包', en: 'Share bundles' },
        component: ShareBundlesPage,
        actions: [
          { zh: '把 MCP 服务、技能和提示词打包分享', en: 'Share MCP servers, skills and prompts as a bundle' },
          { zh: '检查收到的分享包', en: 'Inspect a bundle you received' },
        ],
        keywords: ['bundle', 'share', 'export', 'link', 'QR', 'kavrabundle', 'deck://', '分享', '导出', '链接', '二维码', '风险'],
      },
      {
        key: 'profiles',
        label: { zh: '模型档案', en: 'Profiles' },
        component: ProfilesPage,
        actions: [{ zh: '切换模型档案', en: 'Switch profile' }],
        keywords: ['model', '模型'],
      },
      {
        key: 'versions',
        label: { zh: '版本', en: 'Versions' },
        component: VersionsPage,
        actions: [{ zh: '回滚版本', en: 'Roll back a version' }],
        keywords: ['rollback', '回滚'],
      },
      {
        key: 'updates',
        label: { zh: '更新', en: 'Updates' },
        component: UpdatesPage,
        actions: [{ zh: '检查更新', en: 'Check for updates' }],
        keywords: ['upgrade', '升级'],
      },
      {
        key: 'downloads',
        label: { zh: '下载中心', en: 'Download centre' },
        component: DownloadsPage,
        actions: [
          { zh: '下载一个文件', en: 'Download a file' },
          { zh: '启动或停止下载引擎', en: 'Start or stop the download engine' },
        ],
        keywords: ['download', 'engine', 'aria2', 'link', '下载', '引擎', '链接'],
      },
    ],
  },
  {
    key: 'agents',
    label: { zh: '智能体与会话', en: 'Agents & sessions' },
    pages: [
      {
        key: 'assistant',
        label: { zh: '助手', en: 'Assistant' },
        component: AssistantPage,
        actions: [{ zh: '新任务', en: 'New task' }],
      },
      {
        key: 'agents',
        label: { zh: '智能体', en: 'Agents' },
        component: AgentsPage,
        actions: [{ zh: '新建智能体', en: 'New agent' }],
      },
      {
        key: 'library',
        label: { zh: '提示词与规则', en: 'Prompts & rules' },
        component: LibraryPage,
        actions: [
          { zh: '把规则写入项目', en: 'Write rules into a project' },
          { zh: '管理提示词', en: 'Manage prompts' },
          { zh: '智能体模板', en: 'Agent templates' },
        ],
        keywords: ['prompt', 'rules', 'cursorrules', 'AGENTS.md', 'CLAUDE.md', 'template', '提示词', '规则', '模板'],
      },
      {
        key: 'board',
        label: { zh: '任务板', en: 'Board' },
        component: BoardPage,
        actions: [{ zh: '在工作树里开始任务', en: 'Start a task in a worktree' }],
        keywords: ['worktree', 'git', '工作树'],
      },
      {
        key: 'live',
        label: { zh: '实时', en: 'Live' },
        component: LivePage,
        actions: [{ zh: '实时会话', en: 'Live sessions' }],
      },
      {
        key: 'conversations',
        label: { zh: '会话', en: 'Conversations' },
        component: ConversationsPage,
        actions: [
          { zh: '搜索会话', en: 'Search conversations' },
          { zh: '导出会话', en: 'Export a conversation' },
        ],
        keywords: ['history', 'transcript', '历史', '记录'],
      },
      {
        key: 'project-memory',
        label: { zh: '项目记忆', en: 'Project memory' },
        component: ProjectMemoryPage,
        actions: [{ zh: '沉淀项目记忆', en: 'Distil project memory' }],
      },
      {
        key: 'personal-memory',
        label: { zh: '个人记忆', en: 'Personal memory' },
        component: PersonalMemoryPage,
        hiddenIn: ['enduser'],
        actions: [
          { zh: '启动记忆服务', en: 'Start the memory server' },
          { zh: '同步对话', en: 'Sync conversations' },
        ],
        keywords: ['memory', 'recallo', '记忆'],
      },
      {
        key: 'insights',
        label: { zh: '干预洞察', en: 'Insights' },
        component: InsightsPage,
        actions: [{ zh: '本周的干预', en: "This week's interventions" }],
      },
      {
        key: 'routines',
        label: { zh: '自动化', en: 'Automation' },
        component: RoutinesPage,
        actions: [{ zh: '新建例程', en: 'New routine' }],
        keywords: ['routine', 'schedule', '例程', '定时'],
      },
      {
        key: 'notifications',
        label: { zh: '通知', en: 'Notifications' },
        component: NotificationsPage,
        actions: [{ zh: '发送测试通知', en: 'Send a test notice' }],
        keywords: ['feishu', 'telegram', 'slack', 'toast', '推送', '飞书'],
      },
    ],
  },
  {
    key: 'hooks',
    label: { zh: '钩子', en: 'Hooks' },
    pages: [
      {
        key: 'agent-hooks',
        label: { zh: '钩子与守卫', en: 'Hooks & guard' },
        component: AgentHooksPage,
        actions: [
          { zh: '添加钩子', en: 'Add a hook' },
          { zh: '安装命令守卫', en: 'Install the command guard' },
        ],
        keywords: ['bashguard', 'statusline', '状态栏'],
      },
      {
        key: 'hook-studio',
        label: { zh: 'Hook 工作台', en: 'Hook studio' },
        component: HookStudioPage,
        actions: [{ zh: '试运行钩子', en: 'Test a hook' }],
        keywords: ['recipe', '配方'],
      },
    ],
  },
  {
    key: 'team',
    label: { zh: '团队', en: 'Team' },
    pages: [
      {
        key: 'captain',
        label: { zh: '小队长', en: 'Captain' },
        component: CaptainPage,
        // The white-label end-user mode turns the captain off.
        hiddenIn: ['enduser'],
        actions: [
          { zh: '启动队伍引擎', en: 'Start the team engine' },
          { zh: '停止队伍引擎', en: 'Stop the team engine' },
        ],
        keywords: ['team', 'engine', 'share', 'sharing', 'new-api', '队伍', '引擎', '共享', '组队', '分享'],
      },
      {
        key: 'team-packs',
        label: { zh: '团队资料包', en: 'Team packs' },
        component: TeamPacksPage,
        // A member's page, shown in the white-label build too (its reseller's pack lands here).
        actions: [
          { zh: '添加资料包来源', en: 'Add a pack source' },
          { zh: '预览并应用资料包', en: 'Preview and apply a pack' },
          { zh: '撤掉资料包', en: 'Remove a pack' },
        ],
        keywords: ['pack', 'teampack', 'skills', 'rules', 'mcp', 'hooks', 'secret', '资料包', '规则', '技能', '密钥', '团队'],
      },
      {
        key: 'share-back',
        label: { zh: '分享回团队', en: 'Share back' },
        component: ShareBackPage,
        // A member's own skills and sub-agents proposed to the team repository. The white-label
        // end user has nothing to share back; the page says so when another lock holds.
        hiddenIn: ['enduser'],
        actions: [
          { zh: '预览要分享的技能', en: 'Preview the skills to share' },
          { zh: '推送到团队仓库', en: 'Push to the team repository' },
        ],
        keywords: ['share', 'skills', 'agents', 'git', 'branch', 'merge request', 'pull request', '分享', '技能', '子代理', '团队仓库', '合并请求'],
      },
      {
        key: 'remote-reach',
        label: { zh: '远程访问', en: 'Remote reach' },
        component: RemoteReachPage,
        // Carries the captain's front door or the gateway out through the user's own server.
        hiddenIn: ['enduser'],
        actions: [
          { zh: '填写 VPS 信息', en: 'Enter the VPS details' },
          { zh: '查看隧道状态', en: 'See the tunnel status' },
        ],
        keywords: ['tunnel', 'frp', 'vps', 'ssh', 'domain', 'https', 'public', '隧道', '内网穿透', '公网', '域名', '服务器'],
      },
      {
        key: 'org-chart',
        label: { zh: '组织架构', en: 'Org chart' },
        component: OrgChartPage,
        // The enterprise's chart: one person, a reseller's desk or a white-label copy keep none.
        hiddenIn: ['personal', 'reseller', 'enduser'],
        actions: [
          { zh: '新建部门', en: 'Create a department' },
          { zh: '添加员工', en: 'Add an employee' },
          { zh: '从 CSV 导入员工', en: 'Import employees from CSV' },
        ],
        keywords: ['department', 'employee', 'cost centre', 'cost center', 'sso', 'csv', '部门', '员工', '成本中心', '企业'],
      },
    ],
  },
  {
    key: 'system',
    label: { zh: '系统设置', en: 'System settings' },
    pages: [
      {
        key: 'system',
        label: { zh: '系统', en: 'System' },
        component: SystemPage,
        actions: [
          { zh: '健康评分', en: 'Health score' },
          { zh: '切换语言', en: 'Change the language' },
        ],
        keywords: ['settings', 'version', 'language', '设置', '版本', '语言'],
      },
      {
        key: 'system-profile',
        label: { zh: '本机概况', en: 'System profile' },
        component: SystemProfilePage,
        actions: [
          { zh: '查看本机硬件', en: 'See the hardware' },
          { zh: '查询公网 IP', en: 'Look up the public IP' },
        ],
        keywords: ['hardware', 'gpu', 'disk', 'memory', 'battery', 'metered', '显卡', '磁盘', '内存', '电池', '流量'],
      },
      {
        key: 'constellation',
        label: { zh: '本机产品星图', en: 'Constellation' },
        component: ConstellationPage,
        // The maker's sibling programs on this machine and the features they make possible together.
        actions: [
          { zh: '看看本机还装了哪些 Kavra 产品', en: 'See which Kavra products run here' },
          { zh: '补齐缺少的能力', en: 'Fix a missing capability' },
        ],
        keywords: ['presence', 'recallo', 'brenn', 'orvek', 'fabrin', 'mcp', 'products', 'capabilities', '产品', '能力', '记忆', '星图'],
      },
      {
        key: 'zindel',
        label: { zh: 'Kavra 系列产品', en: 'Kavra products' },
        component: ZindelPage,
        actions: [
          { zh: '打开 Tollen', en: 'Open Tollen' },
          { zh: '下载安装 Fabrin', en: 'Download and install Fabrin' },
        ],
        keywords: ['zindel', 'tollen', 'fabrin', 'recallo', 'brenn', 'orvek', 'corlan', 'davro', 'products', '产品', '系列'],
      },
      {
        key: 'topology',
        label: { zh: '连接拓扑', en: 'Topology' },
        component: TopologyPage,
        // How each coding tool reaches the providers, with a fix for each broken hop.
        actions: [
          { zh: '看看工具怎么连到模型服务商', en: 'See how the tools reach the providers' },
          { zh: '修复断开的环节', en: 'Fix a broken hop' },
        ],
        keywords: ['topology', 'map', 'route', 'hub', 'proxy', 'provider', '拓扑', '链路', '连通', '服务商'],
      },
      {
        key: 'environment',
        label: { zh: '用户环境', en: 'Environment' },
        component: EnvironmentPage,
        actions: [
          { zh: '把文件夹加入 PATH', en: 'Add a folder to PATH' },
          { zh: '设置环境变量', en: 'Set an environment variable' },
          { zh: '开机自启', en: 'Start at login' },
          { zh: '撤销环境改动', en: 'Undo an environment change' },
        ],
        keywords: ['path', 'env', 'variable', 'autostart', 'login', 'git', '环境变量', '自启', '撤销'],
      },
      {
        key: 'doctor',
        label: { zh: '环境体检', en: 'Doctor' },
        component: DoctorPage,
        actions: [
          { zh: '体检本机环境', en: 'Check this machine' },
          { zh: '修复 PATH 里失效的文件夹', en: 'Fix dead folders on PATH' },
          { zh: '还原一次修复', en: 'Restore a fix' },
        ],
        keywords: ['doctor', 'check', 'path', 'disk', 'fix', 'writable', '体检', '修复', '磁盘', '还原'],
      },
      {
        key: 'disk-keeper',
        label: { zh: '磁盘管家', en: 'Disk keeper' },
        component: DiskKeeperPage,
        actions: [
          { zh: '看看什么占了磁盘', en: 'See what is using the disk' },
          { zh: '旧会话记录和缓存', en: 'Old transcripts and caches' },
        ],
        keywords: ['disk', 'space', 'cache', 'transcripts', 'models', 'npm', 'storage', '磁盘', '空间', '缓存', '会话记录', '模型'],
      },
      {
        key: 'repo-audit',
        label: { zh: '仓库体检', en: 'Repository audit' },
        component: RepoAuditPage,
        actions: [
          { zh: '检查项目里的工具配置', en: 'Check the tool settings a project carries' },
          { zh: '隔离可疑的配置文件', en: 'Quarantine a suspicious config file' },
        ],
        keywords: ['repo', 'audit', 'project', 'quarantine', 'claude.md', 'mcp', 'hooks', '仓库', '体检', '隔离', '项目'],
      },
      {
        key: 'packaging',
        label: { zh: '打包与下载', en: 'Packaging & downloads' },
        component: PackagingPage,
        actions: [
          { zh: '把 Claude Code 配置打包成程序', en: 'Package a Claude Code configuration as a program' },
          { zh: '下载 Codex 程序', en: 'Download the Codex program' },
        ],
        keywords: ['package', 'bun', 'codex', 'release', 'binary', 'github', '打包', '下载', '发布'],
      },
      {
        key: 'wsl',
        label: { zh: 'WSL 子系统', en: 'WSL' },
        component: WSLPage,
        actions: [
          { zh: '检测 WSL 发行版', en: 'Probe the WSL distributions' },
          { zh: '在发行版里打开工具', en: 'Open a tool inside a distribution' },
          { zh: '让发行版走本机网关', en: 'Point a distribution at the local gateway' },
        ],
        keywords: ['wsl', 'linux', 'ubuntu', 'distribution', 'distro', '.profile', '子系统', '发行版'],
      },
      {
        key: 'network',
        label: { zh: '网络与诊断', en: 'Network' },
        component: NetworkPage,
        actions: [
          { zh: '设置上游代理', en: 'Set the upstream proxy' },
          { zh: '切换下载镜像', en: 'Switch download mirrors' },
        ],
        keywords: ['proxy', 'mirror', 'diagnostics', '代理', '镜像', '诊断'],
      },
      {
        key: 'config-safety',
        label: { zh: '配置安全', en: 'Config safety' },
        component: ConfigSafetyPage,
        actions: [
          { zh: '拍快照', en: 'Take a snapshot' },
          { zh: '还原配置', en: 'Restore a configuration' },
        ],
        keywords: ['snapshot', 'backup', 'drift', '快照'],
      },
      {
        key: 'backup',
        label: { zh: '备份与迁移', en: 'Backup & move' },
        component: BackupPage,
        actions: [
          { zh: '导出设置', en: 'Export the settings' },
          { zh: '导入设置', en: 'Import the settings' },
        ],
        keywords: ['export', 'import', 'migrate', '导出', '导入'],
      },
      {
        key: 'account',
        label: { zh: '账户', en: 'Account' },
        component: AccountPage,
        actions: [
          { zh: '登录', en: 'Sign in' },
          { zh: '登记站点', en: 'Enrol the site' },
          { zh: '复制推广链接', en: 'Copy the share link' },
        ],
        keywords: ['login', 'billing', 'wallet', '充值', 'site', 'fleet', 'referral', 'affiliate', '站点', '推广', '邀请码'],
      },
      {
        key: 'delivery',
        label: { zh: '交付车道', en: 'Delivery' },
        component: DeliveryPage,
        hiddenIn: ['enduser'],
        actions: [
          { zh: '选择交付车道', en: 'Choose the delivery lane' },
          { zh: '部署 Hub 到自己的服务器', en: 'Deploy the hub to your own server' },
          { zh: '生成 Hub 部署文件', en: 'Generate the hub deploy files' },
        ],
        keywords: ['hub', 'new-api', 'reseller', 'ssh', 'deploy', 'docker compose', 'gantry', '经销商', '部署', '服务器'],
      },
      {
        key: 'hub-console',
        label: { zh: 'Hub 控制台', en: 'Hub console' },
        component: HubConsolePage,
        hiddenIn: ['enduser'],
        actions: [
          { zh: '管理 Hub 渠道', en: 'Manage the hub channels' },
          { zh: '发放客户令牌', en: 'Issue a customer token' },
          { zh: '调整用户额度', en: "Change a user's quota" },
        ],
        keywords: ['hub', 'new-api', 'reseller', 'token', 'quota', '经销商', '令牌', '额度'],
      },
      {
        key: 'reseller-pack',
        label: { zh: '资料包发布', en: 'Pack publishing' },
        component: ResellerPackPage,
        // Only a reseller publishes a pack to its hub for its end users.
        hiddenIn: ['personal', 'user', 'promoter', 'enduser', 'enterprise'],
        actions: [
          { zh: '生成资料包签名密钥', en: 'Make the pack signing key' },
          { zh: '发布资料包到 Hub', en: 'Publish the pack to the hub' },
        ],
        keywords: ['pack', 'teampack', 'publish', 'sign', 'reseller', 'hub', '资料包', '发布', '签名', '经销商'],
      },
      {
        key: 'whitelabel',
        label: { zh: '白标打包', en: 'White label' },
        component: WhiteLabelPage,
        hiddenIn: ['enduser'],
        actions: [{ zh: '打包白标安装包', en: 'Build a white-label package' }],
        keywords: ['brand', '品牌'],
      },
    ],
  },
]

// Every page once, Home first.
export const pages: Page[] = [homePage, ...groups.flatMap((g) => g.pages)]

// Whether the page is listed in this app mode.
export const shownIn = (p: Page, mode: string): boolean => !p.hiddenIn?.includes(mode)

// The groups as the navigation shows them in this app mode: hidden pages left out, empty groups too.
export function visibleGroups(mode: string): PageGroup[] {
  return groups
    .map((g) => ({ ...g, pages: g.pages.filter((p) => shownIn(p, mode)) }))
    .filter((g) => g.pages.length > 0)
}

// The group a page is listed in; undefined for Home and unknown keys.
export const groupOf = (key: string): PageGroup | undefined => groups.find((g) => g.pages.some((p) => p.key === key))

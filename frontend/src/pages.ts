import type { Component } from 'vue'
import type { Text } from './i18n'
import ProvidersPage from './pages/ProvidersPage.vue'
import NetworkPage from './pages/NetworkPage.vue'
import SystemPage from './pages/SystemPage.vue'
import AppsPage from './pages/AppsPage.vue'
import ConfigSafetyPage from './pages/ConfigSafetyPage.vue'
import ModelChecksPage from './pages/ModelChecksPage.vue'
import ToolsPage from './pages/ToolsPage.vue'
import ToolConfigsPage from './pages/ToolConfigsPage.vue'
import ConfigEditorPage from './pages/ConfigEditorPage.vue'
import GatewayPage from './pages/GatewayPage.vue'
import ChannelsPage from './pages/ChannelsPage.vue'
import UsagePage from './pages/UsagePage.vue'
import DLPPage from './pages/DLPPage.vue'
import UpdatesPage from './pages/UpdatesPage.vue'
import ConversationsPage from './pages/ConversationsPage.vue'
import ProjectMemoryPage from './pages/ProjectMemoryPage.vue'
import LivePage from './pages/LivePage.vue'
import RoutinesPage from './pages/RoutinesPage.vue'
import AccountPage from './pages/AccountPage.vue'
import BackupPage from './pages/BackupPage.vue'
import VersionsPage from './pages/VersionsPage.vue'
import ProfilesPage from './pages/ProfilesPage.vue'
import DeliveryPage from './pages/DeliveryPage.vue'
import WhiteLabelPage from './pages/WhiteLabelPage.vue'
import BalancesPage from './pages/BalancesPage.vue'
import KeysPage from './pages/KeysPage.vue'
import InsightsPage from './pages/InsightsPage.vue'
import HookStudioPage from './pages/HookStudioPage.vue'
import AgentHooksPage from './pages/AgentHooksPage.vue'
import AgentsPage from './pages/AgentsPage.vue'
import BoardPage from './pages/BoardPage.vue'
import NotificationsPage from './pages/NotificationsPage.vue'
import AssistantPage from './pages/AssistantPage.vue'

export interface Page {
  key: string
  label: Text
  component: Component
  // App modes in which the page is left out of the navigation.
  hiddenIn?: string[]
}

// Navigation order; each subsystem adds its pages here.
export const pages: Page[] = [
  { key: 'system', label: { zh: '系统', en: 'System' }, component: SystemPage },
  { key: 'providers', label: { zh: '服务商', en: 'Providers' }, component: ProvidersPage },
  { key: 'network', label: { zh: '网络与诊断', en: 'Network' }, component: NetworkPage },
  { key: 'apps', label: { zh: '接入应用', en: 'Apps' }, component: AppsPage },
  { key: 'config-safety', label: { zh: '配置安全', en: 'Config safety' }, component: ConfigSafetyPage },
  { key: 'model-checks', label: { zh: '模型检查', en: 'Model checks' }, component: ModelChecksPage },
  { key: 'tools', label: { zh: '工具', en: 'Tools' }, component: ToolsPage },
  { key: 'tool-configs', label: { zh: '工具配置', en: 'Tool configs' }, component: ToolConfigsPage },
  { key: 'config-editor', label: { zh: '配置编辑器', en: 'Config editor' }, component: ConfigEditorPage },
  { key: 'gateway', label: { zh: '网关', en: 'Gateway' }, component: GatewayPage },
  { key: 'channels', label: { zh: '渠道', en: 'Channels' }, component: ChannelsPage },
  { key: 'profiles', label: { zh: '模型档案', en: 'Profiles' }, component: ProfilesPage },
  { key: 'usage', label: { zh: '用量', en: 'Usage' }, component: UsagePage },
  { key: 'balances', label: { zh: '余额', en: 'Balances' }, component: BalancesPage },
  { key: 'dlp', label: { zh: '数据防泄漏', en: 'DLP' }, component: DLPPage },
  { key: 'updates', label: { zh: '更新', en: 'Updates' }, component: UpdatesPage },
  { key: 'conversations', label: { zh: '会话', en: 'Conversations' }, component: ConversationsPage },
  { key: 'project-memory', label: { zh: '项目记忆', en: 'Project memory' }, component: ProjectMemoryPage },
  { key: 'live', label: { zh: '实时', en: 'Live' }, component: LivePage },
  { key: 'notifications', label: { zh: '通知', en: 'Notifications' }, component: NotificationsPage },
  { key: 'board', label: { zh: '任务板', en: 'Board' }, component: BoardPage },
  { key: 'assistant', label: { zh: '助手', en: 'Assistant' }, component: AssistantPage },
  { key: 'routines', label: { zh: '自动化', en: 'Automation' }, component: RoutinesPage },
  { key: 'insights', label: { zh: '干预洞察', en: 'Insights' }, component: InsightsPage },
  { key: 'hook-studio', label: { zh: 'Hook 工作台', en: 'Hook studio' }, component: HookStudioPage },
  { key: 'account', label: { zh: '账户', en: 'Account' }, component: AccountPage },
  { key: 'delivery', label: { zh: '交付车道', en: 'Delivery' }, component: DeliveryPage, hiddenIn: ['enduser'] },
  { key: 'whitelabel', label: { zh: '白标打包', en: 'White label' }, component: WhiteLabelPage, hiddenIn: ['enduser'] },
  { key: 'versions', label: { zh: '版本', en: 'Versions' }, component: VersionsPage },
  { key: 'agent-hooks', label: { zh: '钩子与守卫', en: 'Hooks & guard' }, component: AgentHooksPage },
  { key: 'api-keys', label: { zh: 'API 密钥', en: 'API keys' }, component: KeysPage },
  { key: 'agents', label: { zh: '智能体', en: 'Agents' }, component: AgentsPage },
  { key: 'backup', label: { zh: '备份与迁移', en: 'Backup & move' }, component: BackupPage },
]

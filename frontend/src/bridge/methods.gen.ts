// Code generated from the back-end's binding table when the program is built. DO NOT EDIT.

export interface MirrorResult {
  success: boolean
  changed: boolean
  code: string
  message?: string
  applied?: string[]
  status: MirrorStatus
}

export interface ProfileKept {
  path: string
  key: string
  reason: string
}
export interface ProfileToolOutcome {
  tool: string
  status: string
  reason?: string
  filePath?: string
  keys?: string[]
  kept?: ProfileKept[]
}
export interface ProfileActivateResult {
  profileId: string
  busy: boolean
  outcomes: ProfileToolOutcome[]
}

export interface ClaudeHookEntry {
  event: string
  matcher: string
  command: string
  args?: string[]
  async?: boolean
  timeout?: number
  managed: boolean
}

export interface DLPPattern {
  name: string
  description: string
  regex: string
  severity: string
  policy: string
  tags?: string[]
}

export interface RegistryWrite {
  key: string
  value: string
  data: string
}

export interface AppIdentityInfo {
  registered: boolean
  displayName: string
  iconPath: string
  lastError?: string
}

export interface FileChange {
  path: string
  kind: 'create' | 'update' | 'delete'
  before?: string
  after?: string
  mode: number
  diffSummary: string
  unifiedDiff?: string
}

export interface ChangePlan {
  id: string
  intent: string
  description: string
  createdAt: string
  changes: FileChange[] | null
  sideEffects?: string[]
}

export interface NextStep {
  label: string
  action: string
  url?: string
  params?: Record<string, string>
}

export interface ApplyResult {
  planID: string
  txID?: string
  success: boolean
  phase: 'pending' | 'validate' | 'snapshot' | 'write' | 'verify' | 'done'
  startedAt: string
  finishedAt?: string
  whatHappened?: string
  whatExpected?: string
  rollbackDone: boolean
  rollbackNote?: string
  nextSteps?: NextStep[]
  filesWritten?: string[]
  filesRolled?: string[]
  rawError?: string
}

export interface ClaudePermissions {
  allowBash?: boolean
  allowRead?: boolean
  allowWrite?: boolean
  allowWebFetch?: boolean
  trustedDirectories?: string[] | null
  allowedBashCommands?: string[] | null
  deniedBashCommands?: string[] | null
}
export interface MCPServer {
  command: string
  args?: string[] | null
  env?: Record<string, string> | null
}
export interface SandboxMount {
  source: string
  destination: string
  readOnly?: boolean
}
export interface ClaudeSandbox {
  enabled?: boolean
  type?: string
  dockerImage?: string
  mounts?: SandboxMount[] | null
}
export interface ClaudeAdvanced {
  verbose?: boolean
  disableTelemetry?: boolean
  apiEndpoint?: string
  timeout?: number
  experimentalFeatures?: boolean
}
export interface ClaudeConfig {
  model?: string
  customInstructions?: string
  apiKey?: string
  maxTokens?: number
  permissions?: ClaudePermissions
  mcpServers?: Record<string, MCPServer> | null
  sandbox?: ClaudeSandbox
  advanced?: ClaudeAdvanced
}

export interface CodexProvider {
  type: string
  baseUrl?: string
  azureDeployment?: string
  azureApiVersion?: string
}
export interface CodexFileAccess {
  allowedDirs?: string[] | null
  deniedPatterns?: string[] | null
  readOnlyDirs?: string[] | null
}
export interface CodexCommandExecution {
  enabled: boolean
  allowedCommands?: string[] | null
  deniedCommands?: string[] | null
}
export interface CodexSecurity {
  networkAccess: string
  fileAccess: CodexFileAccess
  commandExecution: CodexCommandExecution
}
export interface CodexMCPServer {
  name: string
  command: string
  args?: string[] | null
  env?: Record<string, string> | null
}
export interface CodexMCP {
  enabled: boolean
  servers?: CodexMCPServer[] | null
}
export interface CodexSandbox {
  enabled: boolean
  type: string
}
export interface CodexHistory {
  enabled: boolean
  filePath?: string
  maxEntries?: number
}
export interface CodexConfig {
  model: string
  apiKey: string
  approvalMode: string
  provider: CodexProvider
  security: CodexSecurity
  mcp: CodexMCP
  sandbox: CodexSandbox
  history: CodexHistory
}

export interface ToolConfigResult {
  tool: string
  success: boolean
  message: string
  needsInit?: boolean
  initCommand?: string
}

export interface GeminiAuth {
  type: string
  oauthClientId?: string
  serviceAccountPath?: string
}
export interface GeminiBehavior {
  sandbox: boolean
  autoApprove?: string[] | null
  yoloMode: boolean
  maxFileSize?: number
  allowedExtensions?: string[] | null
}
export interface GeminiInstructions {
  projectDescription?: string
  techStack?: string
  codeStyle?: string
  customRules?: string[] | null
  fileStructure?: string
  testingGuidelines?: string
}
export interface GeminiDisplay {
  theme: string
  syntaxHighlight: boolean
  markdownRender: boolean
}
export interface GeminiAdvanced {
  apiEndpoint?: string
}
export interface GeminiConfig {
  model: string
  apiKey: string
  projectId?: string
  auth: GeminiAuth
  behavior: GeminiBehavior
  instructions: GeminiInstructions
  display: GeminiDisplay
  advanced: GeminiAdvanced
}

export interface UserPreset {
  id: string
  name: string
  description: string
  toolType: string
  config: unknown
  createdAt: string
  updatedAt: string
}

export interface AssistCheck {
  id: string
  status: string
  title: string
  detail?: string
  fix?: string
}

export interface AssistRange {
  n: number
  p50: number
  p90: number
  insufficient: boolean
}

export interface AssistEstimate {
  cost: AssistRange
  turns: AssistRange
  tokens: AssistRange
  scope: string
  suggestedBudgetUsd: number
  budgetBasis: string
}

export interface AssistReport {
  checks: AssistCheck[]
  cannotDo: string[] | null
  estimate: AssistEstimate
  blocked: boolean
  plan: string
  willTouch: string[] | null
  planCostUsd: number
  planError?: string
}

export interface AssistFileChange {
  path: string
  kind: string
  added: number
  removed: number
  restorable: boolean
}

export interface AssistThread {
  id: string
  sessionId: string
  cwd: string
  assistantId: string
  title: string
  status: string
  firstPrompt: string
  lastPrompt: string
  costUsd: number
  turns: number
  budgetUsd: number
  preflight?: AssistReport
  checkpoint?: unknown
  changes?: AssistFileChange[]
  forkedFrom?: string
  startedAt: string
  updatedAt: string
  live: boolean
}

export interface AssistSettings {
  preflightByDefault: boolean
  ignoreEnvApiKey: boolean
  lastCwd: string
}

export interface AssistDenial {
  toolName: string
  toolUseId: string
  input?: string
}

export interface AssistEvent {
  threadId: string
  seq: number
  kind: string
  at: string
  text?: string
  toolName?: string
  toolUseId?: string
  toolInput?: string
  isError?: boolean
  sessionId?: string
  model?: string
  mode?: string
  costUsd?: number
  turns?: number
  denials?: AssistDenial[]
  reason?: string
  status?: string
  note?: string
}

export interface AssistThreadView {
  thread: AssistThread
  events: AssistEvent[]
}

export interface AssistAssistant {
  id: string
  name: string
  icon: string
  toolType: string
  model: string
  supported: boolean
  note?: string
}

export interface AssistHistoryItem {
  kind: string
  threadId?: string
  sessionId: string
  cwd: string
  project: string
  title: string
  firstPrompt: string
  lastPrompt: string
  updatedAt: string
  costUsd?: number
  turns?: number
  status?: string
  runningInTerminal: boolean
}

export interface AssistRestorePreview {
  changes: AssistFileChange[]
  notRestorable: string[] | null
}

export interface AssistRestoreResult {
  restored: string[]
}

export interface AssistTaskRequest {
  prompt: string
  cwd: string
  assistantId: string
  preflight: boolean
  budgetUsd: number
}

export interface BalanceCard {
  channelId: string
  name: string
  source: string
  host: string
  hasKey: boolean
  method: string
  url: string
  path: string
  watch: boolean
  lowBelow: number
  runwayDays: number
  checked: boolean
  ok: boolean
  err: string
  balance: number
  currency: string
  parts: BalancePart[]
  checkedAt: string
  stale: boolean
  trend: BalanceTrend | null
  warn: string
  planSupported: boolean
  plan: BalancePlanCard | null
}
export interface BalancePart {
  label?: string
  sign?: string
  value: number
  percent?: boolean
  text: string
}
export interface BalancePoint {
  at: string
  amount: number
}
export interface BalanceTrend {
  currency: string
  points: BalancePoint[]
  latest?: BalancePoint
  toppedUpAt?: string
  fitFrom?: string
  fitStart?: number
  fitNow?: number
  perDay?: number
  runsOut?: string
  daysLeft?: number
}
export interface BalancePlanWindow {
  id: string
  name: string
  used: number
  resetsAt?: string
  spanSecs?: number
  aside?: boolean
  amount?: number
  limit?: number
  unit?: string
}
export interface BalancePlanCard {
  vendor: string
  plan: string
  windows: BalancePlanWindow[]
  ok: boolean
  stale: boolean
  err: string
  checkedAt: string
  unofficial: boolean
  alert: boolean
}

export interface BalanceTemplate {
  id: string
  name: string
  urlPath: string
  path: string
  note: string
}

export interface BashGuardInstallStatus {
  tool: string
  installed: boolean
  hookCmd: string
  configPath: string
  issue?: string
  matcher?: string
  needsUpgrade: boolean
  coversPowerShell: boolean
}

export interface BashGuardRule {
  id: string
  pattern: string
  severity: string
  reasonZh: string
  reasonEn: string
  reference?: string
  shell?: string
}

export interface BashGuardExecPreview {
  matcher: string
  command: string
  args: string[]
}

export interface BashGuardBlockEntry {
  time: string
  tool: string
  command: string
  ruleId: string
  reason: string
  severity: string
  cwd?: string
}

export interface BashGuardMatchResult {
  allowed: boolean
  rule?: BashGuardRule
  reason?: string
  normalizedCommand: string
}

export interface BillingPaymentResult {
  trade_no: string
  payment_url: string
  message: string
}

export interface BillingIdentityOverview {
  account: BillingIdentityAccount
  vip: BillingIdentityVIP
  wallet: BillingIdentityWallet
  subscription: BillingIdentitySubscription | null
  topup_url: string
}

export interface BillingIdentityAccount {
  id: number
  kavra_id: string
  display_name: string
  avatar_url: string
}

export interface BillingIdentityVIP {
  level: number
  level_name: string
  level_en: string
  points: number
  level_expires_at: string | null
}

export interface BillingIdentityWallet {
  balance: number
  frozen: number
}

export interface BillingIdentitySubscription {
  product_id: string
  plan_code: string
  status: string
  expires_at: string | null
  auto_renew: boolean
}

export interface BillingSubscriptionPlan {
  code: string
  name: string
  currency: string
  duration: string
  price: number
  daily_quota: number
  total_quota: number
  features: string[] | null
}

export interface BillingQuotaSummary {
  quota: number
  used_quota: number
  remaining_quota: number
  daily_quota: number
  daily_used: number
  username: string
}

export interface BillingSubscriptionInfo {
  id: number
  plan_code: string
  plan_name: string
  status: string
  expires_at: string
  auto_renew: boolean
  daily_quota: number
  total_quota: number
}

export interface BillingTopUpInfo {
  pay_methods: Record<string, string>[]
  amount_options: number[]
  min_topup: number
  discount: number
}

export interface BillingUserInfo {
  quota: number
  used_quota: number
  remaining_quota: number
  daily_quota: number
  daily_used: number
  group: string
  username: string
  display_name: string
  aff_code: string
  role: number
  subscription: BillingSubscriptionInfo | null
}

export interface BillingWallet {
  balance: number
  frozen: number
  credits_cents: number
  discount_rate: number
  discount_tier: string
}

export interface BoardRepo {
  path: string
  name: string
  branch: string
  pinned: boolean
  worktrees: WorktreeInfo[]
  error?: string
}

export interface BoardView {
  cards: BoardCard[]
  repos: BoardRepo[]
  counts: Record<string, number>
}

export interface CommitResult {
  commit: string
  branch: string
  message: string
  files: string[]
}

export interface MergeResult {
  ok: boolean
  conflicts: string[]
  commit: string
  message: string
  base: string
  branch: string
  squash: boolean
  upToDate: boolean
  merged: number
}

export interface BoardTaskRequest {
  repoPath: string
  name: string
  prompt: string
  assistantId: string
  budgetUsd: number
  preflight: boolean
}

export interface BoardCard {
  threadId: string
  title: string
  cwd: string
  project: string
  repoPath: string
  worktreePath: string
  branch: string
  status: string
  startedAt: string
  updatedAt: string
  costUsd: number
  budgetUsd: number
  changesCount: number
  live: boolean
  lastText: string
  lastPrompt: string
  interrupted: boolean
  merged: boolean
}

export interface FileStat {
  path: string
  added: number
  deleted: number
  status: string
  binary: boolean
}

export interface DiffSummary {
  repoPath: string
  worktreePath: string
  base: string
  baseDetached: boolean
  branch: string
  ahead: number
  behind: number
  files: FileStat[]
  added: number
  deleted: number
  dirty: boolean
  dirtyFiles: string[]
  patch: string
  truncated: boolean
  mergedIntoBase: boolean
}

export interface MigrationPlan {
  sourcePath: string
  targetPath: string
  fields: FieldMigration[] | null
  proposed: AntigravityConfig
  warnings?: string[]
}

export interface FieldMigration {
  geminiField: string
  antigravityField: string
  value: string
  needsManualReview: boolean
  note?: string
}

export interface AntigravityConfig {
  apiKey?: string
  apiEndpoint?: string
  model: { name?: string }
  general: { defaultApprovalMode?: string }
  proxy?: string
}

export interface WhiteLabelInputs {
  brandName: string
  hubUrl: string
  tenantSlug: string
  primaryColor: string
  logoBase64: string
  supportContact: string
  outputDir: string
  iconPath: string
  packPubKey: string
}

export interface WhiteLabelOutput {
  outputDir: string
  binaryPath: string
  sidecarPath: string
  binarySha256: string
  sidecarSha256: string
  notes?: string[]
}

export interface CIRunInfo {
  id: number
  name: string
  status: string
  conclusion: string
  url: string
  createdAt: string
  headBranch: string
}
export interface CIRepoStatus {
  dir: string
  repo: string
  branch: string
  supported: boolean
  unsupportedReason?: string
  enabled: boolean
  lastRun?: CIRunInfo
  consecutiveFailures: number
  lastCheckedAt?: string
  lastError?: string
  nextCheckAt?: string
}
export interface CIOverview {
  cliInstalled: boolean
  cliLoggedIn: boolean
  enabled: boolean
  intervalMin: number
  repos: CIRepoStatus[]
}

export interface ClaudeTierProbe {
  model: string
  status: string
  http: number
  detail?: string
  latencyMs: number
}
export interface ClaudeTiers {
  main: string
  sonnet: string
  opus: string
  haiku: string
  subagent: string
  fable: string
}
export interface ClaudeCalibration {
  success: boolean
  reason: string
  message: string
  baseUrl: string
  tiers: ClaudeTiers
  probes: ClaudeTierProbe[]
  claudeAvailable: boolean
  changed: boolean
  compat: string[]
  shell?: string
}

export interface CaptureResult {
  imagePath: string
  takenAt: string
  bytes: number
  workspacePath?: string
  workspaceNote?: string
}

export interface HealthResult {
  tool: string
  status: string
  issues: string[]
}

export interface ToolUpdateInfo {
  name: string
  currentVersion: string
  latestVersion: string
  updateAvailable: boolean
}

export interface DepCheckResult {
  runtimes: RuntimeStatus[]
  allMet: boolean
}

export interface RuntimeStatus {
  id: string
  name: string
  installed: boolean
  version: string
  path: string
  required: boolean
  tools: string[]
}

export interface UpdateInfo {
  name: string
  currentVersion: string
  latestVersion: string
  updateAvailable: boolean
  downloadUrl?: string
  releaseNotes?: string
}

export interface DeliveryStatus {
  lane: string
  effectiveLane: string
  hasHubAdmin: boolean
  hubUrl?: string
  tenantSlug?: string
  displayName?: string
  hasAdminToken: boolean
  islandHint: boolean
  newApiEndpoint?: string
  hasNewApiKey: boolean
  defaultHubImage: string
}

export interface HealthCategoryScore {
  category: string
  score: number
  max: number
  label: string
  issues: string[] | null
}
export interface HealthSuggestion {
  id: string
  priority: number
  title: string
  action: string
  target: string
}
export interface ScoreReport {
  totalScore: number
  maxScore: number
  categories: HealthCategoryScore[]
  suggestions: HealthSuggestion[] | null
}

export interface GatewayConnectOutcome {
  tool: string
  baseUrl: string
  changes: string[]
  warnings: string[]
  firstConnect: boolean
  backupPath: string
}

export interface ContextDietServer {
  name: string
  avgTools: number
  avgTokens: number
  share: number
}
export interface ContextDietAdvice {
  kind: string
  server?: string
  text: string
}
export interface ContextDietTool {
  tool: string
  samples: number
  lastAt: string
  avgTotalTokens: number
  avgToolsTokens: number
  avgSystemTokens: number
  avgMessagesTokens: number
  toolsShare: number
  systemShare: number
  messagesShare: number
  avgToolCount: number
  deferredShare: number
  servers: ContextDietServer[]
  advice: ContextDietAdvice[]
}
export interface ContextDietReport {
  generatedAt: string
  tools: ContextDietTool[]
}

export interface ConversationSearchStatus {
  available: boolean
  files: number
  messages: number
  lastSync: string
  syncing: boolean
  error?: string
}

export interface AgentCreateParams {
  name: string
  icon?: string
  tags?: string[]
  toolType: string
  modelId: string
  systemPrompt?: string
  mcpServers?: string[]
  permissions?: { allowShell?: boolean; allowFiles?: boolean; allowNetwork?: boolean }
  projectId?: string
  workDir?: string
  budgetLimitTokens?: number | null
  budgetLimitCurrency?: number | null
  budgetPeriod?: string
  budgetPolicy?: string
}

export interface AgentPermissions {
  allowShell: boolean
  allowFiles: boolean
  allowNetwork: boolean
}

export interface AgentProfile {
  id: string
  name: string
  icon: string
  tags: string[]
  toolType: string
  modelId: string
  systemPrompt: string
  mcpServers: string[]
  permissions: AgentPermissions
  projectId?: string
  status: string
  configDir?: string
  workDir?: string
  createdAt: string
  updatedAt: string
  budgetLimitTokens?: number
  budgetLimitCurrency?: number
  budgetPeriod: string
  budgetPolicy: string
}

export interface WorktreeInfo {
  path: string
  branch: string
  head: string
  isMain: boolean
  locked: boolean
  prunable: boolean
}

export interface AiderDetectResult {
  installed: boolean
  path: string
  version: string
}

export interface ToolStatus {
  name: string
  installed: boolean
  version: string
  latestVersion: string
  updateAvailable: boolean
  path: string
}

export interface CompetingInstall {
  id: string
  name: string
  path: string
}

export interface LocalModel {
  name: string
  sizeByte?: number
  modified?: string
}
export interface LocalModelRuntime {
  kind: string
  running: boolean
  version?: string
  endpoint: string
  anthropicCompatible: boolean
  versionUnknown?: boolean
  models?: LocalModel[]
  probeError?: string
}
export interface LocalModelReport {
  generatedAt: string
  ollama: LocalModelRuntime
  lmStudio: LocalModelRuntime
}

export interface LocalProxy {
  host: string
  port: number
  url: string
  guessedName?: string
}

export interface DetectedProxy {
  source: string
  host: string
  port: number
  type: string
  url: string
}

export interface ConfigBundleManifest {
  schemaVersion: number
  exportedAt: string
  appVersion: string
  includesKeys: boolean
  components: string[]
}

export interface NullClawModel {
  name: string
  api_base: string
  api_key: string
  model_name: string
}
export interface NullClawAgentDefaults {
  model_name: string
}
export interface NullClawAgentSettings {
  defaults: NullClawAgentDefaults
}
export interface NullClawConfig {
  model_list: NullClawModel[] | null
  agents: NullClawAgentSettings
}

export interface OpenClawGateway {
  port: number
  auth_token: string
}
export interface OpenClawProvider {
  type: string
  api_key: string
  model: string
}
export interface OpenClawChannels {
  dm_policy: string
}
export interface OpenClawSkills {
  enabled: string[] | null
}
export interface OpenClawConfig {
  gateway: OpenClawGateway
  provider: OpenClawProvider
  channels: OpenClawChannels
  skills: OpenClawSkills
}

export interface PicoClawModel {
  name: string
  api_base: string
  api_key: string
  model_name: string
}
export interface PicoClawAgentDefaults {
  model_name: string
}
export interface PicoClawAgentSettings {
  defaults: PicoClawAgentDefaults
}
export interface PicoClawConfig {
  model_list: PicoClawModel[] | null
  agents: PicoClawAgentSettings
}

export interface ZeroClawProvider {
  type: string
  api_key: string
  model: string
  base_url: string
}
export interface ZeroClawGateway {
  host: string
  port: number
  auth_token: string
}
export interface ZeroClawMemory {
  backend: string
  path: string
}
export interface ZeroClawSecurity {
  sandbox: boolean
  audit_log: boolean
}
export interface ZeroClawConfig {
  provider: ZeroClawProvider
  gateway: ZeroClawGateway
  memory: ZeroClawMemory
  security: ZeroClawSecurity
}

export interface BillingConfigPreset {
  id: string
  tool: string
  name: string
  description: string
  category: string
  config_json: Record<string, unknown>
  is_official: boolean
}

export interface VendorModelsRequest {
  baseUrl: string
  apiKey?: string
  protocol?: '' | 'openai' | 'anthropic' | 'google'
  authHeader?: '' | 'x-api-key' | 'bearer'
  headers?: Record<string, string>
}

export interface VendorModelsResult {
  models: { id: string; name?: string; context?: number; output?: number }[]
  listUrl: string
  authUsed?: 'bearer' | 'x-api-key' | 'both'
  pages: number
}

export interface InstallResult {
  tool: string
  success: boolean
  version: string
  message: string
  helpUrl?: string
}

export interface ForkResult {
  newSessionID: string
  newPath: string
  parentPath: string
  forkPointUUID: string
  messagesKept: number
}

export interface FullSetupResult {
  gatewayStarted: boolean
  snapshotsTaken: number
  configResults: ToolConfigResult[]
  gatewayUrl: string
  errors: string[]
}

export interface LiveEventSummary {
  time: string
  kind: string
  label: string
  details?: string
}
export interface LivePendingTool {
  name: string
  preview: string
  startedAt: string
}
export interface LiveFileTouch {
  path: string
  count: number
  kind: string
}
export interface LiveSession {
  sessionId: string
  tool: string
  cwd: string
  projectName: string
  startedAt: string
  lastActivity: string
  model?: string
  transcriptPath: string
  status: string
  pendingTool?: LivePendingTool
  recent: LiveEventSummary[] | null
  messageCount: number
  toolCallCount: number
  inputTokens: number
  outputTokens: number
  cacheCreateTokens: number
  cacheReadTokens: number
  estimatedUsd: number
  modelsSeen?: string[]
  bashCommands?: string[]
  filesTouched?: LiveFileTouch[]
}

export interface AuthUserInfo {
  sub: string
  name: string
  email: string
  picture: string
}
export interface AuthPlatformAccount {
  account_id: number
  kavra_id: string
  display_name?: string
  email?: string
  vip_level: number
  wallet_balance: number
  wallet_frozen: number
}
export interface AuthState {
  is_logged_in: boolean
  user?: AuthUserInfo
  platform?: AuthPlatformAccount
  expires_at?: string
  has_gateway_token: boolean
  unreadable: boolean
}

export interface ConfigPreset {
  id: string
  name: string
  description: string
}

export interface ClaudeStatusLineState {
  success: boolean
  state: string
  command?: string
  reason?: string
  message?: string
}

export interface CodexConnectPreview {
  configPath: string
  baseUrl: string
  currentProvider: string
  currentBaseUrl: string
  changes: string[]
  legacyMigrated: string[]
  warnings: string[]
  blocked: boolean
  blockReason: string
}

export interface CompatFinding {
  ruleId: string
  tool: string
  severity: 'breaks-load' | 'silently-ignored' | 'deprecated'
  fix: 'auto' | 'manual'
  titleZh: string
  titleEn: string
  detailZh: string
  detailEn: string
  manualZh: string
  manualEn: string
  path: string
  location?: string
  evidence?: string
  since?: string
  sinceExact: boolean
  lastKnownOk?: string
  applies: 'yes' | 'maybe' | 'no'
  confirmedLive: boolean
  verifiedWith?: string
}

export interface ProbeResult {
  tool: string
  version?: string
  ok: boolean
  loadOk: boolean
  method: 'rules' | 'live'
  command?: string
  exitCode: number
  findings: CompatFinding[]
  rawOutput?: string
  liveError?: string
  durationMs: number
  checkedAt: string
}

export interface ConfigWriteTarget {
  tool: string
  path: string
  resolved: string
  isLink: boolean
  envVar: string
  exists: boolean
}

export interface ConversationEvent {
  type: string
  messageUUID?: string
  parentUUID?: string
  timestamp: string
  content?: string
  toolName?: string
  toolArgs?: unknown
  model?: string
  inputTokens?: number
  outputTokens?: number
  cacheCreationTokens?: number
  cacheReadTokens?: number
  messageId?: string
  isSidechain?: boolean
  agentId?: string
  raw?: unknown
}
export interface ConversationEvents {
  meta: ConversationMeta
  events: ConversationEvent[] | null
}

export interface DLPHitStats {
  total: number
  bySeverity: Record<string, number> | null
  byPolicy: Record<string, number> | null
  byPattern: Record<string, number> | null
  bySource: Record<string, number> | null
}

export interface DesktopNotifierStatus {
  available: boolean
  initialized: boolean
  clickSupported: boolean
  lastError?: string
  lastSentAt: string
  sentCount: number
  mergedCount: number
}

export interface DesktopNotifyStatus {
  config: DesktopNotifyConfig
  status: DesktopNotifierStatus
  platform: string
  registered: boolean
  kinds: string[]
  registryWrites: string[]
}

export interface AutostartStatus {
  supported: boolean
  enabled: boolean
  args: string
  startsMinimized: boolean
  plannedCommand: string
  location: string
  needsRefresh: boolean
  registeredExe: string
  exeStale: boolean
}

export interface DesktopPrefsState {
  startMinimized: boolean
  closeToTray: boolean
  activeCloseToTray: boolean
  startedHidden: boolean
  restartRequired: boolean
  autostart: AutostartStatus
  autostartError?: string
}

export interface DriftEvent {
  id: string
  tool: string
  path: string
  detectedAt: string
  kind: string
  prevHash: string
  newHash: string
  acknowledged: boolean
}

export interface DriftWatchStatus {
  enabled: boolean
  intervalSeconds: number
  watchedCount: number
  lastScanAt: string
}

export interface FirstRunPlan {
  tool: string
  installed: boolean
  lineCheck: boolean
}

export interface FlowSource {
  kind: string
  id: string
  label: string
  parentId?: string
  tool?: string
  transcriptPath?: string
}
export interface FlowEvent {
  ts: string
  phase: string
  origin: string
  source: FlowSource
  model: string
  provider?: string
  tokensIn: number
  tokensOut: number
  cacheRead: number
  cacheWrite: number
  costUsd: number
  savedUsd: number
  dedupeKey?: string
  messageUuid?: string
}
export interface FlowModelHeat {
  model: string
  provider?: string
  intensity: number
  costPerMin: number
  tokensPerMin: number
  sources: string[]
}
export interface FlowSourceHeat {
  source: FlowSource
  intensity: number
  costPerMin: number
  lastModel?: string
  lastAt: string
  spiking: boolean
}
export interface FlowTotals {
  windowMinutes: number
  costUsd: number
  savedUsd: number
  turns: number
  tokensIn: number
  tokensOut: number
  cacheRead: number
}
export interface FlowFrame {
  at: string
  events: FlowEvent[]
  models: FlowModelHeat[]
  sources: FlowSourceHeat[]
  totalCostPerMin: number
  ambient: number
  ambientEnabled: boolean
  totals: FlowTotals
}

export interface GatewayConfig {
  port: number
  upstreamUrl: string
  userToken: string
  autoStart: boolean
  maxConcurrent: number
  fallbacks: GatewayFallbackEntry[]
  upstreamRetries: number
}

export interface GatewayFallbackEntry {
  name: string
  url: string
  token: string
  priority: number
  protocol: string
}

export interface GatewayStatus {
  running: boolean
  port: number
  url: string
  uptime: number
  totalRequests: number
  activeConns: number
  upstreamRetries: number
}

export interface GeminiConnectPreview {
  envPath: string
  settingsPath: string
  baseUrl: string
  currentBaseUrl: string
  warnings: string[]
  blocked: boolean
  blockReason: string
}

export interface GeminiDeprecationStatus {
  isDeprecated: boolean
  eolDate: string
  daysRemaining: number
  successorTool: string
}

export interface ModelTestResult {
  providerId: string
  providerName: string
  status: 'ok' | 'auth' | 'error' | 'timeout' | 'unreachable'
  latencyMs: number
  models: string[]
  error?: string
  testedAt: string
}

export interface ModelAuthResult {
  providerId: string
  providerName: string
  requestedModel: string
  reportedModel: string
  verdict: 'match' | 'mismatch' | 'inconclusive' | 'auth' | 'error' | 'timeout' | 'unreachable'
  latencyMs: number
  note?: string
  testedAt: string
}

export interface LaunchPrefs {
  skipPermissionPrompts: boolean
}

export interface MirrorStatus {
  active: boolean
  npmRegistry: string
  nodeDistMirror: string
  bunDistMirror: string
  source: string
  appliedAt?: string
  reason?: string
  canUndo: boolean
  noticePending: boolean
  optedOut: boolean
}

export interface NotifyConfig {
  enabled: boolean
  feishu: { webhookUrl: string; secret?: string }
  telegram: { botToken: string; chatId: string; apiBaseUrl?: string; enableApproval?: boolean }
  slack: { webhookUrl: string }
  desktop?: { enabled: boolean; kinds: string[] | null; quietFrom?: string; quietTo?: string; kindsRev?: number }
  rules: { stuckAfterSec: number; stuckEscalateSec: number; idleAfterSec: number; notifyStuck: boolean; notifyDone: boolean }
}

export interface OriginalConfigBackup {
  tool: string
  available: boolean
  createdAt: string
  snapshotId: string
}

export interface PostUpdateReport {
  tool: string
  from: string
  to: string
  source: 'deck' | 'rollback' | 'external'
  backupId?: string
  backupError?: string
  probe: ProbeResult | null
  migrationAvailable: boolean
  canRollback: boolean
  at: string
}

export interface BackupPlan {
  enabled: boolean
  files: string[]
  dir?: string
}

export interface PreUpdateCheck {
  tool: string
  current: string
  target: string
  targetError?: string
  notes: ReleaseNote[]
  notesError?: string
  willApply: CompatFinding[]
  alreadyPresent: CompatFinding[]
  migrationAvailable: boolean
  compatError?: string
  runningSessions: number
  backup: BackupPlan
  canPinVersion: boolean
  origin: string
}

export interface ProfileStateView {
  tool: string
  profileId: string
  profileName?: string
  filePath: string
  appliedAt: string
  keys: string[]
}

export interface ProjectContextFile {
  path: string
  name: string
  content: string
  size: number
  truncated: boolean
}

export interface ProviderEndpoint {
  protocol: string
  baseUrl: string
}
export interface ProviderPreset {
  id: string
  name: string
  icon: string
  iconColor: string
  category: string
  baseUrl: string
  keyFormat: string
  docsUrl: string
  models: string
  description: string
  freeTier: boolean
  needsProxy: boolean
  balanceKind?: string
  group?: string
  region?: string
  plan?: string
  endpoints?: ProviderEndpoint[]
  source?: string
  wireNames?: Record<string, string>
  extraBody?: Record<string, unknown>
}

export interface NotifyEvent {
  id: string
  time: string
  kind: string
  severity: string
  title: string
  body: string
  project?: string
  tool?: string
  threadId?: string
  cwd?: string
  url?: string
}

export interface BillingRecommendedConfig {
  model: string
}

export interface RegisteredApp {
  id: string
  name: string
  kind: string
  tier: number
  token: string
  icon: string
  description: string
  createdAt: string
  lastSeenAt: string
  connected: boolean
  ownerEmployeeId?: string
  costCenter?: string
}

export type TranscriptEvent = ConversationEvent

export interface ConversationMeta {
  tool: string
  sessionID: string
  cwd?: string
  path: string
  model?: string
  startedAt: string
  endedAt: string
  messageCount: number
  userMessages: number
  assistantMessages: number
  totalTokens: number
  toolList?: string[]
  hasErrors: boolean
  hasDLPHits?: boolean
  interrupts: number
  toolRejects: number
  toolErrors: number
  parentSessionID?: string
  forkPointUUID?: string
  firstPrompt?: string
  lastPrompt?: string
  fileModTime: number
  fileSize: number
  schemaV?: number
}

export interface RecoveryNotice {
  id: string
  kind: string
  file: string
  reason: string
  backup: string
  saved: string
  at: string
  message: string
  nextStep: string
}

export interface SystemInfo {
  appVersion: string
  os: string
  arch: string
}

export interface ToolManifestAdminView {
  rows: ToolManifestRow[]
  upstreamSource: string
  updatedAt: string
}

export interface ToolManifestRow {
  name: string
  type: string
  npmPackage?: string
  latestVersion: string
  status: string
  platforms: Record<string, { url: string; sha256?: string }>
  overridden: boolean
}

export interface ToolRuntime {
  tool: string
  installed: boolean
  configPath: string
  model: string
  endpoint: string
  endpointKind: string
  hasApiKey: boolean
  processRunning: boolean
  processPID?: number
  connState: string
  latencyMs?: number
  probeError?: string
  checkedAt: string
}

export interface ReleaseNote {
  version: string
  tag?: string
  publishedAt?: string
  hook: string
  insight?: string
  bullets?: string[]
  tags?: string[]
  url: string
  sourceUrl?: string
}

export interface VersionChange {
  from: string
  to: string
  at: string
  source: 'deck' | 'external'
  backupId?: string
}

export interface ToolVersionReport {
  tool: string
  supported: boolean
  installed: boolean
  current?: string
  latest?: string
  updateAvailable: boolean
  behind: number
  origin: string
  path?: string
  copies?: string[]
  canUpdate: boolean
  canPinVersion: boolean
  manualHint?: string
  notes: ReleaseNote[]
  notesSource?: string
  notesError?: string
  latestError?: string
  skipped?: string
  previousVersion?: string
  changes: VersionChange[]
  runningSessions: number
  checkedAt: string
}

export interface UpdatePolicy {
  enabled: boolean
  intervalHours: number
}
export interface UpdateCenterState {
  policy: UpdatePolicy
  lastCheckAt?: string
  lastSummary?: UpdateCheckSummary
}

export interface UpdateHistoryEntry {
  at: string
  kind: string
  name: string
  fromVersion: string
  toVersion: string
  outcome: string
  error?: string
}

export interface UpgradeStepReport {
  id: string
  introducedIn: string
  descZh: string
  descEn: string
  changed: boolean
  error?: string
  backupDir?: string
}
export interface ToolCompatFinding {
  tool: string
  id: string
  severity: string
  titleZh: string
  titleEn: string
  detailZh?: string
  detailEn?: string
  autoFixed: boolean
  navPage?: string
  navTab?: string
  navFocus?: string
}
export interface UpgradeSelftest {
  ran: boolean
  ok: boolean
  failed?: string[]
  detail?: string
}
export interface FailedSelfUpdate {
  from: string
  to: string
  reason: string
  at: string
  kind: string
}
export interface VersionEvent {
  at: string
  kind: string
  from: string
  to: string
}
export interface UpgradeSummary {
  currentVersion: string
  from: string
  to: string
  transitionKind: string
  isFirstRunAfterUpgrade: boolean
  shouldAutoOpen: boolean
  hasReport: boolean
  releaseNotes: string
  releaseNotesSource: string
  migrationsApplied: UpgradeStepReport[]
  migrationsFailed: UpgradeStepReport[]
  toolCompatAvailable: boolean
  toolCompatFindings: ToolCompatFinding[]
  selftest: UpgradeSelftest
  failedUpdate?: FailedSelfUpdate
  rollbackAvailable: boolean
  previousVersion?: string
  history: VersionEvent[]
}

export interface UpstreamProxySettings {
  enabled: boolean
  url: string
  noProxy?: string
  testUrl?: string
}

export interface HandoffBrief {
  sourceTool: string
  sessionId: string
  cwd: string
  markdown: string
  costUsd: number
  chars: number
  truncated: boolean
  createdAt: string
  filePath: string
}

export interface HandoffTarget {
  id: string
  label: string
  installed: boolean
  kind: string
}

export interface HookBridgePreviewEntry {
  event: string
  matcher?: string
  command: string
  args: string[]
  async?: boolean
  timeout?: number
}

export interface HookBridgeRecentFilter {
  event: string
  matcher: string
}

export interface HookBridgeEvent {
  receivedAt: string
  name: string
  sessionId?: string
  cwd?: string
  transcriptPath?: string
  toolName?: string
  matcher?: string
  lastAssistantText?: string
  title?: string
  message?: string
  errorMessage?: string
  correction?: boolean
}

export interface HookBridgeConfig {
  rules: Record<string, boolean>
}

export interface HookBridgeDayStats {
  date: string
  turns: number
  subagents: number
  notifications: number
  failures: number
  prompts: number
  corrections: number
  toolCalls?: Record<string, number>
}
export interface HookBridgeStats {
  days: HookBridgeDayStats[]
}

export interface HookBridgeStatus {
  installed: boolean
  events: string[]
  exePath: string
  currentExePath: string
  stale: boolean
  devBuild: boolean
  hasSnapshot: boolean
  settingsPath: string
}

export interface HookStudioApplyResult {
  success: boolean; code?: string; message?: string; fix?: string; params?: Record<string, string>;
  backupId?: string; file?: string; summary?: string; summaryEn?: string;
}
export interface HookStudioBackup {
  id: string; createdAt: string; scope: string; target: string; projectDir?: string; originalExisted: boolean;
  originalHash: string; appliedHash: string; kind: string; summary: string; summaryEn: string; recipeId?: string;
  reverted: boolean; revertedAt?: string; targetExists: boolean; drifted: boolean;
}
export interface HookStudioHandler {
  type: string; command?: string; args: string[] | null; timeout?: number; if?: string;
  async?: boolean; asyncRewake?: boolean; once?: boolean; statusMessage?: string; shell?: string;
  url?: string; headers?: Record<string, string>; allowedEnvVars?: string[]; server?: string; tool?: string;
  input?: unknown; prompt?: string; model?: string; continueOnBlock?: boolean; raw?: unknown; form?: string;
  managedBy?: string; managedKind?: string; unknownKeys?: string[]; malformed?: string; malformedCode?: string;
  typeErrors?: string[];
}
export interface HookStudioMatcherGroup {
  matcher: string; hasMatcher?: boolean; handlers: HookStudioHandler[] | null;
  unknownKeys?: string[]; malformed?: string; malformedCode?: string;
}
export interface HookStudioLoadError {
  code: string; scope: string; file: string; pluginId?: string; line?: number; col?: number;
  message: string; detail?: string;
}
export interface HookStudioHookSet {
  scope: string; file: string; exists: boolean; readOnly: boolean; hash: string;
  pluginId?: string; pluginRoot?: string; pluginVersion?: string; description?: string;
  events: Record<string, HookStudioMatcherGroup[]>; eventOrder: string[] | null;
  disableAllHooks?: boolean; allowManagedHooksOnly?: boolean; allowedHttpHookUrls?: string[];
  hasHttpAllowlist?: boolean; httpHookAllowedEnvVars?: string[]; hasHttpEnvAllowlist?: boolean;
  parseError?: HookStudioLoadError;
}
export interface HookStudioIssue {
  code: string; severity: "error" | "warn" | "info"; message: string; fix?: string;
  params?: Record<string, string>; scope?: string; file?: string; pluginId?: string; event?: string;
  matcherIndex: number; handlerIndex: number;
}
export interface HookStudioPolicy {
  disableAllHooks: boolean; disabledBy?: string; allowManagedHooksOnly: boolean;
  allowedHttpHookUrls?: string[]; hasHttpAllowlist: boolean; httpHookAllowedEnvVars?: string[];
  hasHttpEnvAllowlist: boolean;
}
export interface HookStudioSnapshot {
  projectDir: string; sets: HookStudioHookSet[]; errors: HookStudioLoadError[]; issues: HookStudioIssue[];
  policy: HookStudioPolicy; platform: string; exePath?: string; bridgeInstalled: boolean;
  gitBash?: string; powerShell?: string; loadedAt: string;
}
export interface HookStudioChange {
  kind: "add-handler" | "update-handler" | "remove-handler" | "move-handler" | "set-matcher" | "remove-matcher-group";
  scope: string; projectDir?: string; event: string; matcherIndex?: number; handlerIndex?: number;
  matcher?: string; handler?: HookStudioHandler; toMatcherIndex?: number; toHandlerIndex?: number;
  expectedHash?: string; recipeId?: string; ignoreMissing?: boolean;
}
export interface HookStudioDiffLine {
  op: " " | "-" | "+" | "…"; text?: string; oldLine?: number; newLine?: number; count?: number;
}
export interface HookStudioPlan {
  id: string; createdAt: string; kind: string; scope: string; projectDir?: string; event: string; file: string;
  fileExists: boolean; summary: string; summaryEn: string; diff: HookStudioDiffLine[]; added: number;
  removed: number; beforeHash: string; afterHash: string; issues: HookStudioIssue[]; recipeId?: string;
  missingTools?: HookStudioRecipeRequirement[];
}
export interface HookStudioPlanResult {
  success: boolean; code?: string; message?: string; fix?: string; params?: Record<string, string>;
  plan?: HookStudioPlan;
}
export interface HookStudioRecipeRequirement {
  id: string; label: string; names: string[]; probe?: string; platforms?: string[];
  installZh: string; installEn: string; installUrl?: string; found?: boolean; path?: string;
}
export interface HookStudioHandlerTemplate {
  type: string; command: string; args?: string[]; shell?: string; timeout?: number; async?: boolean;
  statusMessage?: string;
}
export interface HookStudioRecipeView {
  id: string; category: string; title: string; titleEn: string; desc: string; descEn: string; event: string;
  matcher?: string; windows: HookStudioHandlerTemplate; posix: HookStudioHandlerTemplate;
  requires?: HookStudioRecipeRequirement[]; risk: string; riskEn: string; requiresBridge?: boolean;
  docUrl: string; platform: string; handler: HookStudioHandler; requirements: HookStudioRecipeRequirement[];
  missing: number; installable: boolean; blockedCode?: string; blockedMsg?: string;
}
export interface HookStudioRecipes {
  categories: { id: string; label: string; labelEn: string }[]; recipes: HookStudioRecipeView[];
  bridgeInstalled: boolean;
}
export interface HookStudioRevertResult {
  success: boolean; code?: string; message?: string; fix?: string; params?: Record<string, string>;
  backupId?: string; file?: string;
}
export interface HookStudioSpec {
  capturedAt: string
  docUrl: string
  guideUrl: string
  settingsDocUrl: string
  groups: HookGroupSpec[]
  events: HookEventSpec[]
  hookTypes: HookTypeSpec[]
  commonFields: HookFieldSpec[]
  commonInput: HookInputFieldSpec[]
  outputFields: HookFieldSpec[]
  placeholders: HookPlaceholderSpec[]
  envVars: HookEnvVarSpec[]
  toolInputs: HookToolInputSample[]
  locations: HookLocationSpec[]
  toolNames: string[]
  exactChars: string
  narrowExactChars: string
}
export interface HookGroupSpec {
  id: string
  label: string
  labelEn: string
}
export interface HookInputFieldSpec {
  name: string
  desc: string
  descZh: string
}
export interface HookFieldSpec {
  name: string
  required: boolean
  valueType: string
  enum?: string[]
  desc: string
  descZh: string
}
export interface HookEventSpec {
  name: string
  group: string
  when: string
  whenZh: string
  matcherSupported: boolean
  matcherTarget?: string
  matcherTargetZh?: string
  matcherValues?: string[]
  matcherHintZh?: string
  matcherHint?: string
  matcherField?: string
  narrowExact?: boolean
  canBlock: boolean
  exit2: string
  exit2Zh: string
  decisionPattern: string
  decisionFields?: string[]
  decisionZh: string
  outputIgnored?: boolean
  plainStdoutContext?: boolean
  hookTypes: string[]
  ifEvaluated?: boolean
  envFile?: boolean
  commandTimeout?: number
  inputFields?: HookInputFieldSpec[]
  sample?: Record<string, unknown>
  permissionMode?: boolean
  docUrl: string
}
export interface HookTypeSpec {
  type: string
  summary: string
  summaryZh: string
  useWhenZh: string
  defaultTimeout: number
  fields: HookFieldSpec[]
  experimental?: boolean
  localRunnable: boolean
  docUrl: string
}
export interface HookPlaceholderSpec {
  token: string
  env: string
  desc: string
  descZh: string
  pluginOnly: boolean
  docUrl: string
}
export interface HookEnvVarSpec {
  name: string
  desc: string
  descZh: string
  events?: string[]
  docUrl: string
}
export interface HookToolInputSample {
  tool: string
  input: Record<string, unknown>
}
export interface HookLocationSpec {
  scope: string
  path: string
  shareable: string
  descZh: string
}

export interface HookStudioTestRequest {
  scope: string; pluginId?: string; file?: string; event: string; matcherIndex: number; handlerIndex: number;
  handler?: HookStudioHandler; matcher?: string; payload?: string; projectDir?: string; confirmed: boolean;
  sampleOnly?: boolean;
}
export interface HookStudioExplain {
  code: string; tone: "ok" | "info" | "warn" | "err"; message: string; params?: Record<string, string>;
}
export interface HookStudioTestResult {
  success: boolean; code?: string; message?: string; fix?: string; params?: Record<string, string>;
  payload: string; ran: boolean; runnable: boolean; kind?: string; runner?: string; display?: string;
  workDir?: string; exitCode: number; httpStatus?: number; stdout: string; stderr: string;
  stdoutTruncated?: boolean; stderrTruncated?: boolean; durationMs: number; timedOut?: boolean;
  timeoutSec: number; envFile?: string; explain: HookStudioExplain[]; outcome?: string;
}
export interface HotkeyBinding {
  key: string
  shortcut: string
}

export interface ProviderImportItem {
  id: string
  name: string
  action: 'added' | 'merged' | 'skipped' | 'failed'
  targetId?: string
  addedKeys: number
  message: string
}
export interface ProviderImportResult {
  items: ProviderImportItem[]
  added: number
  merged: number
  failed: number
}

export interface ProviderImportPick {
  id: string
  target?: 'relay' | 'custom' | string
  name?: string
}

export interface InsightConfig {
  enabled: boolean
}

export interface InsightCounts {
  interrupts: number
  toolRejects: number
  toolErrors: number
  corrections: number
  prompts: number
  turns: number
  toolCalls: number
  sessions: number
}
export interface InsightDay extends InsightCounts {
  date: string
}
export interface InsightMetric {
  key: string
  current: number | null
  previous: number | null
  lower: boolean
}
export interface InsightWeekView {
  enabled: boolean
  supported: boolean
  supportedTools: string[]
  unsupportedTools: string[]
  hooksInstalled: boolean
  days: InsightDay[]
  trend: { current: InsightCounts; previous: InsightCounts; metrics: InsightMetric[] }
  lang: string
}

export interface SelfUpdateReadiness {
  scope: string
  exePath: string
  canApply: boolean
  nextStepKey?: string
}

export interface DepInstallResult {
  runtimeId: string
  success: boolean
  version: string
  message: string
}

export interface InstallNextStep {
  action: string
  label: InstallText
  url?: string
  strategy?: string
}
export interface InstallAttempt {
  strategy: string
  tries: number
  class?: string
  reason: InstallText
  skipped?: boolean
}
export interface InstallFailure {
  class: string
  title: InstallText
  reason: InstallText
  detail?: string
  strategy?: string
  next: InstallNextStep[]
  tried?: InstallAttempt[]
}
export interface InstallDownload {
  via: string
  name?: string
  done: number
  total: number
  percent: number
  taskId?: string
}
export interface InstallEvent {
  runId: string
  tool: string
  seq: number
  kind: string
  stage: string
  strategy?: string
  index: number
  total: number
  attempt?: number
  text: InstallText
  percent: number
  download?: InstallDownload
  failure?: InstallFailure
  version?: string
  at: string
}
export interface InstallRunResult {
  success: boolean
  cancelled: boolean
  strategy?: string
  version?: string
  path?: string
  selfUpdates?: boolean
  failure?: InstallFailure
  tried?: InstallAttempt[]
}
export interface InstallRunRequest {
  tool: string
  from?: string
  exclude?: string[]
}
export interface InstallRunInfo {
  id: string
  tool: string
  state: string
  startedAt: string
  finishedAt: string
  request: InstallRunRequest
  plan?: InstallPlan
  last?: InstallEvent
  result?: InstallRunResult
}

export interface InstallText {
  zh: string
  en: string
}
export interface InstallPlanStep {
  id: string
  reason: InstallText
}
export interface InstallPlanSkip {
  id: string
  code: string
  reason: InstallText
}
export interface InstallPlan {
  tool: string
  env: Record<string, string | boolean>
  steps: InstallPlanStep[] | null
  skipped: InstallPlanSkip[] | null
}
export interface InstallPlanPreview {
  tool: string
  plan: InstallPlan
  selfUpdates: boolean
}

export interface InternalFeatures {
  internalBuild: boolean
  meshUp: boolean
  proxyCoreBundle: boolean
  remoteShell: boolean
  wardleCapture: boolean
}

export interface AgentListFilter {
  status?: string
  toolType?: string
  projectId?: string
  tag?: string
}

export interface ConfigBackupFile {
  name: string
  path: string
  existed: boolean
  stored?: string
  sha256?: string
  size: number
}

export interface ConfigBackup {
  id: string
  tool: string
  label: string
  version: string
  createdAt: string
  files: ConfigBackupFile[]
}

export interface SnapshotMeta {
  id: string
  tool: string
  label: string
  createdAt: string
  size: number
}

export interface ConversationFilter {
  tool?: string
  cwdSubstring?: string
  model?: string
  startAfter?: string
  endBefore?: string
  onlyDLPHits?: boolean
  search?: string
}

export interface CustomProvider {
  id: string
  name: string
  baseUrl: string
  apiKey: string
  defaultModels: string[] | null
  headers?: Record<string, string>
  docsUrl?: string
  description?: string
  createdAt: string
}

export interface DLPHitRecord {
  timestamp: string
  source: string
  path: string
  hit: DLPHit
}

export interface ModelProfile {
  id: string
  name: string
  mapping: Record<string, string>
  models: Record<string, string>
  createdAt: string
  updatedAt: string
}

export interface ToolSnapshotInfo {
  id: string
  tool: string
  label: string
  createdAt: string
  size: number
}

export interface WhiteLabelBuildEntry {
  builtAt: string
  brandName: string
  hubUrl: string
  binaryPath: string
  sha256: string
}

export interface PresetFeedStatus {
  state: 'locked' | 'baseline' | 'cache' | 'unsigned' | 'offline-use' | 'throttled' | 'up-to-date' | 'remote'
  version: number
  updated: boolean
  message: string
}

export interface RelayHint {
  name: string
  baseUrl: string
  exclusive: boolean
  reason: string
}

export interface UpstreamHealthResult {
  reachable: boolean
  latencyMs: number
  statusCode: number
  endpoint: string
  error: string
}

export interface CompatMigration {
  tool: string
  plan: ChangePlan | null
  fixed: string[]
  manual: CompatFinding[]
  changes: string[]
  notes: string[]
  blocked?: string
}

export interface ConfigComponentPreview {
  key: string
  inBundle: boolean
  action: string
  detail?: string
  redacted: boolean
  foreignKeys: boolean
}
export interface ConfigBundlePreview {
  manifest: ConfigBundleManifest
  components: ConfigComponentPreview[]
  err?: string
}

export interface ProviderLinkPreview {
  id?: string
  preset?: string
  name: string
  baseUrl: string
  responsesUrl?: string
  anthropicUrl?: string
  apiKey?: string
  models?: string
  docsUrl?: string
  description?: string
  icon?: string
  iconColor?: string
  category?: string
  keyFormat?: string
  freeTier?: boolean
  needsProxy?: boolean
  primaryProtocol: 'chat' | 'responses' | 'messages'
  hosts: string[]
  hasKey: boolean
  keyMasked?: string
  keyNotice?: string
  nameNotice?: string
}

export interface ToolConfigInfo {
  tool: string
  path: string
  exists: boolean
  language: string
  content: string
}

export interface ReindexResult {
  scanned: number
  added: number
  updated: number
  removed: number
  errors: number
}

export interface ClaudeHookKey {
  event: string
  matcher: string
  command: string
  args?: string[]
}

export interface ClawRestoreFile {
  path: string
  restored: boolean
  undonePath?: string
  error?: string
}

export interface ClawRestoreResult {
  tool: string
  success: boolean
  message: string
  files: ClawRestoreFile[]
}

export interface ProfileRestoreResult {
  outcomes: ProfileToolOutcome[]
}

export interface RevertConflict {
  path: string
  reason: string
}

export interface RevertKept {
  path: string
  key: string
  reason: string
}

export interface RevertResult {
  success: boolean
  restored?: string[]
  removed?: string[]
  unchanged?: string[]
  conflicts?: RevertConflict[]
  overwritten?: Record<string, string>
  kept?: RevertKept[]
  rolledBack: boolean
  rawError?: string
}

export interface UpgradeOutcome {
  install: InstallResult
  report: PostUpdateReport | null
}

export interface Routine {
  id: string
  name: string
  enabled: boolean
  schedule: RoutineSchedule
  action: RoutineAction
  notify: boolean
  createdAt?: string
  updatedAt?: string
  nextRunAt?: string
  lastRun?: RoutineRun
  running?: boolean
  watchError?: string
}

export interface RoutineDigest {
  title: string
  body: string
  costUsd: number
  calls: number
}

export interface RoutineRun {
  id: string
  routineId: string
  trigger: string
  status: string
  startedAt: string
  finishedAt?: string
  threadId?: string
  costUsd?: number
  summary?: string
  error?: string
  triggerDetail?: string
  pendingId?: string
}

export interface RoutineTemplate {
  id: string
  name: string
  description: string
  schedule: RoutineSchedule
  action: RoutineAction
  notify: boolean
}
export interface RoutineSchedule {
  kind: string
  at?: string
  weekdays?: number[]
  everyMinutes?: number
  event?: RoutineEventTrigger
}
export interface RoutineEventTrigger {
  kind: string
  cwd?: string
  path?: string
  cooldownMinutes?: number
  hookEvent?: string
  hookMatcher?: string
}
export interface RoutineAction {
  kind: string
  prompt?: string
  cwd?: string
  assistantId?: string
  budgetUsd?: number
  digestDays?: number
  distillDays?: number
  memoryTarget?: string
}

export interface RoutingHookConfig {
  routing_hook_enabled: boolean
  routing_hook_max_retries: number
  routing_hook_semantic_cache_size: number
  routing_hook_request_timeout_sec: number
}

export interface GatewayHook {
  Cfg: RoutingHookConfig
}

export interface ConnectivityProvider {
  id: string
  label: string
  url: string
  tier: string
}
export interface ConnectivityProviderResult {
  provider: ConnectivityProvider
  dnsOK: boolean
  dnsError?: string
  directOK: boolean
  directMs?: number
  directError?: string
  upstreamOK?: boolean
  upstreamMs?: number
  upstreamError?: string
  upstreamTried: boolean
}
export interface ConnectivitySystemProxy {
  httpProxy?: string
  httpsProxy?: string
  allProxy?: string
  noProxy?: string
}
export interface ConnectivitySuggestion {
  kind: string
  title: string
  detail: string
  titleKey?: string
  detailKey?: string
  params?: Record<string, string>
  payload?: string
}
export interface ConnectivityReport {
  generatedAt: string
  providers: ConnectivityProviderResult[]
  localProxies: LocalProxy[] | null
  systemProxy: ConnectivitySystemProxy
  suggestions: ConnectivitySuggestion[]
}

export interface DiagnosticsReport {
  generatedAt: string
  appVersion: string
  os: string
  arch: string
  configDir: string
  checks: DiagnosticCheck[]
}

export interface DiagnosticCheck {
  id: string
  label: string
  status: string
  detail: string
}

export interface EnvironmentCheck {
  tools: ToolDiagnostic[]
  runtimes: RuntimeDiagnostic[]
  gatewayRunning: boolean
  gatewayUrl: string
  allToolsBound: boolean
  installedCount: number
  boundCount: number
}

export interface ToolDiagnostic {
  tool: string
  installed: boolean
  version: string
  path: string
  configExists: boolean
  healthStatus: string
  healthIssues: string[]
  gatewayBound: boolean
  connected: boolean
  currentEndpoint: string
  currentModel: string
}

export interface RuntimeDiagnostic {
  id: string
  name: string
  installed: boolean
  version: string
  required: boolean
}

export interface UpdateInfoLite {
  name: string
  currentVersion: string
  latestVersion: string
  updateAvailable: boolean
}
export interface UpdateCheckSummary {
  checkedAt: string
  selfUpdate?: UpdateInfoLite
  toolUpdates?: UpdateInfoLite[]
  errorCount: number
}

export interface DesktopNotifyConfig {
  enabled: boolean
  kinds?: string[] | null
  quietFrom?: string
  quietTo?: string
  kindsRev?: number
}

export interface DesktopPrefs {
  startMinimized: boolean
  closeToTray: boolean
}

export interface ToolManifestAsset {
  url: string
  sha256?: string
}
export interface ToolManifestEntry {
  type: string
  npm_package?: string
  latest_version: string
  platforms?: Record<string, ToolManifestAsset>
  status?: string
}

export interface ProviderImportSkipped {
  name: string
  from: string
  reason: string
}
export interface ProviderImportSource {
  id: string
  name: string
  path: string
  found: boolean
  error?: string
  skipped: ProviderImportSkipped[]
  entries: number
}
export interface ProviderImportKey {
  masked: string
  from: string
}
export interface ProviderImportCandidate {
  id: string
  name: string
  protocol: 'chat' | 'responses' | 'messages'
  host: string
  keys: ProviderImportKey[]
  from: string[]
  models: string[]
  status: 'new' | 'merge' | 'same'
  existing?: string
  newKeys: number
  warning?: string
}
export interface ProviderImportPreview {
  sources: ProviderImportSource[]
  candidates: ProviderImportCandidate[]
}

export interface DLPHit {
  patternName: string
  severity: string
  policy: string
  start: number
  end: number
  snippet: string
}
export interface DLPScanResult {
  hits: DLPHit[]
  highestPolicy: string
  blocked: boolean
  redacted: string
}

export interface ConversationSearchHit {
  tool: string
  sessionId: string
  cwd: string
  path: string
  messageUuid: string
  role: string
  at: string
  snippet: string
}

export interface ShellMenuBackup {
  file: string
  createdAt: string
  reason: string
  keyCount: number
  items: string[]
}

export interface ShellMenuResult {
  backupFile: string
  items: string[]
}

export interface ShellMenuChange {
  op: 'set' | 'delete-value' | 'delete-key'
  key: string
  name: string
  type?: string
  value?: string
  exists: boolean
  old?: string
  unchanged: boolean
}

export interface ShellMenuItem {
  id: string
  label: string
  icon: string
  command: string
  tool?: string
}

export interface ShellMenuStatus {
  installed: boolean
  partial: boolean
  items: string[]
  installedExe: string
  backupCount: number
  win11: boolean
  build: number
  classicMenu: boolean
}

export interface ShellMenuOverview {
  supported: boolean
  reason?: string
  status: ShellMenuStatus
  available: ShellMenuItem[]
  exePath: string
  stale: boolean
}

export interface SubagentTierSuggestion {
  available: boolean
  current: string
  suggested?: string
  savingPct: number
  reason: string
  message: string
}

export interface CustomProviderTestResult {
  ok: boolean
  models: string[]
  latencyMs: number
  error?: string
}

export interface UpstreamProxyTestResult {
  ok: boolean
  statusCode?: number
  latencyMs?: number
  error?: string
  probedUrl: string
}

export interface ToolConnectResult {
  toolId: string
  applied: string[]
  rollbackIds: string[]
  unchanged: string[]
  hint: string
  incomplete: boolean
  missing: string[]
}

export interface ToolConnectPlan {
  toolId: string
  toolName: string
  assignments: EnvAssignment[]
  protocol: string
  gatewayUrl: string
  hint: string
  tokenPending: boolean
  sharedToken: boolean
  needsTerminalRestart: boolean
  modelEnv: string
  defaultModel: string
  modelPrefix: string
}

export interface EnvAssignment {
  name: string
  value: string
  masked: string
  role: string
  secret: boolean
  shared: boolean
  current: string
  unchanged: boolean
  usedBy: string[]
}

export interface ToolConnectRevertResult {
  toolId: string
  reverted: string[]
  kept: ToolRevertKept[]
  hint: string
}

export interface ToolRevertKept {
  name: string
  usedBy: string[]
}

export interface ToolRegistryView {
  tools: ToolRegistryItem[]
  counts: ToolRegistryCounts
  checkedAt: string
  platform: string
}

export interface ToolRegistryItem {
  tool: Tool
  detect: DetectResult
  isNew: boolean
  isCore: boolean
  installCommand: string
  canInstall: boolean
  canConnect: boolean
}

export interface Tool {
  id: string
  name: string
  vendor: string
  category: string
  tier: string
  install: InstallSpec
  win: string
  binaries: string[]
  versionArgs: string[]
  skipVersionProbe: boolean
  versionMatch: string
  versionReject: string
  launchArgs: string[]
  configPaths: string[]
  configHomeEnv: string
  defaultPort: number
  toolsTab: string
  connect: ConnectSpec
  homepage: string
  docs: string
  license: string
  openSource: boolean
  status: string
  statusNote: string
  addedOn: string
  lastVersion: string
  lastVersionDate: string
  starsK: number
}

export interface InstallSpec {
  windows: string
  macos: string
  linux: string
  kind: string
  package: string
}

export interface ConnectSpec {
  protocol: string
  baseUrlEnv: string
  keyEnv: string
  modelEnv: string
  fixedEnv: EnvPair[]
  modelPrefix: string
  baseUrlMode: string
  configHint: string
  supported: boolean
}

export interface EnvPair {
  name: string
  value: string
}

export interface DetectResult {
  installed: boolean
  path: string
  binary: string
  version: string
  configFound: boolean
  error: string
  checkedAt: string
}

export interface ToolRegistryCounts {
  installed: number
  available: number
  new: number
  eol: number
}

export interface AgentUpdateParams {
  name?: string
  icon?: string
  tags?: string[]
  modelId?: string
  systemPrompt?: string
  mcpServers?: string[]
  permissions?: { allowShell?: boolean; allowFiles?: boolean; allowNetwork?: boolean }
  projectId?: string
  workDir?: string
  status?: string
  budgetLimitTokens?: number
  budgetLimitCurrency?: number
  budgetPeriod?: string
  budgetPolicy?: string
}

export interface ValidationError {
  field: string
  message: string
}
export interface ValidationResult {
  valid: boolean
  errors: ValidationError[] | null
}

export interface VerifyAction {
  id: string
  label: string
}
export interface VerifyStep {
  level: string
  status: string
  code?: string
  category?: string
  title: string
  reason?: string
  detail?: string
  action?: VerifyAction
  model?: string
  http?: number
  latencyMs?: number
}
export interface VerifyAdvisory {
  id: string
  title: string
  detail?: string
  action?: VerifyAction
}
export interface VerifyResult {
  success: boolean
  toolId: string
  toolName: string
  supported: boolean
  steps: VerifyStep[]
  failedLevel?: string
  code?: string
  category?: string
  title?: string
  reason?: string
  action?: VerifyAction
  secondaryAction?: VerifyAction
  model?: string
  endpoint?: string
  spentUsd: number
  budgetUsd: number
  requests: number
  advisories?: VerifyAdvisory[]
  startedAt: string
  durationMs: number
}
export interface VerifyProgress {
  toolId: string
  step: VerifyStep
}

export interface PreflightCheck {
  id: string
  pass: boolean
  titleZh: string
  titleEn: string
  detailZh?: string
  detailEn?: string
}
export interface PreflightReport {
  ok: boolean
  checks: PreflightCheck[]
}

export interface DeckMethods {
  AckStateRecoveryNotices(): void
  AcknowledgeAllDriftEvents(): void
  AcknowledgeDriftEvent(id: string): void
  AcknowledgeMirrorNotice(): MirrorResult
  ActivateProfile(id: string): ProfileActivateResult
  AddClaudeHook(entry: ClaudeHookEntry): void
  AddDLPPattern(pattern: DLPPattern): void
  AppIdentityPreview(): RegistryWrite[]
  AppIdentityStatus(): AppIdentityInfo
  ApplyAllToolRelays(): Record<string, string>
  ApplyChangePlan(plan: ChangePlan): ApplyResult
  ApplyClaudePreset(presetId: string): ClaudeConfig
  ApplyCodexPreset(presetId: string): CodexConfig
  ApplyCompatPlan(tool: string, plan: ChangePlan): ApplyResult
  ApplyContextFilePlan(plan: unknown): ApplyResult
  ApplyGeminiMigration(): ToolConfigResult
  ApplyGeminiPreset(presetId: string): GeminiConfig
  ApplyImportBundle(path: string, selection: Record<string, boolean>): string[]
  ApplySelfUpdate(): void
  ApplySubagentModel(model: string): void
  ApplyToolConfig(tool: string, content: string): ApplyResult
  ApplyUserPreset(toolType: string, id: string): UserPreset
  AssistAllowTool(threadId: string, rule: string): AssistThread
  AssistFileDiff(threadId: string, path: string): string
  AssistGetSettings(): AssistSettings
  AssistGetThread(threadId: string): AssistThreadView
  AssistListAssistants(): AssistAssistant[]
  AssistListThreads(search: string): AssistHistoryItem[]
  AssistLiveCount(): number
  AssistPickDirectory(): string
  AssistPreviewRestore(threadId: string): AssistRestorePreview
  AssistRecheck(threadId: string): AssistThread
  AssistRestoreCheckpoint(threadId: string, paths: string[], confirmed: boolean): AssistRestoreResult
  AssistResume(sessionId: string, cwd: string, prompt: string): AssistThread
  AssistRun(threadId: string, budgetUsd: number): AssistThread
  AssistSaveSettings(settings: AssistSettings): void
  AssistSend(threadId: string, text: string): AssistThread
  AssistStart(req: AssistTaskRequest): AssistThread
  AssistStop(threadId: string): void
  AutoConfigureToolForGateway(tool: string): ToolConfigResult
  AutoConfigureToolsForGateway(): ToolConfigResult[]
  AutoEnableMirrorsIfNeeded(): MirrorResult
  AutoFixToolConfig(tool: string): ToolConfigResult
  BalanceClearConfig(channelId: string): void
  BalanceForgetHistory(channelId: string): void
  BalanceListChannels(): BalanceCard[]
  BalanceRefresh(channelId: string): BalanceCard
  BalanceRefreshAll(): BalanceCard[]
  BalanceSaveConfig(channelId: string, url: string, path: string, watch: boolean, lowBelow: number, runwayDays: number): BalanceCard
  BalanceSetPlanAlert(channelId: string, on: boolean): BalanceCard
  BalanceTemplates(): BalanceTemplate[]
  BalanceTest(channelId: string, url: string, path: string): BalanceCard
  BashGuardClaudeStatus(): BashGuardInstallStatus
  BashGuardInstallClaude(): void
  BashGuardListRules(): BashGuardRule[]
  BashGuardPreviewUpgrade(): BashGuardExecPreview
  BashGuardRecentBlocks(limit: number): BashGuardBlockEntry[]
  BashGuardTestCommand(command: string): BashGuardMatchResult
  BashGuardTestCommandForShell(command: string, shell: string): BashGuardMatchResult
  BashGuardUninstallClaude(): void
  BillingCancelSubscription(arg1: number): void
  BillingCreateTopUp(arg1: number, arg2: string): BillingPaymentResult
  BillingGetIdentityOverview(arg1: string): BillingIdentityOverview
  BillingGetPlans(): BillingSubscriptionPlan[]
  BillingGetQuotaSummary(): BillingQuotaSummary
  BillingGetSubscriptions(): BillingSubscriptionInfo[]
  BillingGetTopUpInfo(): BillingTopUpInfo
  BillingGetUserInfo(): BillingUserInfo
  BillingGetWallet(): BillingWallet
  BillingOpenPaymentURL(arg1: string): void
  BillingOpenTopup(arg1: string): void
  BillingRedeemCode(arg1: string): number
  BillingSubscribe(arg1: string, arg2: string): BillingPaymentResult
  BillingValidateToken(arg1: string, arg2: string): BillingIdentityOverview
  BoardAddRepo(dir: string): BoardView
  BoardCommitWorktree(repoPath: string, wtPath: string, message: string): CommitResult
  BoardMerge(repoPath: string, wtPath: string, squash: boolean, message: string): MergeResult
  BoardRemoveRepo(repoPath: string): BoardView
  BoardSnapshot(): BoardView
  BoardStartTask(req: BoardTaskRequest): BoardCard
  BoardWorktreeDiff(repoPath: string, wtPath: string): DiffSummary
  BudgetGetConfig(): unknown
  BudgetGetStatus(): unknown
  BudgetResetSession(): void
  BudgetSetConfig(cfg: unknown): void
  BuildChangePlan(intent: string, params: unknown): ChangePlan
  BuildContextFilePlan(path: string, content: string): ChangePlan
  BuildGeminiMigrationPlan(): MigrationPlan
  BuildWhiteLabelPackage(arg1: WhiteLabelInputs): WhiteLabelOutput
  CIStatusOpenRun(url: string): void
  CIStatusOverview(folders: string[], force: boolean): CIOverview
  CIStatusSetEnabled(enabled: boolean): void
  CIStatusSetInterval(minutes: number): void
  CIStatusSetRepoEnabled(repo: string, enabled: boolean): void
  CalibrateClaudeCode(): ClaudeCalibration
  CancelFirstRunInstall(): boolean
  CancelLogin(): boolean
  CaptureList(arg1: number): CaptureResult[]
  CaptureOpenFolder(): void
  CaptureScreen(arg1: string): CaptureResult
  CheckAllToolHealth(): Record<string, HealthResult>
  CheckAllUpdates(): Record<string, ToolUpdateInfo>
  CheckBunInstalled(): boolean
  CheckDependencies(): DepCheckResult
  CheckNodeInstalled(): boolean
  CheckRelayHealth(): unknown
  CheckSelfUpdate(): UpdateInfo
  CheckToolHealth(tool: string): HealthResult
  ClaudeHookEvents(): string[]
  ClearAllSnapshots(): number
  ClearAllUserPrompts(): number
  ClearHubEndpoint(): DeliveryStatus
  ClearToolSnapshots(tool: string): number
  ComputeHealthScore(): ScoreReport
  ConfigureAllProxy(): Record<string, string>
  ConfigureAllToolsRelay(): Record<string, string>
  ConfigureQuarnGateway(baseUrl: string, apiKey: string): void
  ConnectCodexToGateway(): GatewayConnectOutcome
  ConnectGeminiToGateway(): GatewayConnectOutcome
  ConnectNewAPILane(arg1: string, arg2: string): DeliveryStatus
  ConnectToolGuarded(tool: string): unknown
  ContextDietReport(): ContextDietReport
  ConversationSearchStatus(): ConversationSearchStatus
  CostAdvice(days: number): unknown
  CreateAgent(params: AgentCreateParams): AgentProfile
  CreateAgentWorktree(repoPath: string, name: string): WorktreeInfo
  DefaultNewAPIPreset(): string
  DeleteAgent(id: string): void
  DeleteApp(appId: string): void
  DeleteClaudeConfig(name: string): void
  DeleteCodexConfig(name: string): void
  DeleteConfigSnapshot(tool: string, id: string): void
  DeleteCustomProvider(id: string): void
  DeleteGeminiConfig(name: string): void
  DeleteNullClawConfig(name: string): void
  DeleteOpenClawConfig(name: string): void
  DeletePicoClawConfig(name: string): void
  DeleteProfile(id: string): void
  DeleteRelayEndpoint(id: string): void
  DeleteToolManifestEntry(toolName: string): void
  DeleteUserPreset(toolType: string, id: string): void
  DeleteZeroClawConfig(name: string): void
  DetectAider(): AiderDetectResult
  DetectAllTools(): Record<string, ToolStatus>
  DetectCompetingInstalls(): CompetingInstall[] | null
  DetectLocalModels(): LocalModelReport
  DetectLocalProxies(): LocalProxy[]
  DetectSystemProxy(): DetectedProxy[]
  DiffConfigSnapshots(tool: string, id1: string, id2: string): string
  DiscardProfileState(tool: string): void
  DisconnectAllToolsFromGateway(): ToolConfigResult[]
  DisconnectToolFromGateway(tool: string): ToolConfigResult
  DismissUpgradeSummary(): void
  DismissVersionChange(tool: string): void
  DistillPendingDismiss(id: string): void
  DistillPendingGet(id: string): unknown
  DistillPendingList(): unknown
  DistillPreview(cwd: string, days: number): unknown
  DistillProjects(): unknown
  DistillRun(cwd: string, days: number, profileId: string): unknown
  DryRunRouter(tool: string, model: string, estimatedInputTokens: number, hasTools: boolean): unknown
  EnableCNMirrors(): MirrorResult
  ExportClaudeConfig(config: ClaudeConfig | null): string
  ExportCodexConfig(config: CodexConfig | null): string
  ExportConfigBundle(path: string, includeKeys: boolean): ConfigBundleManifest
  ExportConversation(tool: string, sessionID: string, format: string, redact: boolean): string
  ExportDiagnostics(): string
  ExportGeminiConfig(config: GeminiConfig | null): string[]
  ExportNullClawConfig(config: NullClawConfig | null): string
  ExportOpenClawConfig(config: OpenClawConfig | null): string
  ExportPicoClawConfig(config: PicoClawConfig | null): string
  ExportZeroClawConfig(config: ZeroClawConfig | null): string
  FetchCloudPresets(arg1: string): BillingConfigPreset[] | null
  FetchCloudRelayEndpoints(): unknown
  FetchModelCatalog(): unknown
  FetchProviderModels(baseUrl: string, apiKey: string): string[]
  FetchVendorModels(request: VendorModelsRequest): VendorModelsResult
  FirstRunInstallTool(tool: string): InstallResult
  ForkConversation(tool: string, sessionID: string, messageUUID: string): ForkResult
  FullSetupForGateway(): FullSetupResult
  GenerateClaudeConfig(config: ClaudeConfig | null): string
  GenerateCodexConfig(config: CodexConfig | null): string
  GenerateGeminiConfig(config: GeminiConfig | null): string
  GenerateNullClawConfig(config: NullClawConfig | null): string
  GenerateOpenClawConfig(config: OpenClawConfig | null): string
  GeneratePicoClawConfig(config: PicoClawConfig | null): string
  GenerateZeroClawConfig(config: ZeroClawConfig | null): string
  GetAgent(id: string): AgentProfile
  GetAllLiveSessions(): LiveSession[]
  GetAllToolConfigPaths(): Record<string, string>
  GetAppMode(): string
  GetAppSettings(): unknown
  GetAppSummaries(period: string): unknown
  GetAppVersion(): string
  GetAuditStats(): unknown
  GetAuditStatsWindow(windowMs: number): unknown
  GetAuthState(): AuthState
  GetChargebackReport(fromMs: number, toMs: number): unknown
  GetClaudeHooks(): unknown
  GetClaudePresets(): ConfigPreset[]
  GetClaudeStatusLine(): ClaudeStatusLineState
  GetClawInitCommand(tool: string): string
  GetCodexConnectPreview(): CodexConnectPreview
  GetCodexPresets(): ConfigPreset[]
  GetCompatSweep(): ProbeResult[]
  GetConfigDir(): string
  GetConfigWriteTargets(): ConfigWriteTarget[]
  GetConnectedAppCount(): number
  GetContextFile(tool: string, scope: string): unknown
  GetConversation(tool: string, sessionID: string): ConversationEvents
  GetCurrentPrincipal(): string
  GetDLPHitsForSession(tool: string, sessionID: string): unknown
  GetDLPStats(): DLPHitStats
  GetDaySummaries(days: number): unknown
  GetDefaultClaudeConfig(): ClaudeConfig
  GetDefaultCodexConfig(): CodexConfig
  GetDefaultGeminiConfig(): GeminiConfig
  GetDefaultNullClawConfig(): NullClawConfig
  GetDefaultOpenClawConfig(): OpenClawConfig
  GetDefaultPicoClawConfig(): PicoClawConfig
  GetDefaultZeroClawConfig(): ZeroClawConfig
  GetDeliveryStatus(): DeliveryStatus
  GetDesktopNotifyStatus(): DesktopNotifyStatus
  GetDesktopPrefs(): DesktopPrefsState
  GetDriftEvents(limit: number): DriftEvent[]
  GetDriftWatchStatus(): DriftWatchStatus
  GetFirstRunPlan(): FirstRunPlan
  GetFlowAmbient(): boolean
  GetFlowSnapshot(): FlowFrame
  GetGatewayConfig(): GatewayConfig
  GetGatewayStatus(): GatewayStatus
  GetGatewayURL(): string
  GetGeminiConnectPreview(): GeminiConnectPreview
  GetGeminiDeprecationStatus(): GeminiDeprecationStatus
  GetGeminiPresets(): ConfigPreset[]
  GetLastHealthCheckResults(): ModelTestResult[]
  GetLastModelAuthResults(): ModelAuthResult[]
  GetLaunchPrefs(): LaunchPrefs
  GetLiveSessions(): LiveSession[]
  GetLocalModelImportHint(engine: string, path: string): string
  GetMirrorStatus(): MirrorStatus
  GetModelSpeedSummaries(period: string): unknown
  GetModelSummaries(period: string): unknown
  GetNotifyConfig(): NotifyConfig
  GetOriginalConfigBackup(tool: string): OriginalConfigBackup
  GetPendingVersionChanges(): PostUpdateReport[]
  GetPreUpdateCheck(tool: string, target: string): PreUpdateCheck
  GetProfileState(): ProfileStateView[]
  GetProjectContextFiles(folder: string): ProjectContextFile[]
  GetProviderPreset(id: string): ProviderPreset | null
  GetProviderPresets(): ProviderPreset[]
  GetProviderPresetsByCategory(category: string): ProviderPreset[]
  GetProxySettings(): unknown
  GetRecentActivity(count: number): unknown
  GetRecentNotifications(): NotifyEvent[]
  GetRecommendedConfig(arg1: string): BillingRecommendedConfig | null
  GetRegisteredApp(appId: string): RegisteredApp | null
  GetRegisteredApps(): RegisteredApp[] | null
  GetRelayCircuitState(): unknown
  GetRelayEndpoints(): unknown
  GetRelayRules(): string
  GetRequestLog(count: number, appId: string, model: string): unknown
  GetRouteTemplates(): unknown
  GetRoutingRules(): unknown
  GetRoutingSettings(): unknown
  GetRuntimeEvents(n: number): unknown
  GetRuntimeHealthSummary(): unknown
  GetSessionTranscript(path: string): TranscriptEvent[]
  GetSessionsForDLPHit(entryID: string): ConversationMeta[]
  GetStartupHistory(): unknown
  GetStartupTrace(): unknown
  GetStateRecoveryNotices(): RecoveryNotice[]
  GetSubscriptionUsage(manualLimitTokens: number): unknown
  GetSystemInfo(): SystemInfo
  GetTodaySummary(): unknown
  GetToolConfigPath(tool: string): string
  GetToolDownloadManifest(): unknown
  GetToolManifestAdminView(): ToolManifestAdminView
  GetToolRelayMapping(): unknown
  GetToolRuntimes(): ToolRuntime[]
  GetToolVersionReport(tool: string, refresh: boolean): ToolVersionReport
  GetToolVersionSummaries(): ToolVersionReport[]
  GetUpdateCenterState(): UpdateCenterState
  GetUpdateHistory(limit: number): UpdateHistoryEntry[] | null
  GetUpgradeSummary(): UpgradeSummary
  GetUpstreamProxy(): UpstreamProxySettings
  GetUsageReport(days: number): unknown
  HandoffBuild(path: string, profileId: string): HandoffBrief
  HandoffCancel(path: string): void
  HandoffLaunch(target: string, cwd: string): void
  HandoffTargets(): HandoffTarget[]
  HasClaudeHooksSnapshot(): boolean
  HasHubAdmin(): boolean
  HookBridgeInstall(events: string[]): void
  HookBridgePreview(events: string[]): HookBridgePreviewEntry[]
  HookBridgeRecent(limit: number, filter: HookBridgeRecentFilter): HookBridgeEvent[]
  HookBridgeRules(): HookBridgeConfig
  HookBridgeSetRule(id: string, enabled: boolean): HookBridgeConfig
  HookBridgeStats(days: number): HookBridgeStats
  HookBridgeStatus(): HookBridgeStatus
  HookBridgeUninstall(): void
  HookStudioApply(planId: string): HookStudioApplyResult
  HookStudioBackups(): HookStudioBackup[]
  HookStudioLoad(projectDir: string): HookStudioSnapshot
  HookStudioPlan(change: HookStudioChange): HookStudioPlanResult
  HookStudioRecipes(): HookStudioRecipes
  HookStudioReveal(path: string): void
  HookStudioRevert(backupId: string, force: boolean): HookStudioRevertResult
  HookStudioSpec(): HookStudioSpec
  HookStudioTest(req: HookStudioTestRequest): HookStudioTestResult
  HotkeyList(): HotkeyBinding[]
  HotkeySet(arg1: string, arg2: string): void
  ImportProviderLink(link: string, target: string, name: string): ProviderImportResult
  ImportProviders(picks: ProviderImportPick[]): ProviderImportResult
  InjectAiderCredentials(): ToolConfigResult
  InsightGetConfig(): InsightConfig
  InsightSetConfig(enabled: boolean): void
  InsightWeek(lang: string): InsightWeekView
  InspectSelfUpdate(): SelfUpdateReadiness
  InstallAllTools(): InstallResult[]
  InstallBun(): string
  InstallDependency(runtimeId: string): DepInstallResult
  InstallPlanActive(): InstallRunInfo[]
  InstallPlanCancel(runId: string): boolean
  InstallPlanLatest(tool: string): InstallRunInfo | null
  InstallPlanPreview(tool: string): InstallPlanPreview
  InstallPlanRetry(runId: string, from: string): InstallRunInfo
  InstallPlanStart(tool: string): InstallRunInfo
  InstallPlanStatus(runId: string): InstallRunInfo
  InstallTool(tool: string): InstallResult
  InternalCapabilities(): InternalFeatures
  IsGitRepo(dir: string): boolean
  IsModeLocked(): boolean
  IsSessionUnreadable(): boolean
  KeyringDelete(name: string): void
  KeyringGet(name: string): string
  KeyringSet(name: string, value: string): void
  LaunchQuarnInTerminal(cwd: string): void
  LaunchToolInTerminal(toolId: string): void
  LaunchToolInTerminalAt(toolId: string, cwd: string): void
  LaunchToolInTerminalInteractive(toolId: string, cwd: string): void
  LeaveJoinedTeam(id: string): void
  ListAgents(filter: AgentListFilter | null): AgentProfile[]
  ListAllAPIKeys(): unknown
  ListApplyIntents(): string[]
  ListAuditCapabilities(): Record<string, string>
  ListAuditEntries(limit: number, filter: unknown): unknown
  ListClaudeConfigs(): string[] | null
  ListClaudeHooks(): ClaudeHookEntry[]
  ListCodexConfigs(): string[] | null
  ListConfigBackups(tool: string): ConfigBackup[]
  ListConfigSnapshots(tool: string): SnapshotMeta[]
  ListConversations(filter: ConversationFilter): ConversationMeta[]
  ListCustomProviders(): CustomProvider[]
  ListDLPHits(limit: number): DLPHitRecord[]
  ListDLPPatterns(): DLPPattern[]
  ListGeminiConfigs(): string[] | null
  ListJoinedTeams(): unknown
  ListNullClawConfigs(): string[] | null
  ListOpenClawConfigs(): string[] | null
  ListPicoClawConfigs(): string[] | null
  ListProfiles(): ModelProfile[]
  ListToolSnapshots(tool: string): ToolSnapshotInfo[]
  ListUserPresets(toolType: string): UserPreset[]
  ListWhiteLabelBuilds(arg1: number): WhiteLabelBuildEntry[]
  ListWorktrees(repoPath: string): WorktreeInfo[]
  ListZeroClawConfigs(): string[] | null
  LoadClaudeConfig(name: string): ClaudeConfig
  LoadCodexConfig(name: string): CodexConfig
  LoadGeminiConfig(name: string): GeminiConfig
  LoadNullClawConfig(name: string): NullClawConfig
  LoadOpenClawConfig(name: string): OpenClawConfig
  LoadPicoClawConfig(name: string): PicoClawConfig
  LoadProviderPresetCache(): PresetFeedStatus
  LoadZeroClawConfig(name: string): ZeroClawConfig
  LocalModelAutoMountHints(): RelayHint[]
  LogFrontendError(boundary: string, message: string, stack: string, page: string): void
  Login(): AuthState
  Logout(): void
  OpenConfigDir(): void
  OpenDebugDumpDir(): void
  OpenFolderAndScanContext(): unknown
  OpenToolConfigDir(tool: string): void
  OpenWhiteLabelOutputDir(arg1: string): void
  PickDirectory(title: string): string
  PickExportBundlePath(): string
  PickImportBundlePath(): string
  PickRelayForTool(tool: string): unknown
  PingEndpoint(url: string): number
  PingGatewayUpstream(): UpstreamHealthResult
  PingKavraAPI(): boolean
  PlanCompatMigration(tool: string, version: string): CompatMigration
  PlanConfigBackupRestore(tool: string, backupId: string): ChangePlan
  PreviewImportBundle(path: string): ConfigBundlePreview
  PreviewProviderLink(link: string): ProviderLinkPreview
  PreviewQuickSetup(model: string): unknown
  PreviewRelayRoute(tool: string, model: string, estimatedInputTokens: number, hasTools: boolean): unknown
  PreviewRoutingDraft(rules: unknown, samples: unknown): unknown
  PreviewWhiteLabelLogo(arg1: string): unknown
  PricingGetRules(): unknown
  PricingKnownChannels(days: number): string[]
  PricingMeta(): unknown
  PricingRefreshFeed(): unknown
  PricingResolve(model: string, channel: string): unknown
  PricingSaveRules(rules: unknown): void
  PricingUnknownModels(days: number): unknown
  ProbeNewAPI(arg1: string, arg2: string): unknown
  ProbeToolConfig(tool: string): ProbeResult
  ProjectMemoryApply(cwd: string, target: string, plan: unknown): unknown
  ProjectMemoryBackups(cwd: string, target: string): unknown
  ProjectMemoryPlan(cwd: string, target: string, candidates: unknown): unknown
  ProjectMemoryPlanRestore(cwd: string, target: string, backupId: string): unknown
  ProjectMemoryTargets(cwd: string): unknown
  QuarnSettingsPath(): string
  QuickSetup(model: string): Record<string, string>
  ReadToolConfig(tool: string): ToolConfigInfo
  RefreshAuth(): AuthState
  RefreshPlatformAccount(): AuthState
  RefreshProviderPresets(force: boolean): PresetFeedStatus
  RegisterApp(name: string, icon: string, description: string): RegisteredApp
  ReindexConversations(): ReindexResult
  RemoveClaudeHook(key: ClaudeHookKey): void
  RemoveDLPPattern(name: string): boolean
  RemoveWorktree(repoPath: string, wtPath: string, force: boolean): void
  RequireInternal(name: string): void
  ResetAppToken(appId: string): string
  ResetRelayCircuit(id: string): void
  ResetToolManifestOverrides(): void
  RestoreClaudeHooksSnapshot(): void
  RestoreClawConfig(tool: string): ClawRestoreResult
  RestoreConfigSnapshot(tool: string, id: string): void
  RestoreOriginalToolConfig(tool: string): ToolConfigResult
  RestoreProfile(id: string): ProfileRestoreResult
  RestoreToolSnapshot(tool: string, snapshotId: string): ToolConfigResult
  RetryGatewayProvision(): void
  Revert(txID: string, force: boolean): RevertResult
  RollbackSelfUpdate(): void
  RollbackTool(tool: string): InstallResult
  RollbackToolWithReport(tool: string): UpgradeOutcome
  RoutineDelete(id: string): void
  RoutineList(): Routine[]
  RoutinePreviewDigest(days: number): RoutineDigest
  RoutineRunNow(id: string): RoutineRun
  RoutineRuns(id: string, limit: number): RoutineRun[]
  RoutineSave(routine: Routine): Routine
  RoutineStop(id: string): void
  RoutineTemplates(): RoutineTemplate[]
  RoutingHookConfigView(): RoutingHookConfig
  RoutingHookGatewayHook(): GatewayHook
  RunConnectivityDiagnostic(): ConnectivityReport
  RunDiagnostics(): DiagnosticsReport
  RunEnvironmentCheck(): EnvironmentCheck
  RunModelAuthCheck(includeCustom: boolean): void
  RunModelHealthCheck(includeCustom: boolean): void
  RunUpdateCheckNow(): UpdateCheckSummary | null
  SaveAppSettings(settings: unknown): void
  SaveClaudeConfig(name: string, config: ClaudeConfig | null): void
  SaveClaudeHooks(hooks: unknown): void
  SaveCodexConfig(name: string, config: CodexConfig | null): void
  SaveCurrentAsProfile(name: string): ModelProfile
  SaveCustomProvider(provider: CustomProvider): CustomProvider
  SaveDesktopNotifyConfig(arg1: DesktopNotifyConfig): void
  SaveDesktopPrefs(arg1: DesktopPrefs): DesktopPrefsState
  SaveGatewayConfig(cfg: unknown): void
  SaveGeminiConfig(name: string, config: GeminiConfig | null): void
  SaveHubEndpoint(arg1: string, arg2: string, arg3: string, arg4: string): DeliveryStatus
  SaveNotifyConfig(arg1: NotifyConfig): void
  SaveNullClawConfig(name: string, config: NullClawConfig | null): void
  SaveOpenClawConfig(name: string, config: OpenClawConfig | null): void
  SavePicoClawConfig(name: string, config: PicoClawConfig | null): void
  SaveProfile(profile: ModelProfile): ModelProfile
  SaveProxySettings(settings: unknown): void
  SaveRelayEndpoint(endpoint: unknown): void
  SaveRelayRules(yaml: string): void
  SaveRoutingRules(rules: unknown): void
  SaveRoutingSettings(settings: unknown): void
  SaveToolConfig(tool: string, content: string): void
  SaveToolManifestEntry(toolName: string, entry: ToolManifestEntry): void
  SaveToolRelayMapping(mapping: Record<string, string>): void
  SaveUserPreset(preset: UserPreset): void
  SaveZeroClawConfig(name: string, config: ZeroClawConfig | null): void
  ScanProviderImport(): ProviderImportPreview
  ScanText(text: string): DLPScanResult
  SearchConversations(query: string, limit: number): ConversationSearchHit[]
  SetActiveJoinedTeam(id: string): void
  SetAppConnected(appId: string, connected: boolean): void
  SetAppMode(mode: string): void
  SetAppOwnership(appId: string, ownerEmployeeId: string, costCenter: string): unknown
  SetClaudeStatusLine(enable: boolean, confirm: boolean): ClaudeStatusLineState
  SetDLPPolicy(name: string, policy: string): boolean
  SetDeliveryLane(arg1: string): DeliveryStatus
  SetDriftWatchEnabled(enabled: boolean): void
  SetFlowAmbient(on: boolean): void
  SetSkipPermissionPrompts(skip: boolean): void
  SetUpdateCheckPolicy(enabled: boolean, intervalHours: number): void
  ShellMenuBackups(): ShellMenuBackup[]
  ShellMenuInstall(arg1: string[], arg2: boolean): ShellMenuResult
  ShellMenuPreview(arg1: string[], arg2: boolean): ShellMenuChange[]
  ShellMenuRestore(arg1: string): ShellMenuResult
  ShellMenuStatus(): ShellMenuOverview
  ShellMenuUninstall(): ShellMenuResult
  SkipToolVersion(tool: string, version: string): void
  StartGateway(): void
  StopGateway(): void
  SuggestCheaperSubagentModel(): SubagentTierSuggestion
  SwitchModel(model: string): Record<string, string>
  SyncToolConnectionStatus(): void
  TakeConfigSnapshot(tool: string, label: string): void
  TakePendingDeeplinkImport(): Record<string, string>
  TakePendingDeeplinkImportError(): Record<string, string>
  TakePendingDeeplinkOpen(): Record<string, string>
  TestCustomProvider(provider: CustomProvider): CustomProviderTestResult
  TestDesktopNotification(): void
  TestNotify(): void
  TestUpstreamProxy(settings: UpstreamProxySettings): UpstreamProxyTestResult
  ToolRegistryConnectApply(toolId: string, model: string): ToolConnectResult
  ToolRegistryConnectPlan(toolId: string): ToolConnectPlan
  ToolRegistryConnectRevert(toolId: string, rollbackIds: string[]): ToolConnectRevertResult
  ToolRegistryInstall(toolId: string): void
  ToolRegistryInstallCommand(toolId: string): string
  ToolRegistryLaunch(toolId: string, cwd: string): void
  ToolRegistryList(force: boolean): ToolRegistryView
  UndoAuditEntry(id: string): void
  UndoCNMirrors(): MirrorResult
  UndoContextFileSave(txID: string, force: boolean): RevertResult
  UninstallAllTools(): InstallResult[]
  UninstallTool(tool: string): InstallResult
  UpdateAPIKey(tool: string, keyName: string, value: string): void
  UpdateAgent(id: string, params: AgentUpdateParams): AgentProfile
  UpdateAllTools(): InstallResult[]
  UpdateTool(tool: string): InstallResult
  UpdateToolTo(tool: string, version: string): InstallResult
  UpgradeTool(tool: string, version: string): UpgradeOutcome
  ValidateClaudeConfig(config: ClaudeConfig | null): ValidationResult
  ValidateCodexConfig(config: CodexConfig | null): ValidationResult
  ValidateGeminiConfig(config: GeminiConfig | null): ValidationResult
  ValidateNullClawConfig(config: NullClawConfig | null): ValidationResult
  ValidateOpenClawConfig(config: OpenClawConfig | null): ValidationResult
  ValidatePicoClawConfig(config: PicoClawConfig | null): ValidationResult
  ValidateZeroClawConfig(config: ZeroClawConfig | null): ValidationResult
  VerifyCancel(toolId: string): boolean
  VerifyHistory(toolId: string): VerifyResult[]
  VerifyLast(toolId: string): VerifyResult | null
  VerifyTool(toolId: string): VerifyResult
  VerifyToolWithBudget(toolId: string, usd: number): VerifyResult
  WhiteLabelPreflight(arg1: string, arg2: string): PreflightReport
  WriteDebugDump(): string
  ZipWhiteLabelOutputDir(arg1: string): string
}

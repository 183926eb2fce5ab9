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

export type OptimizerFixStatus = 'pending' | 'success' | 'failed' | 'skipped'

export interface Optimization {
  id: string
  category: 'runtime' | 'tool' | 'gateway' | 'config' | 'system'
  priority: number
  title: string
  description: string
  action: string
  target: string
  autoFixable: boolean
  status: OptimizerFixStatus
  error?: string
}

export interface OptimizerAnalysis {
  optimizations: Optimization[]
  fixableCount: number
  totalCount: number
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

export interface OptimizerFixResult {
  id: string
  status: 'success' | 'failed' | 'skipped'
  message?: string
  error?: string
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

export interface DoctorFixResult {
  fixId: string
  success: boolean
  message: string
  rollbackId: string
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

export interface McpServerEntry {
  name: string
  command?: string
  args?: string[]
  env?: Record<string, string>
  url?: string
  type: string
}

export interface MachineClassPolicy {
  class: string
  preferLocalModels: boolean
  preferWSLLaunch: boolean
  enableTeamEngine: boolean
  enableRecallo: boolean
  enableMesh: boolean
  enableProxyCore: boolean
  pollIntervalSec: number
  defaultQuarnModel: string
  reason: string
}
export interface MachineClassRecommendation {
  class: string
  policy: MachineClassPolicy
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

export interface RepoAuditFinding {
  file: string
  fullPath: string
  tool: string
  field: string
  severity: 'risky' | 'caution' | 'info'
  issueZh: string
  issueEn: string
  detailValue: string
  suggestedAction: 'quarantine' | 'delete' | 'review'
}
export interface RepoAuditReport {
  path: string
  scannedAt: string
  findings: RepoAuditFinding[] | null
  filesFound: string[] | null
  verdict: 'risky' | 'caution' | 'safe'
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

export interface ZindelStatus {
  productId: string
  available: boolean
  latencyMs: number
  version?: string
  error?: string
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
  textEn: string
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

export interface OrgDepartment {
  id: string
  parentId: string
  name: string
  costCenter: string
  createdAt?: string
  updatedAt?: string
}

export interface OrgEmployee {
  id: string
  ssoSubject?: string
  email: string
  displayName: string
  departmentId: string
  role: string
  managerId?: string
  active: boolean
  createdAt?: string
  updatedAt?: string
}

export interface ChannelDeleteResult {
  removedTools: string[]
  removedRules: string[]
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

export interface DiskKeeperFailed {
  path: string
  code: string
  err: string
}
export interface DiskKeeperCleanResult {
  planId: string
  moved: number
  bytes: number
  missing: number
  failed: DiskKeeperFailed[]
  canceled: boolean
  durationMs: number
}

export interface DiskKeeperPlanEntry {
  path: string
  bytes: number
  isDir: boolean
  locationId: string
}
export interface DiskKeeperPlanLocation {
  id: string
  name: string
  nameEn: string
  count: number
  bytes: number
  ageDays: number
  partial: boolean
}
export interface DiskKeeperSkipped {
  path: string
  locationId: string
  code: string
  reason: string
}
export interface DiskKeeperPlan {
  id: string
  createdAt: string
  transcriptDays: number
  entries: DiskKeeperPlanEntry[]
  count: number
  totalBytes: number
  locations: DiskKeeperPlanLocation[]
  skipped: DiskKeeperSkipped[]
  truncated: boolean
  canApply: boolean
}

export interface DiskKeeperAgeRule {
  perFile: boolean
  minAgeDays: number
  exts?: string[]
  keep?: string[]
}
export interface DiskKeeperLocation {
  id: string
  category: string
  tool: string
  name: string
  nameEn: string
  description: string
  descriptionEn: string
  path: string
  safety: 'safe' | 'review' | 'large'
  ageRule: DiskKeeperAgeRule
  isFile: boolean
  bytes: number
  files: number
  newest?: string
  oldest?: string
  oldBytes: number
  oldFiles: number
  ageDays: number
  partial: boolean
  unreadable: number
  diskRoot: string
  err?: string
}
export interface DiskKeeperDisk {
  root: string
  total: number
  free: number
  system: boolean
  locationIds: string[]
  err?: string
}
export interface DiskKeeperCategory {
  category: string
  bytes: number
  reclaimable: number
  locations: number
}
export interface DiskKeeperAdvice {
  kind: string
  severity: 'error' | 'warn' | 'info' | 'ok'
  title: string
  detail: string
  bytes: number
  locationIds: string[]
  root?: string
  free?: number
  preselect: boolean
}
export interface DiskKeeperReport {
  scannedAt: string
  durationMs: number
  platform: string
  canClean: boolean
  partial: boolean
  transcriptDays: number
  locations: DiskKeeperLocation[] | null
  disks: DiskKeeperDisk[]
  categories: DiskKeeperCategory[]
  advice: DiskKeeperAdvice[]
  checked: number
}

export interface DlSubmitResult {
  accepted: number
  ignored: number
  failed: number
  transactionIds: string[]
  taskIds: string[]
  firstError?: string
}

export interface DlConnection {
  wsUrl: string
  token: string
  protocolVersion: number
  engineVersion: string
}

export interface DlErrorInfo {
  kind: string
  message: string
  hint?: string
  portOwner?: string
}
export interface DlStatus {
  state: string
  engineVersion: string
  protocolVersion: number
  agentPort: number
  bridgePort: number
  pid: number
  restartCount: number
  daemonConnected: boolean
  degraded: boolean
  endpointChanged: boolean
  lastError?: DlErrorInfo
}

export interface DlPrefs {
  startMode: 'lazy' | 'always' | string
  followDeckProxy: boolean
  notifyDone: boolean
  notifyFailed: boolean
  notifyApproval: boolean
  clipboardWatch: boolean
  mcpAllowRss: boolean
  mcpAllowDeleteFiles: boolean
}

export interface DlMcpTool {
  id: 'quarn' | 'claude' | 'gemini' | string
  name: string
  connected: boolean
  stale: boolean
  configPath: string
}
export interface DlMcpEvent {
  time: string
  method: string
  tool: string
  outcome: 'allowed' | 'denied' | 'error' | string
  reason: string
}
export interface DlMcpStatus {
  endpoint: string
  endpointChanged: boolean
  running: boolean
  tokenSet: boolean
  allowRss: boolean
  allowDeleteFiles: boolean
  tools: DlMcpTool[]
  recent: DlMcpEvent[]
}

export interface DlNmhResult {
  success: boolean
  code: string
  message: string
  state: 'missing' | 'ours' | 'broken' | 'otherInstall' | string
  engineRestartRequired: boolean
  changed: string[]
  skipped: string[]
}

export interface DlNmhKeyChange {
  browser: string
  label: string
  keyPath: string
  beforeExists: boolean
  before: string
  after: string
}
export interface DlNmhFileChange {
  path: string
  role: 'manifest-chromium' | 'manifest-firefox' | 'sidecar' | string
  beforeExists: boolean
  before: string
  after: string
}
export interface DlNmhPlan {
  planId: string
  refused: boolean
  code: string
  message: string
  relay: string
  pipe: string
  deckExe: string
  keys: DlNmhKeyChange[]
  files: DlNmhFileChange[]
  policy: DlNmhPolicyIssue[] | null
  expiresAt: string
  engineRestartRequired: boolean
}

export interface DlNmhTarget {
  browser: string
  label: string
  keyPath: string
  state: 'missing' | 'ours' | 'broken' | 'otherInstall' | string
  reason: string
  value: string
  manifestPath: string
}
export interface DlNmhSignal {
  kind: 'installDir' | 'process' | 'registry' | string
  detail: string
}
export interface DlNmhPolicyIssue {
  browser: string
  code: 'user-hosts-disabled' | 'blocklisted' | string
}
export interface DlNmhStatus {
  supported: boolean
  state: 'missing' | 'ours' | 'broken' | 'otherInstall' | string
  enabled: boolean
  hasBackup: boolean
  canEnable: boolean
  blockCode: '' | 'unsupported' | 'ravozizu-installed' | 'unbundled' | string
  blockMessage: string
  ravozizuInstalled: boolean
  signals: DlNmhSignal[]
  conflict: boolean
  targets: DlNmhTarget[]
  policy: DlNmhPolicyIssue[] | null
  pipe: string
  relayPath: string
  bundled: boolean
  engineRunning: boolean
  engineNeedsRestart: boolean
}

export interface DlSubmitRequest {
  urls: string[]
  fileName?: string
  referer?: string
  source?: string
}

export interface DlDownloadSummary {
  active: number
  queued: number
  speedBps: number
  pendingCaptures: number
}

export interface DlImportStep {
  id: string
  kind: string
  target?: string
  text?: string
}
export interface DlImportGuide {
  taskId: string
  runtimeId: string
  fileName: string
  path: string
  text: string
  steps: DlImportStep[]
}

export interface DlRewriteRule {
  from: string
  to: string
}
export interface DlWeightsRequest {
  runtimeId: 'ollama' | 'lmstudio' | string
  urls: string[]
  sha256?: string
  saveDir?: string
  rewrites?: DlRewriteRule[]
}

export interface DlWeightsItem {
  url: string
  originalUrl: string
  rewritten: boolean
  fileName: string
  sizeBytes: number
  exists: boolean
}
export interface DlWeightsPlan {
  planId: string
  runtimeId: string
  saveDir: string
  items: DlWeightsItem[]
  checksum?: string
  totalBytes: number
  sizeKnown: boolean
  freeBytes: number
  volumeBytes: number
  reserveBytes: number
  shortBytes: number
  diskOk: boolean
  diskChecked: boolean
  warnings?: string[]
  expiresAt?: string
}

export interface DlWeightsProgress {
  taskId: string
  state: 'pending' | 'downloading' | 'paused' | 'completed' | 'error' | 'preparing' | 'missing' | 'unknown' | string
  fileName?: string
  downloadedBytes: number
  totalBytes: number
  error?: string
}

export interface DlWeightsStartResult {
  planId: string
  runtimeId: string
  saveDir: string
  taskIds: string[]
}

export interface EdgeCatalogItem {
  id: string
  name: string
  nameEn?: string
  regions: string[]
  minSku: string
  priceHint: string
  publicIP: boolean
  icpNote?: string
  ports: number[]
  buyURL: string
  oneClick: boolean
  checklist?: string[]
}
export interface EdgeCatalog {
  items: EdgeCatalogItem[]
  ref?: string
  source: string
}

export interface EdgeInstance {
  id: string
  status: string
  host?: string
  sshPort?: number
  user?: string
  bootstrapSecret?: string
  errorCode?: string
  errorMessage?: string
  region?: string
  sku?: string
}

export interface TunnelConfig {
  purpose: string
  dualHang?: boolean
  host: string
  sshPort: number
  user: string
  authMethod: string
  password?: string
  privateKey?: string
  keyPassphrase?: string
  hasPassword: boolean
  hasPrivateKey: boolean
  domain: string
  email: string
  cloudInstanceId?: string
  hostKeyFingerprint: string
  deployed: boolean
  needsRedeploy: boolean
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

export interface McpPreset {
  id: string
  name: string
  description: string
  server: McpServerEntry
  tags: string[] | null
}

export interface Prompt {
  id: string
  name: string
  category: string
  tags: string[] | null
  content: string
  targetTools: string[] | null
  createdAt: string
  updatedAt: string
}

export interface AgentTemplate {
  id: string
  displayName: string
  icon: string
  toolType: string
  modelId: string
  systemPrompt: string
  tags: string[]
  mcpServers: string[]
  capabilities: string[]
  budgetTokens: number
  budgetUsd: number
  budgetPeriod: string
  budgetPolicy: string
  guardrails: string[]
  useCases: string[]
  notes: string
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

export interface ConstellationText {
  zh: string
  en: string
}
export interface ConstellationEndpoints {
  rest?: string
  mcp?: { cmd: string; args?: string[] }
}
export interface ConstellationRequirement {
  cap: string
  optional: boolean
}
export interface ConstellationProductInfo {
  nameEn: string
  tagline: ConstellationText
  category: string
  surface: string
  stage?: string
  tags: string[]
  useCases: ConstellationText[]
  whenToUse: ConstellationText[]
  whenNotToUse: ConstellationText[]
  prerequisites: ConstellationText[]
  howToGet: ConstellationText
  connection: string
  worksWithDeck: ConstellationText
  license?: string
  platforms?: string[]
  homepage?: string
}
export interface ConstellationProduct {
  product: string
  name: string
  description: string
  status: 'online' | 'offline'
  source: 'self-reported' | 'probed' | 'catalog'
  version?: string
  pid?: number
  deviceId?: string
  startedAt?: string
  heartbeatAt?: string
  endpoints: ConstellationEndpoints
  provides: string[]
  requires: ConstellationRequirement[]
  resources: { cpu?: number; mem?: number; gpu?: string }
  deeplink?: string
  dataDir?: string
  installUrl?: string
  mcpPresetId?: string
  detail?: string
  info?: ConstellationProductInfo
}
export interface ConstellationCapability {
  id: string
  label: string
  name: ConstellationText
  explain: ConstellationText
  providers: string[]
}
export interface ConstellationFix {
  kind: 'configure-mcp' | 'launch' | 'install'
  product: string
  target?: string
}
export interface ConstellationCapStatus {
  cap: string
  optional: boolean
  satisfied: boolean
  providers: string[]
  fixes?: ConstellationFix[]
}
export interface ConstellationFeature {
  id: string
  state: 'complete' | 'degraded' | 'unavailable'
  caps: ConstellationCapStatus[]
  products: string[]
  name: ConstellationText
  explain: ConstellationText
}
export interface ConstellationDevice {
  id: string
  name: string
  os: string
  local: boolean
}
export interface ConstellationIntent {
  id: string
  label: ConstellationText
  products: string[]
  feature?: string
  next: ConstellationText
}
export interface Constellation {
  generatedAt: string
  devices: ConstellationDevice[]
  products: ConstellationProduct[]
  capabilities: ConstellationCapability[]
  features: ConstellationFeature[]
  presenceDir: string
  categories: { id: string; label: ConstellationText }[]
  tags: { id: string; label: ConstellationText; hint: ConstellationText }[]
  intents: ConstellationIntent[]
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

export interface OrgTreeNode {
  department: OrgDepartment
  children: OrgTreeNode[]
  employeeCount: number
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

export interface RollbackEntry {
  id: string
  action: string
  oldValue: string
  newValue: string
  oldExists?: boolean
  oldExePath?: string
  timestamp: string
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

export interface PathEntry {
  dir: string
  exists: boolean
}

export interface AutostartConfig {
  enabled: boolean
  args: string
  exe: string
}

export interface GitInfo {
  installed: boolean
  version: string
  userName: string
  userEmail: string
}

export interface SystemEnvironment {
  pathEntries: PathEntry[]
  autostart: AutostartConfig
  git: GitInfo
}

export interface SystemInfo {
  appVersion: string
  os: string
  arch: string
}

export interface SysProfileProbe {
  name: string
  durationMs: number
  error?: string
  timedOut?: boolean
}
export interface SysProfileTerminal {
  id: string
  name: string
  installed: boolean
  path?: string
}
export interface SysProfileOS {
  platform: string
  arch: string
  productName: string
  edition: string
  displayVersion: string
  build: string
  ubr: number
  buildFull: string
  family: string
  locale: string
  uiLanguages: string[]
  ansiCodePage: number
  timeZone: string
  timeZoneOffset: string
  isAdmin: boolean
  developerMode: boolean
  longPathsEnabled: boolean
  wsl: { installed: boolean; distros: { name: string; state: string; version: number; default: boolean }[]; default?: string; error?: string }
  powerShell: { windowsPowerShell: string; pwsh: { version: string; path: string }[] }
  defaultShell: string
  shellEnv?: string
  terminals: SysProfileTerminal[]
  defaultTerminal: string
  defaultTerminalGuid?: string
  windowsTerminalDefaultProfile?: string
}
export interface SysProfileDisk {
  roles: string[]
  root: string
  totalBytes: number
  freeBytes: number
  freeGB: number
  error?: string
}
export interface SysProfileGPU {
  name: string
  vendor: string
  vramBytes: number
  vramMB: number
  driverVersion: string
  discrete: boolean
  virtual?: boolean
  cudaVersion?: string
}
export interface SysProfileDisplay {
  name: string
  adapter?: string
  primary: boolean
  width: number
  height: number
  refreshHz: number
}
export interface SysProfilePower {
  supported: boolean
  hasBattery: boolean
  acOnline: boolean
  onBattery: boolean
  charging: boolean
  percent: number
  batterySaver: boolean
  scheme?: string
  schemeName?: string
  schemeGuid?: string
  error?: string
}
export interface SysProfileHardware {
  cpu: { model: string; vendor: string; physicalCores: number; logicalProcessors: number; mhz: number }
  memory: { totalBytes: number; availableBytes: number; totalGB: number; availableGB: number }
  disks: SysProfileDisk[]
  gpus: SysProfileGPU[]
  nvidiaSmi?: { available: boolean; path?: string; driverVersion?: string; cudaVersion?: string; gpus?: { name: string; memoryMB: number }[]; error?: string }
  displays: SysProfileDisplay[]
  scalePercent: number
  power: SysProfilePower
}
export interface SysProfileAudioDevice {
  id: string
  name: string
  adapter: string
  state: string
  active: boolean
  kind: string
}
export interface SysProfileConsent {
  machine: string
  user: string
  desktopApps: string
  effective: string
}
export interface SysProfilePeripherals {
  microphones: SysProfileAudioDevice[]
  speakers: SysProfileAudioDevice[]
  microphoneAccess: SysProfileConsent
  cameras: { name: string; provider?: string; class: string }[]
  cameraAccess: SysProfileConsent
  bluetooth: { adapterPresent: boolean; adapters?: string[] }
}
export interface SysProfileAdapter {
  name: string
  description: string
  kind: string
  up: boolean
  hasGateway: boolean
  ipv4: boolean
  ipv6Global: boolean
  dnsServers: string[]
  dnsSuffix?: string
}
export interface SysProfileNetworkCost {
  type: string
  approachingLimit: boolean
  overLimit: boolean
  roaming: boolean
  offline?: boolean
  source?: string
  error?: string
}
export interface SysProfileMirror {
  ecosystem: string
  url: string
  host: string
  source: string
  isCnMirror: boolean
}
export interface SysProfileNetwork {
  systemProxy: { enabled: boolean; server?: string; bypass?: string; autoConfigUrl?: string; autoDetect: boolean }
  envProxies: { name: string; value: string }[]
  noProxy?: string
  candidates: { source: string; url: string; type: string; port: number }[]
  adapters: SysProfileAdapter[]
  dnsServers: string[]
  ipv6Enabled: boolean
  ipv6Global: boolean
  mirrors: SysProfileMirror[]
  cost: SysProfileNetworkCost
  gatewayPort: number
  portsScanned: boolean
  ports: SysProfilePortUse[]
}
export interface SysProfilePortUse {
  port: number
  pid: number
  process: string
  role: string
  self: boolean
}
export interface SysProfileEnvVar {
  name: string
  category: string
  isSecret: boolean
  personal?: boolean
  value?: string
  masked?: string
  length: number
  scope: string
  affects?: string[]
}
export interface SysProfileEnvVars {
  total: number
  vars: SysProfileEnvVar[]
  aiOverrides: { name: string; affects: string[]; isSecret: boolean; masked?: string; value?: string }[]
  pendingRestart: string[]
  path: { dir: string; exists: boolean; duplicate?: boolean }[]
}
export interface SysProfileTool {
  id: string
  name: string
  category: string
  installed: boolean
  version?: string
  path?: string
  source?: string
  shadowed?: string[]
  extra?: Record<string, string>
  issues?: string[]
  error?: string
  durationMs?: number
}
export interface SysProfileDevEnv {
  tools: SysProfileTool[]
  python: {
    launcherPresent: boolean
    installs: { version: string; path: string; default: boolean }[]
    resolved?: string
    storeAliasPresent: boolean
    storeStubActive: boolean
    activeVenv?: string
    condaEnvs: number
    pipIndexUrl?: string
  }
  node: { managers: string[]; npmRegistry?: string; npmProxy?: string; globalBin?: string }
  git: { credentialHelper?: string; autoCrlf?: string; hasUserIdentity: boolean; defaultBranch?: string }
  docker: { cli: boolean; daemonReachable: boolean; desktopInstalled: boolean; registryMirrors?: string[] }
  java: { javaHome?: string; javaHomeValid: boolean }
  go: { goproxy?: string; gopath?: string }
  shells: { gitBash?: string }
}
export interface SysProfileProducts {
  items: {
    id: string
    name: string
    status: string
    source: string
    version?: string
    forms: { kind: string; supported: boolean; ready: boolean; detail?: string; mountedIn?: string[] }[]
    installUrl?: string
    connection?: string
  }[]
  mcpServers: Record<string, string[]>
}
export interface SystemProfile {
  schemaVersion: number
  generatedAt: string
  durationMs: number
  fromCache: boolean
  identity: { hostname: string; username: string; personal: boolean }
  os: SysProfileOS
  hardware: SysProfileHardware
  peripherals: SysProfilePeripherals
  devEnv: SysProfileDevEnv
  network: SysProfileNetwork
  envVars: SysProfileEnvVars
  products: SysProfileProducts
  facts: string[]
  probes: SysProfileProbe[]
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

export interface ToolSessionResult {
  code: number
  killed: boolean
  found: boolean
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

export type TopologyStatus = 'ok' | 'degraded' | 'down' | 'notconfigured' | 'unknown'
export interface TopologyFact {
  key: string
  label: string
  value: string
  tone?: 'ok' | 'warn' | 'err' | 'info'
}
export interface TopologyNode {
  id: string
  kind: 'tool' | 'gateway' | 'proxy' | 'auth' | 'hub' | 'relay' | 'mcp' | 'provider'
  label: string
  status: TopologyStatus
  detail?: string
  hint?: string
  navPage?: string
  navSubTab?: string
  fixAction?: string
  latencyMs?: number
  badge?: string
  highlight?: boolean
  facts?: TopologyFact[]
}
export interface TopologyEdge {
  from: string
  to: string
  credential?: 'config' | 'oidc' | 'apikey'
  status?: TopologyStatus
  label?: string
}
export interface TopologySnapshot {
  mode: string
  generatedAt: string
  nodes: TopologyNode[]
  edges: TopologyEdge[]
  summary: { ok: number; degraded: number; down: number; notconfigured: number; unknown: number; headline: string }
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

export interface ZindelProduct {
  id: string
  name: string
  description: string
  kind: 'web' | 'desktop' | 'local' | 'service'
  launchUrl?: string
  downloadUrl?: string
  serviceUrl?: string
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

export interface HubTenant {
  id: string
  slug: string
  name: string
  status: number
  plan_type: string
  max_users: number
  created_at: string
}

export interface HubSSHDeployRequest {
  host: string
  port: number
  user: string
  password: string
  privateKey: string
  passphrase: string
  pinnedHostKey: string
  publicBaseUrl: string
  tenantSlug: string
  adminToken: string
  displayName: string
  imageRef: string
  domain: string
}

export interface HubAuditExportQuery {
  Cursor: number
  Limit: number
  Action: string
  Resource: string
  ActorID: number
  StartAt: RFC3339Time
  EndAt: RFC3339Time
}

export type RFC3339Time = string

export interface HubAuditExportResult {
  path: string
  rows: number
  truncated: boolean
  nextCursor: number
}

export interface HubChannel {
  id: number
  name: string
  type: number
  status: number
  group: string
  models: string
  weight: number | null
  priority: number | null
  base_url: string | null
  balance: number
  used_quota: number
  tag: string | null
  remark: string | null
  created_time: number
  test_time: number
  response_time: number
}

export interface HubDashboardSummary {
  user_count: number
  channel_count: number
  token_count: number
  today_request: number
  today_quota: number
  today_tokens: number
}

export interface HubGovernanceAnalytics {
  hours: number
  channels: HubGovernanceChannelStat[]
  latency: HubGovernanceLatencyStat[]
  efficiency: HubGovernanceEfficiencyStat[]
  fingerprints: HubGovernanceFingerprintStat[]
}

export interface HubGovernanceChannelStat {
  channel_type: number
  channel_name: string
  count: number
  total_quota: number
}

export interface HubGovernanceLatencyStat {
  model_name: string
  avg_ms: number
  max_ms: number
  count: number
}

export interface HubGovernanceEfficiencyStat {
  model_name: string
  total_requests: number
  total_quota: number
  total_tokens: number
  avg_quota_per_request: number
  avg_tokens_per_request: number
  quota_per_token: number
}

export interface HubGovernanceFingerprintStat {
  token_id: number
  total: number
  unique_count: number
  duplicate_rate: number
}

export interface HubMapping {
  id: number
  tenant_id: string
  hub_user_id: number
  idp_subject: string
  email: string
  display_name: string
  preferred_username: string
  is_active: boolean
  created_at: string
  updated_at: string
}

export interface HubQuotaDate {
  date: string
  quota: number
  request_count: number
  token_count: number
  model_usage: Record<string, number>
}

export interface HubUser {
  id: number
  username: string
  display_name: string
  role: number
  status: number
  email: string
  group: string
  quota: number
  used_quota: number
  request_count: number
  aff_code: string
  inviter_id: number
  created_time: number
  remark?: string
}

export interface HubWalletInfo {
  source: string
  balance: number
  frozen: number
  available: number
  lifetime_topup: number
  lifetime_spend: number
  active_preauths: number
  pending_orders: number
  topup_url?: string
}

export interface HubAuditQuery {
  Page: number
  PageSize: number
  Action: string
  Resource: string
  ActorID: number
  StartAt: RFC3339Time
  EndAt: RFC3339Time
}

export interface HubAuditEventList {
  items: HubAuditEvent[] | null
  total: number
}

export interface HubAuditEvent {
  id: number
  tenant_id: string
  timestamp: number
  actor_type: string
  actor_id: number
  action: string
  resource: string
  resource_id: number
  details: string
  ip: string
  request_id: string
  retention_until: number
  prev_hash: string
  row_hash: string
}

export interface HubChannelPage {
  items: HubChannel[]
  page: number
  page_size: number
  total: number
}

export interface HubDeckPreset {
  id: string
  name: string
  provider: string
  description: string
  logo: string
  config: unknown
  is_official: boolean
}

export interface HubLogQuery {
  Page: number
  PageSize: number
  Username: string
  TokenName: string
  ModelName: string
  Type: number
  StartAt: RFC3339Time
  EndAt: RFC3339Time
  ChannelID: number
  Group: string
  OnlyMine: boolean
}

export interface HubLogPage {
  items: HubLogEntry[] | null
  page: number
  page_size: number
  total: number
}

export interface HubLogEntry {
  id: number
  user_id: number
  username: string
  created_at: number
  type: number
  content: string
  model_name: string
  token_name: string
  quota: number
  prompt_tokens: number
  completion_tokens: number
  use_time: number
  is_stream: boolean
  channel: number
  ip: string
  group: string
}

export interface HubMappingList {
  items: HubMapping[]
  total: number
}

export interface HubOpenRouterSyncJob {
  id: number
  name: string
  target_channel_id: number
  last_run_at: string
  last_error: string
  enabled: boolean
}

export interface HubTenantList {
  items: HubTenant[] | null
  total: number
}

export interface HubTokenPage {
  items: HubToken[]
  page: number
  page_size: number
  total: number
}

export interface HubToken {
  id: number
  user_id: number
  key: string
  name: string
  status: number
  used_quota: number
  remain_quota: number
  unlimited_quota: boolean
  expired_time: number
  created_time: number
  accessed_time: number
  model_limits: string
  group: string
  model_limits_enabled: boolean
  allow_ips: string | null
}

export interface HubUserPage {
  items: HubUser[]
  page: number
  page_size: number
  total: number
}

export interface HubWalletQuery {
  page: number
  page_size: number
}

export interface HubWalletTransactionPage {
  items: HubWalletTransaction[] | null
  total: number
  page: number
  page_size: number
}

export interface HubWalletTransaction {
  id: number
  account_id: number
  type: string
  amount: number
  balance_after: number
  product_id: string
  reference_type: string
  reference_id: string
  description: string
  metadata?: unknown
  created_at: string
}

export interface HubSSHHostKey {
  fingerprint: string
  type: string
}

export interface HubOpenRouterSyncResult {
  fetched_total: number
  free_total: number
  managed_new_count: number
  added: string[]
  removed: string[]
  circuit_breaker_on: boolean
  skipped: boolean
  skip_reason: string
}

export interface HubChainVerifyQuery {
  TenantID: string
  AfterID: number
  Limit: number
  StartAt: RFC3339Time
  EndAt: RFC3339Time
}

export interface HubChainVerifyResult {
  checked: number
  legacy_rows: number
  hash_breaks: number
  first_break: HubChainBreak | null
  link_breaks: number
  first_link_break: HubChainBreak | null
  link_checks_skipped: boolean
  next_cursor: number
}

export interface HubChainBreak {
  id: number
  expected: string
  actual: string
}

export interface OrgCSVImportError {
  lineNumber: number
  email: string
  reason: string
}
export interface OrgCSVImportResult {
  created: number
  updated: number
  skipped: number
  errorRows: OrgCSVImportError[]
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

export interface KeepAwakeInfo {
  enabled: boolean
  supported: boolean
  active: boolean
  reasons: string[]
  error?: string
}

export interface AgentListFilter {
  status?: string
  toolType?: string
  projectId?: string
  tag?: string
}

export interface CLIProcessInfo {
  pid: number
  tool: string
  command: string
  status: string
  memory: number
  since: string
  ppid?: number
  image?: string
  host?: string
  cwd: string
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

export interface DoctorFixBackup {
  id: string
  fixId: string
  summary: string
  createdAt: string
}

export interface ModelProfile {
  id: string
  name: string
  mapping: Record<string, string>
  models: Record<string, string>
  createdAt: string
  updatedAt: string
}

export interface ResellerKindEntry {
  kind: string
  implemented: boolean
  labelZh: string
  labelEn: string
  descriptionZh: string
  descriptionEn: string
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

export interface LocalStackConnectResult {
  backupId: string
  changed: boolean
}

export interface LocalStackChannel {
  id: string
  name: string
  kind: string
  url: string
  apiKey: string
  description?: string
  servesOnlyModelPrefix?: string
}
export interface LocalStackRule {
  name: string
  matchModelPrefix?: string
  preferEndpointID: string
}
export interface LocalStackConnectPreview {
  modelTag: string
  runtime: string
  endpoint: LocalStackChannel
  endpointAction: 'add' | 'update' | 'none'
  rule: LocalStackRule
  ruleAction: 'add' | 'update' | 'none'
  rulesBefore: string
  rulesAfter: string
  nothing: boolean
  routerWasIdle: boolean
  commentsLost: boolean
  customFieldsLost: boolean
  upstreamDiffers: boolean
  toolModelName: string
}

export interface LocalStackImportPreview {
  modelTag: string
  sourcePath: string
  sourceBytes: number
  modelfilePath: string
  modelfileContent: string
  command: string
  extraDiskBytes: number
  alreadyThere: boolean
  warnings?: string[]
}

export interface LocalStackPlan extends InstallPlan {
  manualUrl?: string
  manualHint?: InstallText
}

export interface LocalStackPickResult {
  cancelled: boolean
  path: string
  sizeBytes: number
  expectedBytes: number
  sizeOk: boolean
  shaChecked: boolean
  shaOk: boolean
  error?: string
}

export interface LocalStackModelSpec {
  id: string
  displayName: string
  tag: string
  params: string
  quant: string
  fileName: string
  url: string
  sha256: string
  sizeBytes: number
  minRamGb: number
  minVramGb: number
  cpuComfortable: boolean
  license: string
}
export interface LocalStackFit {
  modelId: string
  level: 'good' | 'tight' | 'no' | string
  reasons: string[]
  onGpu: boolean
  needDiskBytes: number
  shortDiskBytes: number
}
export interface LocalStackChoice {
  model: LocalStackModelSpec
  fit: LocalStackFit
}
export interface LocalStackMachine {
  goos?: string
  goarch?: string
  known?: boolean
  ramBytes?: number
  ramFreeBytes?: number
  vramBytes?: number
  gpuName?: string
  diskRoot?: string
  diskFreeBytes?: number
  diskTotalBytes?: number
  diskKnown?: boolean
}
export interface LocalStackRecommendation {
  ok?: boolean
  blocked?: string
  autoInstall?: boolean
  model?: LocalStackChoice
  alternatives?: LocalStackChoice[]
}
export interface LocalStackRuntimeState {
  id: string
  displayName: string
  installed: boolean
  running: boolean
  version?: string
  endpoint: string
  autoInstall: boolean
  manualUrl: string
  installerBytesHint: number
}
export interface LocalStackModelState {
  spec: LocalStackModelSpec
  fit: LocalStackFit
  weightsDir: string
  weightsDone: boolean
  weightsExternalPath?: string
  weightsOnDisk: number
  present: boolean
  createdByUs: boolean
}
export interface LocalStackStep {
  id: 'runtime' | 'weights' | 'import' | 'connect' | 'verify'
  state: 'todo' | 'done' | 'blocked'
  blocker?: 'need-runtime' | 'need-started' | 'need-weights' | 'need-model' | string
}
export interface LocalStackChecklist {
  steps: LocalStackStep[]
  next: string
  done: number
}
export interface LocalStackStatus {
  locked: boolean
  machine: LocalStackMachine
  recommendation: LocalStackRecommendation
  runtime: LocalStackRuntimeState
  model?: LocalStackModelState
  checklist: LocalStackChecklist
  connected: boolean
  verified: boolean
  connectBackupId?: string
  weightsRequest?: DlWeightsRequest
  toolModelName?: string
}

export interface LocalStackVerifyResult {
  ok: boolean
  class: string
  reply?: string
  latencyMs: number
  detail?: string
}

export interface McpHubTool {
  name: string
  description?: string
}

export interface McpHubServer {
  name: string
  transport: string
  command?: string
  args?: string[]
  url?: string
  env?: Record<string, string>
}

export interface McpInstallStatus {
  tool: string
  ok: boolean
  path?: string
  error?: string
}

export interface McpMarketInstallResult {
  success: boolean
  message: string
  statuses?: McpInstallStatus[]
}

export interface McpMarketServer {
  id: string
  qualifiedName?: string
  name: string
  description: string
  category: string
  author?: string
  installCommand?: string
  configSchema?: { type?: string; properties?: Record<string, { type?: string; description?: string }>; required?: string[] }
  capabilities?: string[]
  stars: number
  verified: boolean
  homepage?: string
  builtin: boolean
  fetchedAt: string
}

export interface McpMarketResult {
  success: boolean
  message: string
}

export interface McpMarketPresetResult {
  success: boolean
  message: string
  presetId?: string
}

export interface MemoryClearResult {
  conversations_removed: number
  erased_rows: number
  items_removed: string[] | null
}

export interface MemoryItem {
  id: string
  scope: string
  project: string | null
  section: string
  name: string
  description: string
  body: string
  origin: string
  locked: boolean
  sensitive: string[] | null
  evidence: string[] | null
  version: number
  created_at: string
  updated_at: string
}

export interface MemoryDeleteConversationResult {
  conversation_id: string
  erased_rows: number
  items_removed: string[] | null
  receipt_id: string | null
}

export interface MemoryItem {
  id: string
  scope: string
  project: string | null
  section: string
  name: string
  description: string
  body: string
  origin: string
  locked: boolean
  sensitive: string[] | null
  evidence: string[] | null
  version: number
  created_at: string
  updated_at: string
}
export interface MemoryFeedbackMark {
  item_id: string
  verdict: 'useful' | 'wrong'
  note: string
  marked_at: string
  snapshot: MemoryItem
}
export type MemoryFeedbackList = MemoryFeedbackMark[]

export interface MemoryPrefs {
  excluded_projects: string[]
  include_assist_threads: boolean
  consented_at: string
  auto_start: boolean
  sync_gemini: boolean
  sync_codex: boolean
  managed_sidecar: boolean
}

export interface MemorySettings {
  search_chats: boolean
  generate: boolean
  include_sensitive: boolean
  model: string | null
  updated_at: string | null
  purged_items?: number
}

export interface MemoryItem {
  id: string
  scope: string
  project: string | null
  section: string
  name: string
  description: string
  body: string
  origin: string
  locked: boolean
  sensitive: string[] | null
  evidence: string[] | null
  version: number
  created_at: string
  updated_at: string
}
export interface MemoryImportResult {
  parsed: { section: string; name: string; body: string }[] | null
  unparsed_chars: number
  items_created: MemoryItem[] | null
  queued_for_synthesis: boolean
  skipped_sensitive: number
}

export interface MemoryItem {
  id: string
  scope: string
  project: string | null
  section: string
  name: string
  description: string
  body: string
  origin: string
  locked: boolean
  sensitive: string[] | null
  evidence: string[] | null
  version: number
  created_at: string
  updated_at: string
}
export interface MemoryInstruction {
  id: string
  kind: string
  text: string
  project: string | null
  created_at: string
}
export interface MemoryInstructionResult {
  instruction: MemoryInstruction
  items_created: MemoryItem[] | null
  matches: MemoryItem[] | null
}

export interface MemoryConversation {
  conversation_id: string
  source: string
  project: string | null
  title: string
  first_at: string
  last_at: string
  message_count: number
}
export type MemoryConversationList = MemoryConversation[]

export interface MemoryItem {
  id: string
  scope: string
  project: string | null
  section: string
  name: string
  description: string
  body: string
  origin: string
  locked: boolean
  sensitive: string[] | null
  evidence: string[] | null
  version: number
  created_at: string
  updated_at: string
}
export type MemoryItemList = MemoryItem[]

export interface MemoryMcpResult {
  tool: string
  config_path: string
  backup_path: string
  changed: boolean
}

export interface MemoryMcpTool {
  id: string
  config_path: string
  tool_found: boolean
  attached: boolean
  stale: boolean
  foreign: boolean
  unreadable: boolean
}
export type MemoryMcpToolList = MemoryMcpTool[]

export interface MemoryProposal {
  id: string
  kind: 'remember' | 'forget'
  text: string
  project: string
  createdAt: string
}
export type MemoryProposalList = MemoryProposal[]

export interface MemoryProject {
  key: string
  name: string
}

export interface MemoryResetResult {
  items_removed: number
  instructions_removed: number
  tombstones_removed: number
  log_rows_erased: number
}

export interface MemorySidecarStatus {
  state: string
  port: number
  pid: number
  engine_version: string
  user_id: string
  restarts: number
  binary_path: string
  data_dir: string
  error: string
  download_done: number
  download_total: number
  bin_dir: string
  logs_dir: string
  managed: boolean
  pinned_version: string
}
export interface MemoryEngineStatus {
  settings: { search_chats: boolean; generate: boolean; include_sensitive: boolean; model: string | null }
  conversations: number
  messages: number
  items: number
  pending_messages: number
  synthesis: MemorySynthesisStatus
}
export interface MemoryRun {
  run_id: string
  started_at: string
  finished_at: string | null
  outcome: string
  items_upserted: number
  items_rejected: number
  error: string | null
  rejects: Record<string, number> | null
  items_dropped: number
  tokens_estimated: number
}
export interface MemorySynthesisStatus {
  state: string
  model_configured: boolean
  tokens_today: number
  daily_token_cap: number
  consecutive_failures: number
  last_run: MemoryRun | null
  recent_runs: MemoryRun[] | null
  reject_totals: Record<string, number> | null
  dropped_total: number
}
export interface MemoryTool {
  id: string
  name: string
}
export interface MemoryStatusView {
  sidecar: MemorySidecarStatus
  engine: MemoryEngineStatus | null
  engine_error: string
  prefs: MemoryPrefs
  prefs_error: string
  registry_error: string
  consented: boolean
  sync: MemorySyncReport | null
  tools: MemoryTool[]
}

export interface MemorySyncReport {
  started_at: string
  duration_ms: number
  files: number
  files_with_new: number
  uploaded: number
  duplicates: number
  excluded: number
  oversized: number
  rejected: number
  deleted_files: number
  stopped: '' | 'canceled' | 'sync_disabled'
  errors: string[] | null
}

export interface MemorySynthesizeResult {
  run_id: string
  state: string
  outcome?: string
  items_upserted?: number
  items_rejected?: number
  conversations_processed?: number
  tokens_estimated?: number
  rejects?: Record<string, number>
  items_dropped?: number
}

export interface OSAwareState {
  ready: boolean
  collectedAt: string
  power: SysProfilePower
  networkCost: SysProfileNetworkCost
  gatewayPort: number
  portsScanned: boolean
  ports: SysProfilePortUse[]
  keepAwake: KeepAwakeInfo
  routines: { enabled: number; heavy: number; running: number }
  liveAssist: number
}

export interface OrvekStatus {
  online: boolean
  baseUrl: string
  apiVersion?: string
  queueEngine?: string
  detail?: string
}

export interface OrvekRunInfo {
  id: string
  name: string
  status: string
  error?: string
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

export interface PluginStudioCustomerAccessResult {
  serverName: string; server: PluginStudioMCPServer; userConfig: Record<string, PluginStudioUserConfigField>;
}
export interface PluginStudioMCPServer {
  type?: string; command?: string; args?: string[]; env?: Record<string, string>; url?: string;
  headers?: Record<string, string>;
}
export interface PluginStudioUserConfigField {
  type: string; title: string; description: string; required?: boolean; default?: unknown; sensitive?: boolean;
  options?: string[]; multiple?: boolean; min?: number; max?: number;
}
export interface PluginStudioHookEntry {
  event: string; matcher: string; command: string; args?: string[]; async?: boolean; timeout?: number; managed: boolean;
}
export interface PluginStudioHookRawKey { event: string; matcher: string; command: string }
export interface PluginStudioSpec {
  name: string; displayName?: string; version?: string; description?: string;
  author: { name: string; email?: string; url?: string }; homepage?: string; license?: string; keywords?: string[];
  defaultEnabled: boolean; skills?: string[]; commands?: string[]; agents?: string[]; hooks?: PluginStudioHookEntry[];
  mcpServers?: Record<string, PluginStudioMCPServer>; userConfig?: Record<string, PluginStudioUserConfigField>;
  hooksExtraFields?: PluginStudioHookRawKey[]; includeMarketplace: boolean; marketplaceName?: string; outDir: string;
  brand?: { name: string };
}
export interface PluginStudioGenerateResult {
  pluginDir: string; marketplaceDir?: string; backupManifest?: string; filesWritten: number; generatedAt: string;
}
export interface PluginStudioNextSteps {
  localAddMarketplace?: string; localInstall: string; teamAddMarketplace?: string; resellerNote: string;
  sourceUrls: string[];
}
export interface PluginStudioIssue { code: string; severity: "error" | "warn"; message: string }
export interface PluginStudioFileEntry { path: string; source?: string; size: number; dir: boolean }
export interface PluginStudioPreviewResult {
  pluginDir: string; marketplaceDir?: string; files: PluginStudioFileEntry[]; pluginJson: string;
  marketplaceJson?: string; issues: PluginStudioIssue[]; totalBytes: number; blocked: boolean;
}
export interface PluginStudioRestoreResult { restoredPath: string; freshBackupManifest?: string }
export interface PluginStudioSourcesResult {
  skills: SkillItem[] | null; agents: SkillItem[] | null; commands: SkillItem[] | null;
  hooks: PluginStudioHookEntry[] | null; mcpPresets: McpPreset[] | null;
  hooksExtraFields: PluginStudioHookRawKey[] | null;
}
export interface PluginStudioValidateResult {
  skipped: boolean; toolError?: boolean; message: string; summary?: string; output?: string; passed: boolean;
}
export interface PluginMarketplaceSource {
  type: string; repo?: string; url?: string; path?: string; ref?: string; display: string;
}
export interface PluginHealthIssue {
  code: string; severity: "error" | "warn" | "info"; message: string; detail?: string; fix?: string; target?: string;
}
export interface PluginCatalogEntry {
  name: string; id: string; displayName?: string; description?: string; version?: string; category?: string;
  tags?: string[]; keywords?: string[]; author?: string; homepage?: string; sourceType: string; source: string;
  defaultEnabled?: boolean; installed: boolean; installedVersion?: string;
}
export interface PluginMarketplace {
  name: string; source: PluginMarketplaceSource; installLocation?: string; lastUpdated?: string;
  autoUpdate?: boolean; autoUpdateEffective: boolean; onDisk: boolean; inline: boolean; declaredIn?: string[];
  official: boolean; description?: string; owner?: string; pluginCount: number; installedCount: number;
  catalog: PluginCatalogEntry[]; catalogPath?: string; catalogError?: string; catalogErrorCode?: string;
  catalogErrorDetail?: string; health?: PluginHealthIssue[];
}
export interface PluginSettingsChange {
  scope: string; path: string; key: string; pluginId: string; before: boolean | null; after: boolean; created: boolean;
}
export interface PluginCLIOutcome {
  command?: string; outcome?: string; message?: string; failureCode?: string; alreadyInGoalState?: boolean;
}
export interface PluginOpResult {
  success: boolean; message: string;
  code: "ok" | "already" | "invalid" | "not-installed" | "unsupported" | "failed" | "timeout" | "needs-terminal" | "not-found" | "conflict";
  nextStep?: string; op: string; method?: string; fallback?: string; command?: string; terminalCommand?: string;
  args?: string[]; dir?: string; stdout?: string; stderr?: string; exitCode: number; durationMs: number;
  backupId?: string; change?: PluginSettingsChange; outcome?: PluginCLIOutcome; reason?: string;
  reasonParams?: Record<string, string>;
}
export interface PluginInstallRecord {
  scope: string; installPath: string; version: string; installedAt?: string; lastUpdated?: string;
  projectPath?: string; gitCommitSha?: string;
}
export interface PluginDependency { id: string; name: string; marketplace?: string; version?: string }
export interface PluginUserConfigField {
  key: string; type: string; title: string; description: string; required?: boolean; sensitive?: boolean;
  multiple?: boolean; default?: unknown; options?: string[]; min?: number; max?: number; configured?: boolean;
}
export interface PluginManifest {
  found: boolean; path?: string; name: string; displayName?: string; version?: string; description?: string;
  author?: { name?: string; email?: string; url?: string }; homepage?: string; repository?: string; license?: string;
  keywords?: string[]; defaultEnabled?: boolean; dependencies?: PluginDependency[];
  userConfig?: PluginUserConfigField[]; raw?: string; error?: string;
}
export interface PluginComponents {
  skills: number; skillNames?: string[]; commands: number; agents: number;
  hooks?: { event: string; matchers: number; handlers: number }[]; hookHandlers: number; mcpServers?: string[];
  lspServers?: string[]; outputStyles: number; bin?: string[]; hasSettings?: boolean;
}
export interface PluginEnabledState {
  user: boolean | null; project: boolean | null; local: boolean | null; effective: boolean;
  effectiveSource: string; defaultEnabled: boolean; overridden: boolean;
}
export interface PluginInstalled {
  id: string; name: string; marketplace: string; version: string; scope: string; installPath: string;
  projectPath?: string; installedAt?: string; lastUpdated?: string; otherProject?: boolean;
  installs: PluginInstallRecord[]; manifest: PluginManifest; components: PluginComponents;
  enabledBy: PluginEnabledState; health: PluginHealthIssue[]; dataDir: string; dataDirExists: boolean;
  marketplaceKnown: boolean; latestVersion?: string; catalogVersion?: string; updateAvailable: boolean;
}
export interface PluginScopeSettings {
  scope: string; path: string; exists: boolean; error?: string; enabledPlugins: Record<string, boolean>;
  extraKnownMarketplaces: { name: string; source: PluginMarketplaceSource; autoUpdate?: boolean }[];
}
export interface PluginsReport {
  scannedAt: string; pluginRoot: string; pluginRootExists: boolean; projectDir?: string;
  marketplaces: PluginMarketplace[]; installed: PluginInstalled[];
  declaredOnly: { id: string; scopes: string[] }[]; settings: PluginScopeSettings[];
  official: { name: string; repo: string; kind: string; docUrl: string; added: boolean }[];
  stats: { marketplaces: number; installed: number; enabled: number; problems: number; updatable: number };
  warnings?: string[]; recordsError?: string;
  docs: { loading: string; manifest: string; marketplace: string; cli: string; settings: string; official: string;
    troubleshooting: string };
}
export interface PortOwnerInfo {
  port: number
  busy: boolean
  owner?: SysProfilePortUse
}

export interface DoctorFixChange {
  target: string
  before: string
  after: string
}

export interface DoctorFixPreview {
  fixId: string
  title: string
  steps: string[]
  changes: DoctorFixChange[] | null
  backup: string
  undo: string
  needsAdmin: boolean
  warning?: string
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

export interface SystemPublicNetwork {
  ip: string
  country: string
  region?: string
  city?: string
  org?: string
  error?: string
}

export interface PromoterBindResult {
  bound: boolean
  reason: string
}

export interface PromoterHistoryEntry {
  timestamp: string
  total_earned: number
  delta: number
}

export interface PromoterInfo {
  aff_code: string
  share_link: string
  gateway_url: string
  total_referrals: number
  total_earned: number
  pending_earned: number
  stats_unavailable: boolean
  currency: string
  needs_login: boolean
}

export interface PromoterReferrerStatus {
  eligible: boolean
  reason: string
  days_left: number
}

export interface HubDeployResult {
  Kind: string
  HubURL: string
  AdminToken: string
  TenantSlug: string
  DisplayName: string
  Notes: string
  Artifacts: HubDeployArtifacts | null
  Instructions: string[] | null
}

export interface HubDeployArtifacts {
  DockerCompose: string
  K8sManifest: string
  HubImage: string
}

export interface ProxyCoreApplyRequest {
  url: string
  force: boolean
}

export interface ProxyCoreApplyResult {
  tested: boolean
  test: UpstreamProxyTestResult
  saved: boolean
  before: UpstreamProxySettings
  after: UpstreamProxySettings
  envAdditions: string[]
  reason: string
  reasonCode: string
}

export interface UpstreamProxyTestResult {
  ok: boolean
  statusCode?: number
  latencyMs?: number
  error?: string
  probedUrl: string
}

export interface ProxyCoreReport {
  cores: ProxyCoreInfo[]
  checkedAt: string
  degraded: boolean
  locked: boolean
  notes: string[]
}

export interface ProxyCoreInfo {
  kind: string
  name: string
  gui: boolean
  path: string
  version: string
  foundBy: string[]
  running: boolean
  pids: number[]
  managed: boolean
  sessionId: string
  configPath: string
  inbounds: ProxyCoreInbound[]
  inboundErr: string
  error: string
}

export interface ProxyCoreInbound {
  protocol: string
  listen: string
  port: number
  url: string
  reachable: boolean
  ownerPid: number
  source: string
}

export interface ProxyCoreInboundsResult {
  kind: string
  configPath: string
  inbounds: ProxyCoreInbound[]
  error: string
}

export interface ProxyCorePickResult {
  cancelled: boolean
  path: string
  kind: string
  version: string
  identified: boolean
  inbounds: ProxyCoreInbound[]
  error: string
}

export interface ProxyCoreStartSpec {
  kind: string
  exePath: string
  configPath: string
}

export interface ProxyCoreCommandPreview {
  args: string[]
  display: string
  version: string
  identified: boolean
  logDir: string
  inbounds: ProxyCoreInbound[]
  reason: string
}

export interface ProxyCoreSessionStatus {
  id: string
  kind: string
  exePath: string
  configPath: string
  pid: number
  state: string
  startedAt: string
  exitCode: number
  error: string
  logPath: string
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

export interface ResellerPackKeyInfo {
  exists: boolean
  pubKeyHex?: string
  createdAt?: string
}

export interface ResellerPackBuildView {
  name: string
  version: string
  files: number
  bytes: number
  resources: Record<string, number>
  risks?: string[]
  blocked?: string[]
}

export interface ResellerPackPublishResult {
  version: string
  sha256: string
  size: number
  updatedAt: number
  packUrl: string
}

export interface ResellerPackRemoteMeta {
  published: boolean
  version?: string
  sha256?: string
  size?: number
  updatedAt?: number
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

export interface RuleTemplate {
  id: string
  name: string
  category: string
  framework: string
  description: string
  format: string
  source_url: string
  content: string
  etag?: string
  fetched_at: string
}

export interface RulesMarketResult {
  success: boolean
  message: string
}

export interface RulesMarketWriteResult {
  success: boolean
  message: string
  path?: string
  appended?: boolean
  skipped?: boolean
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

export interface DoctorFinding {
  id: string
  severity: 'critical' | 'warn' | 'info'
  domain: string
  title: string
  detail: string
  fixId: string
  fixLabel: string
  reversible: boolean
}

export interface DoctorReport {
  ranAt: string
  durationMs: number
  findings: DoctorFinding[] | null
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

export interface GatewayTrialResult {
  ok: boolean
  code: string
  appId: string
  model: string
  statusCode: number
  latencyMs: number
  reply: string
  error: string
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
  op: 'set' | 'delete-value' | 'delete-key' | 'write-file'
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

export interface SiteRecord {
  site_id?: string
  role?: string
  product_id: string
  install_id: string
  hub_tenant_slug?: string
  hub_base_url?: string
  fleet_deployment_id?: string
  fleet_base_url?: string
  fleet_opt_in: boolean
  pending_remote?: boolean
  parent_site_id?: string
  display_name?: string
}

export interface SiteStatus {
  site_id?: string
  role?: string
  product_id: string
  install_id: string
  hub_tenant_slug?: string
  hub_base_url?: string
  fleet_deployment_id?: string
  fleet_base_url?: string
  fleet_opt_in: boolean
  pending_remote?: boolean
  parent_site_id?: string
  display_name?: string
  enrolled: boolean
  can_enroll: boolean
  fleet_linked: boolean
  has_fleet_cred: boolean
  mode_role?: string
  blocked_reason?: string
}

export interface SkillCopyPlan {
  srcPath: string
  srcKind: string
  name: string
  dstTool: string
  dstToolName: string
  dstScope: string
  dstProjectDir?: string
  dstPath: string
  conflict: 'new' | 'same' | 'different'
}

export interface SkillCopyResult {
  dstPath: string
  backupManifest?: string
}

export interface SkillExportRequest {
  path: string
  kind: 'skill' | 'agent' | 'command'
  toolId: string
  scope: string
  name: string
}

export interface SkillGitInstallResult {
  dstPath: string
  backupManifest?: string
}

export interface SkillRecycleOutcome {
  path: string
  status: 'ok' | 'missing' | 'error'
  err?: string
}

export interface SkillIssue {
  code: string
  severity: 'error' | 'warn' | 'info'
  message: string
  fix?: string
}

export interface SkillItem {
  id: string
  kind: 'skill' | 'agent' | 'command'
  toolId: string
  toolName: string
  scope: 'user' | 'project'
  projectDir?: string
  name: string
  description: string
  path: string
  dir: string
  format: string
  frontmatter?: Record<string, unknown>
  files?: string[]
  bytes: number
  modifiedAt: string
  issues?: SkillIssue[]
  broken: boolean
  provenance?: string
  provenanceLabel?: string
}

export interface SkillsReport {
  scannedAt: string
  items: SkillItem[] | null
  errors?: string[]
}

export interface SkillSource {
  id: string
  repo: string
  subdir: string
  title: string
  description: string
  sourceUrl: string
}

export interface SkillToolSummary {
  toolId: string
  displayName: string
  supportsSkills: boolean
  supportsAgents: boolean
  supportsCommands: boolean
  commandFormat?: string
  sourceUrl: string
}

export interface SubagentTierSuggestion {
  available: boolean
  current: string
  suggested?: string
  savingPct: number
  reason: string
  message: string
}

export interface TailnetNode {
  id: string
  hostName: string
  dnsName: string
  os: string
  tailscaleIPs: string[] | null
  online: boolean
  tags?: string[]
  lastSeen: string
  self: boolean
  exitNode?: boolean
  active?: boolean
}

export interface TailnetReport {
  checkedAt: string
  installed: boolean
  running: boolean
  cliPath?: string
  version?: string
  backendState?: string
  self?: TailnetNode
  peers?: TailnetNode[]
  locked: boolean
  degraded: boolean
  notes?: string[]
  error?: string
}

export interface TeamBundleApplyResult {
  createdTeam: boolean
  matchedChannels: string[] | null
  unmatched: string[]
  note?: string
}

export interface TeamLinkInput {
  maxJoins: number
  perMemberQuotaUsd: number
  expiresInHours: number
  models: string[]
}

export interface TeamLink {
  code: string
  maxJoins: number
  joins: number
  perMemberQuotaUsd: number
  expiresAt: string
  models: string[]
  createdAt: string
  revoked: boolean
}

export interface TeamEngineStatus {
  phase: 'not_installed' | 'downloading' | 'verifying' | 'stopped' | 'starting' | 'bootstrapping' | 'ready' | 'error'
  installed: boolean
  version: string
  running: boolean
  port: number
  downloadDone: number
  downloadTotal: number
  lastError?: string
  lastErrorHint?: string
  logPath: string
}

export interface TeamBundleChannel {
  name: string
  presetId?: string
  models?: string[]
}

export interface TeamBundle {
  v: number
  name?: string
  message?: string
  budgetUsd: number
  defaultMemberQuotaUsd: number
  defaultModels?: string[]
  minBalanceCny: number
  minBalanceUsd: number
  keepAwake: boolean
  pack?: TeamPackSource
  channels?: TeamBundleChannel[]
}

export interface TeamBundleExport {
  bundle: TeamBundle
  text: string
}

export interface TeamRosterExport {
  teamName: string
  activeCount: number
  members: Array<{ nickname: string; status: string; quotaUsd: number; usedUsd: number; usageUnknown: boolean; joinedAt: string; linkCode: string }>
  text: string
  note: string
}

export interface TeamDevice {
  id: string
  memberId: number
  class: 'phone' | 'pad' | 'esp32' | 'other' | string
  label: string
  status: 'active' | 'revoked' | string
  enrolledAt: string
  lastHeartbeatAt: string
  online: boolean
}

export interface TeamMember {
  id: number
  tokenId: number
  nickname: string
  linkCode: string
  firstIp: string
  joinedAt: string
  lastSeenAt: string
  status: 'active' | 'kicked' | string
  usedUsd: number
  remainUsd: number
  quotaUsd: number
  usageUnknown: boolean
}

export interface TeamDeviceEnrollTicket {
  token: string
  linkCode: string
  expiresAt: string
  enrollPath: string
}

export interface TeamSpikeAlert {
  memberId: number
  nickname: string
  deltaUsd: number
  quotaUsd: number
  suggestedQuotaUsd: number
  night: boolean
  at: string
  message: string
}

export interface TeamFunnel {
  since: string
  joinViews: number
  downloads: number
  imports: number
  joins: number
  captainCreates: number
}

export interface TeamOverview {
  team: Team | null
  engine: TeamEngineStatus
  sharing: boolean
  door: { running: boolean; addr: string; port: number; urls: string[]; lastError?: string }
  budget: { grantedUsd: number; remainingUsd: number }
  gate: TeamGateReport | null
  members: number
  links: TeamLink[]
  channels: TeamSharedChannel[]
  notices: string[] | null
  spikeAlerts: TeamSpikeAlert[]
  funnel: TeamFunnel
}

export interface TeamDigestPreview {
  title: string
  body: string
}

export interface TeamGateReport {
  pass: boolean
  reason?: string
  channels: TeamSharedChannel[]
  checkedAt: string
}

export interface TeamSettings {
  name: string
  message: string
  reach: string
  publicUrl: string
  budgetUsd: number
  defaultMemberQuotaUsd: number
  defaultModels: string[]
  minBalanceCny: number
  minBalanceUsd: number
  keepAwake: boolean
  pack?: TeamPackSource
  clearPack?: boolean
}

export interface Team {
  name: string
  message: string
  reach: 'lan' | 'byo' | 'tailscale' | 'kavra' | string
  publicUrl: string
  paused: boolean
  pauseReason: string
  budgetUsd: number
  defaultMemberQuotaUsd: number
  defaultModels: string[]
  minBalanceCny: number
  minBalanceUsd: number
  keepAwake: boolean
  pack?: TeamPackSource
  publicRiskAckAt: string
  createdAt: string
  updatedAt: string
}

export interface TeamPackSource {
  kind: string
  locator: string
  ref?: string
  pubKey?: string
}

export interface TeamBalance {
  supported: boolean
  ok: boolean
  amount: number
  currency: string
  err?: string
  checkedAt: string
}

export interface TeamChannelGate {
  testOk: boolean
  testErr?: string
  latencyMs: number
  balance: TeamBalance
  needsAck: boolean
  belowThreshold: boolean
  pass: boolean
  reason?: string
  topUpUrl?: string
  checkedAt: string
}

export interface TeamSharedChannel {
  id: number
  sourceId: string
  name: string
  presetId: string
  baseUrl: string
  engineChannelId: number
  models: string[]
  balanceAcked: boolean
  gate: TeamChannelGate
}

export interface TeamShareCandidate {
  sourceId: string
  name: string
  baseUrl: string
  presetId: string
  shareable: boolean
  blockReason: string
  balanceSupported: boolean
  shared: boolean
}

export interface CustomProviderTestResult {
  ok: boolean
  models: string[]
  latencyMs: number
  error?: string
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

export interface TunnelDeployPreview {
  script: string
  steps: { id: string; title: string }[]
  hostKey: { fingerprint: string; keyType: string; state: string; pinned: string }
  publicUrl: string
  plaintext: boolean
  ports: number[]
  warnings: string[]
}

export interface TunnelStatus {
  binaryInstalled: boolean
  installing: boolean
  downloadDone: number
  downloadTotal: number
  version: string
  configured: boolean
  deployed: boolean
  needsRedeploy: boolean
  deploying: boolean
  running: boolean
  connected: boolean
  pid: number
  uptimeSec: number
  purpose: string
  dualHang: boolean
  publicUrl: string
  gatewayUrl?: string
  plaintext: boolean
  hostKeyFingerprint: string
  lastError: string
  lastErrorHint: string
  logPath: string
  controlTlsVerified: boolean
  controlTlsNotAfter: string
  controlTlsNotice: string
  cloudInstanceId?: string
}

export interface TunnelVerifyResult {
  processRunning: boolean
  connected: boolean
  doorRunning: boolean
  purpose: string
  localReady: boolean
  reachable: boolean
  statusCode: number
  latencyMs: number
  publicUrl: string
  plaintext: boolean
  message: string
  hint: string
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

export interface HubVerifyResult {
  Outcome: string
  Healthy: boolean
  HTTPStatus: number
  Attempts: number
  Elapsed: number
  Message: string
}

export interface WSLApplyResult {
  distro: string
  profilePath: string
  backupPath: string
  changed: boolean
}

export interface WSLRecipe {
  distro: string
  vars: WSLEnvVarView[]
  lines: string[]
  block: string
  gatewayUrl: string
  reachable: string
  reachHint: string
  networkMode: string
  profilePath: string
  installed: boolean
  upToDate: boolean
  shell: string
  shellNote: string
}

export interface WSLEnvVarView {
  name: string
  value: string
  secret: boolean
}

export interface WSLView {
  supported: boolean
  installed: boolean
  distros: WSLDistroView[]
  networkMode: string
  gatewayRunning: boolean
  gatewayPort: number
  transcriptDistros: number
  windowsBuild: number
  mirroredSupported: boolean
  checkedAt: string
  error: string
}

export interface WSLDistroView {
  name: string
  default: boolean
  running: boolean
  state: string
  version: number
  probed: boolean
  home: string
  shell: string
  tools: WSLToolView[]
  hostAddress: string
  gatewayUrl: string
  reachable: string
  reachDetail: string
  reachHint: string
  transcriptRoots: string[]
  error: string
}

export interface WSLToolView {
  id: string
  path: string
  version: string
}

export interface WardleConfig {
  baseURL: string
  token: string
}

export interface WardlePolicy {
  mode: string
  capturePayload: boolean
  enrollToken?: string
}
export interface WardleHealth {
  ok: boolean
  service: string
  accepted_terms: boolean
  capture_enabled: boolean
  policy: WardlePolicy
  time: string
}
export interface WardleDevice {
  mac: string
  ip: string
  hostname: string
  label: string
  isolated: boolean
  lastSeen: string
  source: string
}
export interface WardleHit {
  id: number
  mac: string
  ip: string
  domain: string
  action: string
  at: string
}
export interface WardleReport {
  checkedAt: string
  baseURL: string
  reachable: boolean
  locked: boolean
  health?: WardleHealth
  devices?: WardleDevice[]
  hits?: WardleHit[]
  error?: string
  notes?: string[]
}

export interface WardlePolicy {
  mode: string
  capturePayload: boolean
  enrollToken?: string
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
  AddToPath(dir: string): void
  AnalyzeOptimizations(): OptimizerAnalysis
  AppIdentityPreview(): RegistryWrite[]
  AppIdentityStatus(): AppIdentityInfo
  ApplyAllOptimizations(): OptimizerFixResult[]
  ApplyAllToolRelays(): Record<string, string>
  ApplyChangePlan(plan: ChangePlan): ApplyResult
  ApplyClaudePreset(presetId: string): ClaudeConfig
  ApplyCodexPreset(presetId: string): CodexConfig
  ApplyCompatPlan(tool: string, plan: ChangePlan): ApplyResult
  ApplyContextFilePlan(plan: unknown): ApplyResult
  ApplyDoctorFix(arg1: string): DoctorFixResult
  ApplyGeminiMigration(): ToolConfigResult
  ApplyGeminiPreset(presetId: string): GeminiConfig
  ApplyImportBundle(path: string, selection: Record<string, boolean>): string[]
  ApplyInstructionBlock(target: string, plan: unknown): unknown
  ApplyMCPServerToTool(toolId: string, server: McpServerEntry): void
  ApplyMachineClass(override: string): MachineClassRecommendation
  ApplyOptimization(arg1: string): OptimizerFixResult
  ApplyRollback(id: string): void
  ApplySelfUpdate(): void
  ApplyStarterPack(token: string, lang: string): unknown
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
  AuditRepo(path: string): RepoAuditReport
  AutoConfigureToolForGateway(tool: string): ToolConfigResult
  AutoConfigureToolsForGateway(): ToolConfigResult[]
  AutoEnableMirrorsIfNeeded(): MirrorResult
  AutoFixToolConfig(tool: string): ToolConfigResult
  AutostartStatus(): AutostartStatus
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
  BundleIdentityTerms(): unknown
  BundleInspect(text: string): unknown
  BundleListImports(): unknown
  BundleOpenFile(): unknown
  BundlePlanPermissions(allow: string[], deny: string[]): unknown
  BundlePlanSkill(name: string, content: string, tool: string): unknown
  BundlePrepareExport(bundle: unknown): unknown
  BundleRecordImport(record: unknown): unknown
  BundleRemoveImport(id: string): unknown
  BundleSaveFile(bundle: unknown): string
  CIStatusOpenRun(url: string): void
  CIStatusOverview(folders: string[], force: boolean): CIOverview
  CIStatusSetEnabled(enabled: boolean): void
  CIStatusSetInterval(minutes: number): void
  CIStatusSetRepoEnabled(repo: string, enabled: boolean): void
  CalibrateClaudeCode(): ClaudeCalibration
  CancelDoctorFix(): boolean
  CancelFirstRunInstall(): boolean
  CancelLogin(): boolean
  CancelStarterPackPreview(): void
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
  CheckZindelStatus(): ZindelStatus[]
  ClaudeHookEvents(): string[]
  ClearAllSnapshots(): number
  ClearAllUserPrompts(): number
  ClearHubEndpoint(): DeliveryStatus
  ClearResellerConfig(): void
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
  CreateDepartment(dept: OrgDepartment): OrgDepartment
  CreateEmployee(emp: OrgEmployee): OrgEmployee
  DeactivateEmployee(id: string): void
  DefaultNewAPIPreset(): string
  DeleteAgent(id: string): void
  DeleteApp(appId: string): void
  DeleteClaudeConfig(name: string): void
  DeleteCodexConfig(name: string): void
  DeleteConfigSnapshot(tool: string, id: string): void
  DeleteCustomProvider(id: string): void
  DeleteDepartment(id: string): void
  DeleteEnvironmentVariable(name: string): void
  DeleteGeminiConfig(name: string): void
  DeleteMCPPreset(id: string): void
  DeleteNullClawConfig(name: string): void
  DeleteOpenClawConfig(name: string): void
  DeletePicoClawConfig(name: string): void
  DeleteProfile(id: string): void
  DeletePrompt(id: string): void
  DeleteRelayEndpoint(id: string): ChannelDeleteResult
  DeleteToolManifestEntry(toolName: string): void
  DeleteUserPreset(toolType: string, id: string): void
  DeleteZeroClawConfig(name: string): void
  DeliverLedgerList(): unknown
  DeliverLedgerRecord(path: string, hash: string, source: string, toolId: string): void
  DetectAider(): AiderDetectResult
  DetectAllTools(): Record<string, ToolStatus>
  DetectCompetingInstalls(): CompetingInstall[] | null
  DetectLocalModels(): LocalModelReport
  DetectLocalProxies(): LocalProxy[]
  DetectSystemProxy(): DetectedProxy[]
  DiffConfigSnapshots(tool: string, id1: string, id2: string): string
  DisableAutostart(): void
  DiscardProfileState(tool: string): void
  DiscardStarterPackPreview(token: string): void
  DisconnectAllToolsFromGateway(): ToolConfigResult[]
  DisconnectToolFromGateway(tool: string): ToolConfigResult
  DiskKeeperApply(planId: string): DiskKeeperCleanResult
  DiskKeeperOpen(id: string): void
  DiskKeeperPlan(ids: string[], transcriptDays: number): DiskKeeperPlan
  DiskKeeperScan(force: boolean): DiskKeeperReport
  DismissUpgradeSummary(): void
  DismissVersionChange(tool: string): void
  DistillPendingDismiss(id: string): void
  DistillPendingGet(id: string): unknown
  DistillPendingList(): unknown
  DistillPreview(cwd: string, days: number): unknown
  DistillProjects(): unknown
  DistillRun(cwd: string, days: number, profileId: string): unknown
  DlClipboardAccept(): DlSubmitResult
  DlClipboardDismiss(): void
  DlClipboardLinks(): string[]
  DlClipboardPending(): string[]
  DlConnectInfo(): DlConnection
  DlCopyAccessKey(): void
  DlEngineLogTail(n: number): string[]
  DlEngineStatus(): DlStatus
  DlEnsureEngine(): DlStatus
  DlExportLogs(): string
  DlGetPrefs(): DlPrefs
  DlMcpApply(plan: ChangePlan): ApplyResult
  DlMcpPlan(tool: string, remove: boolean): ChangePlan
  DlMcpRotateToken(): void
  DlMcpStatus(): DlMcpStatus
  DlNmhApply(planId: string): DlNmhResult
  DlNmhPlan(): DlNmhPlan
  DlNmhRestore(): DlNmhResult
  DlNmhStatus(): DlNmhStatus
  DlOpenEngineFolder(kind: string): void
  DlPickDirectory(start: string): string
  DlPickPluginFile(): string
  DlPickTorrentFiles(): string[]
  DlResolveClose(choice: string): void
  DlRestartEngine(): DlStatus
  DlRotateAccessKey(): DlStatus
  DlSavePrefs(prefs: DlPrefs): void
  DlSetClipboardWatch(enabled: boolean): void
  DlStopEngine(): void
  DlSubmitURLs(request: DlSubmitRequest): DlSubmitResult
  DlSummary(): DlDownloadSummary
  DlUploadBlob(kind: string, path: string): string
  DlWeightsAbort(planId: string): void
  DlWeightsCancel(taskId: string): void
  DlWeightsImportGuide(taskId: string): DlImportGuide
  DlWeightsPlan(req: DlWeightsRequest): DlWeightsPlan
  DlWeightsProgress(taskIds: string[]): DlWeightsProgress[]
  DlWeightsStart(planId: string): DlWeightsStartResult
  DownloadCodexBinary(version: string): string
  DownloadFabrin(): void
  DownloadRustBinary(owner: string, repo: string, binary: string, version: string): string
  DryRunRouter(tool: string, model: string, estimatedInputTokens: number, hasTools: boolean): unknown
  EdgeCatalog(): EdgeCatalog
  EdgeCreateInstance(region: string, sku: string, purposeHint: string): EdgeInstance
  EdgeGetInstance(id: string): EdgeInstance
  EdgeOfficialRelayHint(): Record<string, string>
  EdgeReleaseInstance(id: string): void
  EdgeSetPurpose(purpose: string, dualHang: boolean): TunnelConfig
  EnableAutostart(args: string): void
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
  ExportPrompts(): string
  ExportZeroClawConfig(config: ZeroClawConfig | null): string
  FetchCloudPresets(arg1: string): BillingConfigPreset[] | null
  FetchCloudRelayEndpoints(): unknown
  FetchModelCatalog(): unknown
  FetchProviderModels(baseUrl: string, apiKey: string): string[]
  FetchVendorModels(request: VendorModelsRequest): VendorModelsResult
  FindEmployeeByEmail(email: string): OrgEmployee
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
  GetBuiltinMCPPresets(): McpPreset[]
  GetBuiltinPrompts(): Prompt[]
  GetBuiltinTemplate(id: string): AgentTemplate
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
  GetConstellation(): Constellation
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
  GetDepartmentTree(): OrgTreeNode[]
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
  GetInstructionTargets(): unknown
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
  GetRollbackHistory(): RollbackEntry[]
  GetRouteTemplates(): unknown
  GetRoutingRules(): unknown
  GetRoutingSettings(): unknown
  GetRuntimeEvents(n: number): unknown
  GetRuntimeHealthSummary(): unknown
  GetSavedMachineClass(): MachineClassRecommendation | null
  GetSessionTranscript(path: string): TranscriptEvent[]
  GetSessionsForDLPHit(entryID: string): ConversationMeta[]
  GetStartupHistory(): unknown
  GetStartupTrace(): unknown
  GetStateRecoveryNotices(): RecoveryNotice[]
  GetSubscriptionUsage(manualLimitTokens: number): unknown
  GetSystemEnvironment(): SystemEnvironment
  GetSystemInfo(): SystemInfo
  GetSystemProfile(): SystemProfile
  GetSystemProfileSection(name: string): unknown
  GetTodaySummary(): unknown
  GetToolConfigPath(tool: string): string
  GetToolDownloadManifest(): unknown
  GetToolManifestAdminView(): ToolManifestAdminView
  GetToolOutput(id: string, lines: number): string[]
  GetToolRelayMapping(): unknown
  GetToolRuntimes(): ToolRuntime[]
  GetToolSessionResult(id: string): ToolSessionResult
  GetToolVersionReport(tool: string, refresh: boolean): ToolVersionReport
  GetToolVersionSummaries(): ToolVersionReport[]
  GetTopologySnapshot(): TopologySnapshot
  GetUpdateCenterState(): UpdateCenterState
  GetUpdateHistory(limit: number): UpdateHistoryEntry[] | null
  GetUpgradeSummary(): UpgradeSummary
  GetUpstreamProxy(): UpstreamProxySettings
  GetUsageReport(days: number): unknown
  GetZindelProducts(): ZindelProduct[]
  HandoffBuild(path: string, profileId: string): HandoffBrief
  HandoffCancel(path: string): void
  HandoffLaunch(target: string, cwd: string): void
  HandoffTargets(): HandoffTarget[]
  HasClaudeHooksSnapshot(): boolean
  HasHubAdmin(): boolean
  HasResellerConfig(): boolean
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
  HubAddChannel(fields: unknown): void
  HubAddToken(fields: unknown): void
  HubBatchSetChannelTag(ids: number[], tag: string): void
  HubComposeOneClickHint(arg1: string): Record<string, string>
  HubCopyChannel(id: number): void
  HubCreateTenant(slug: string, name: string): HubTenant
  HubDeleteChannel(id: number): void
  HubDeleteChannelBatch(ids: number[]): void
  HubDeleteMapping(id: number): void
  HubDeleteToken(id: number): void
  HubDeleteTokenBatch(ids: number[]): void
  HubDeployViaSSH(arg1: HubSSHDeployRequest): DeliveryStatus
  HubDisableChannelsByTag(tag: string): void
  HubEditChannelTag(tag: string, newTag: string): void
  HubEnableChannelsByTag(tag: string): void
  HubExportAuditEvents(query: HubAuditExportQuery): HubAuditExportResult
  HubFetchChannelModels(id: number): string[]
  HubFixChannelAbilities(): void
  HubGetChannel(id: number): HubChannel
  HubGetDashboardSummary(): HubDashboardSummary
  HubGetGovernanceAnalytics(hours: number): HubGovernanceAnalytics
  HubGetMapping(id: number): HubMapping
  HubGetQuotaDates(startDate: string, endDate: string): HubQuotaDate[]
  HubGetTokenKey(id: number): string
  HubGetUser(id: number): HubUser
  HubGetWalletInfo(): HubWalletInfo
  HubListAuditEvents(query: HubAuditQuery): HubAuditEventList
  HubListChannels(page: number, pageSize: number, status: string): HubChannelPage
  HubListDeckPresets(): HubDeckPreset[] | null
  HubListLogs(query: HubLogQuery): HubLogPage
  HubListMappings(): HubMappingList
  HubListOpenRouterSyncJobs(): HubOpenRouterSyncJob[]
  HubListTenants(): HubTenantList
  HubListTokens(page: number, pageSize: number): HubTokenPage
  HubListUsers(page: number, pageSize: number, status: string): HubUserPage
  HubListWalletTransactions(query: HubWalletQuery): HubWalletTransactionPage
  HubProbeSSHHostKey(arg1: string, arg2: number): HubSSHHostKey
  HubRunOpenRouterSync(): HubOpenRouterSyncResult
  HubSearchChannels(keyword: string): HubChannel[]
  HubSearchUsers(keyword: string): HubUser[]
  HubSetUserQuota(id: number, quota: number): void
  HubSetUserStatus(id: number, status: number): void
  HubTestChannel(id: number, model: string): number
  HubUpdateChannel(fields: unknown): void
  HubUpdateToken(fields: unknown): void
  HubUpdateUser(fields: unknown): void
  HubVerifyAuditChain(query: HubChainVerifyQuery): HubChainVerifyResult
  ImportEmployeesCSV(csvText: string, defaultDeptId: string): OrgCSVImportResult
  ImportPrompts(): number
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
  IsFabrinDownloadable(): boolean
  IsGitRepo(dir: string): boolean
  IsModeLocked(): boolean
  IsSessionUnreadable(): boolean
  JobSuperviseList(): string[]
  JobSuperviseNoteRestart(name: string): boolean
  JobSuperviseStop(name: string): void
  JobSuperviseTrack(name: string, maxRestarts: number): void
  KeepAwakeSetEnabled(enabled: boolean): void
  KeepAwakeStatus(): KeepAwakeInfo
  KeyringDelete(name: string): void
  KeyringGet(name: string): string
  KeyringSet(name: string, value: string): void
  KillCLIProcess(pid: number): void
  LaunchQuarnInTerminal(cwd: string): void
  LaunchTool(tool: string, args: string[]): string
  LaunchToolInTerminal(toolId: string): void
  LaunchToolInTerminalAt(toolId: string, cwd: string): void
  LaunchToolInTerminalInteractive(toolId: string, cwd: string): void
  LaunchZindelProduct(id: string): void
  LeaveJoinedTeam(id: string): void
  ListAgents(filter: AgentListFilter | null): AgentProfile[]
  ListAllAPIKeys(): unknown
  ListApplyIntents(): string[]
  ListAuditCapabilities(): Record<string, string>
  ListAuditEntries(limit: number, filter: unknown): unknown
  ListBuiltinTemplates(): AgentTemplate[]
  ListCLIProcesses(): CLIProcessInfo[] | null
  ListClaudeConfigs(): string[] | null
  ListClaudeHooks(): ClaudeHookEntry[]
  ListCodexConfigs(): string[] | null
  ListConfigBackups(tool: string): ConfigBackup[]
  ListConfigSnapshots(tool: string): SnapshotMeta[]
  ListConversations(filter: ConversationFilter): ConversationMeta[]
  ListCustomProviders(): CustomProvider[]
  ListDLPHits(limit: number): DLPHitRecord[]
  ListDLPPatterns(): DLPPattern[]
  ListDepartments(): OrgDepartment[]
  ListDoctorFixBackups(): DoctorFixBackup[]
  ListEmployees(departmentId: string, activeOnly: boolean): OrgEmployee[]
  ListGeminiConfigs(): string[] | null
  ListInstructionBackups(target: string): unknown
  ListJoinedTeams(): unknown
  ListMCPPresets(): McpPreset[]
  ListNullClawConfigs(): string[] | null
  ListOpenClawConfigs(): string[] | null
  ListPicoClawConfigs(): string[] | null
  ListProfiles(): ModelProfile[]
  ListPrompts(category: string): Prompt[]
  ListResellerDeployKinds(): ResellerKindEntry[]
  ListStarterPackRecords(lang: string): unknown
  ListStarterPacks(lang: string): unknown
  ListToolSnapshots(tool: string): ToolSnapshotInfo[]
  ListUserPresets(toolType: string): UserPreset[]
  ListWhiteLabelBuilds(arg1: number): WhiteLabelBuildEntry[]
  ListWorkstationSnapshots(): unknown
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
  LocalStackConnectApply(modelId: string): LocalStackConnectResult
  LocalStackConnectPreview(modelId: string): LocalStackConnectPreview
  LocalStackConnectRestore(backupId: string): void
  LocalStackImportApply(modelId: string, path: string, recycleSource: boolean): LocalStackImportPreview
  LocalStackImportCancel(): void
  LocalStackImportPreview(modelId: string, path: string): LocalStackImportPreview
  LocalStackImportUndo(modelId: string): void
  LocalStackInstallPlan(runtimeId: string): LocalStackPlan
  LocalStackPickWeights(modelId: string): LocalStackPickResult
  LocalStackStartRuntime(runtimeId: string): void
  LocalStackStatus(modelId: string): LocalStackStatus
  LocalStackVerify(modelId: string): LocalStackVerifyResult
  LocalStackVerifyCancel(): void
  LogFrontendError(boundary: string, message: string, stack: string, page: string): void
  Login(): AuthState
  Logout(): void
  MCPHubBuiltinTools(): McpHubTool[]
  MCPHubList(): McpHubServer[]
  MCPHubProbe(name: string, allowlist: string[]): string
  MCPHubRegister(name: string, transport: string, command: string, args: string[]): void
  McpMarketInstall(serverId: string, env: Record<string, string>, targets: string[]): McpMarketInstallResult
  McpMarketList(): McpMarketServer[]
  McpMarketRefresh(search: string): McpMarketResult
  McpMarketSavePreset(serverId: string, env: Record<string, string>): McpMarketPresetResult
  MemoryClearSynced(): MemoryClearResult
  MemoryCreateItem(item: unknown): MemoryItem
  MemoryDeleteConversation(id: string, deleteFiles: boolean): MemoryDeleteConversationResult
  MemoryDeleteItem(id: string): void
  MemoryExport(format: string): string
  MemoryExportFeedbackCSV(): string
  MemoryFeedbackList(): MemoryFeedbackList
  MemoryGetPrefs(): MemoryPrefs
  MemoryGetSettings(): MemorySettings
  MemoryImport(text: string, dryRun: boolean): MemoryImportResult
  MemoryImportPrompt(lang: string): string
  MemoryInstallSidecar(): void
  MemoryInstruct(text: string, project: string): MemoryInstructionResult
  MemoryListConversations(limit: number): MemoryConversationList
  MemoryListItems(project: string): MemoryItemList
  MemoryMarkItem(id: string, verdict: string, note: string): void
  MemoryMcpAttach(tool: string): MemoryMcpResult
  MemoryMcpDetach(tool: string): MemoryMcpResult
  MemoryMcpStatus(): MemoryMcpToolList
  MemoryPendingConfirm(id: string, project: string): MemoryInstructionResult
  MemoryPendingDismiss(id: string): void
  MemoryPendingList(): MemoryProposalList
  MemoryProjects(): MemoryProject[]
  MemoryReset(): MemoryResetResult
  MemoryResetDamagedFiles(): string[]
  MemorySaveFile(fileName: string, content: string): string
  MemorySetPrefs(prefs: MemoryPrefs): void
  MemoryStart(): void
  MemoryStatus(): MemoryStatusView
  MemoryStop(): void
  MemorySyncNow(): MemorySyncReport
  MemorySynthesizeNow(): MemorySynthesizeResult
  MemoryUpdateItem(id: string, change: unknown): MemoryItem
  MemoryUpdateSettings(change: unknown): MemorySettings
  OSAwareSnapshot(): OSAwareState
  OpenConfigDir(): void
  OpenDebugDumpDir(): void
  OpenFolderAndScanContext(): unknown
  OpenToolConfigDir(tool: string): void
  OpenWhiteLabelOutputDir(arg1: string): void
  OrvekStatus(): OrvekStatus
  OrvekSubmitRun(arg1: string, arg2: string, arg3: number): OrvekRunInfo
  PackageClaudeConfig(config: ClaudeConfig): string
  PickDirectory(title: string): string
  PickExportBundlePath(): string
  PickImportBundlePath(): string
  PickRelayForTool(tool: string): unknown
  PickRepoAndAudit(): RepoAuditReport | null
  PingEndpoint(url: string): number
  PingGatewayUpstream(): UpstreamHealthResult
  PingKavraAPI(): boolean
  PlanCompatMigration(tool: string, version: string): CompatMigration
  PlanConfigBackupRestore(tool: string, backupId: string): ChangePlan
  PlanInstructionBlock(target: string, id: string, block: string): unknown
  PlanInstructionRestore(target: string, backupId: string): unknown
  PluginStudioCustomerAccessTemplate(serverName: string): PluginStudioCustomerAccessResult
  PluginStudioGenerate(spec: PluginStudioSpec, overwrite: boolean): PluginStudioGenerateResult
  PluginStudioNextSteps(result: PluginStudioGenerateResult, pluginName: string, marketplaceName: string): PluginStudioNextSteps
  PluginStudioOpen(path: string): void
  PluginStudioPickOutDir(): string
  PluginStudioPreview(spec: PluginStudioSpec): PluginStudioPreviewResult
  PluginStudioRestore(backupManifest: string): PluginStudioRestoreResult
  PluginStudioSources(projectDirs: string[]): PluginStudioSourcesResult
  PluginStudioValidate(pluginDir: string): PluginStudioValidateResult
  PluginsCatalog(name: string): PluginMarketplace
  PluginsDetails(id: string): PluginOpResult
  PluginsInstall(id: string, scope: string): PluginOpResult
  PluginsInventory(projectDir: string, refresh: boolean): PluginsReport
  PluginsMarketplaceAdd(source: string): PluginOpResult
  PluginsMarketplaceRemove(name: string): PluginOpResult
  PluginsMarketplaceUpdate(name: string): PluginOpResult
  PluginsRestore(backupId: string): PluginOpResult
  PluginsSetEnabled(id: string, scope: string, enabled: boolean): PluginOpResult
  PluginsUninstall(id: string, keepData: boolean): PluginOpResult
  PluginsUpdate(id: string): PluginOpResult
  PluginsValidate(path: string): PluginOpResult
  PortOwner(port: number): PortOwnerInfo
  PreviewDoctorFix(arg1: string): DoctorFixPreview
  PreviewImportBundle(path: string): ConfigBundlePreview
  PreviewProviderLink(link: string): ProviderLinkPreview
  PreviewQuickSetup(model: string): unknown
  PreviewRelayRoute(tool: string, model: string, estimatedInputTokens: number, hasTools: boolean): unknown
  PreviewRoutingDraft(rules: unknown, samples: unknown): unknown
  PreviewStarterPack(packId: string, tool: string, lang: string): unknown
  PreviewWhiteLabelLogo(arg1: string): unknown
  PricingGetRules(): unknown
  PricingKnownChannels(days: number): string[]
  PricingMeta(): unknown
  PricingRefreshFeed(): unknown
  PricingResolve(model: string, channel: string): unknown
  PricingSaveRules(rules: unknown): void
  PricingUnknownModels(days: number): unknown
  ProbeNewAPI(arg1: string, arg2: string): unknown
  ProbeSystemPublicNetwork(): SystemPublicNetwork
  ProbeToolConfig(tool: string): ProbeResult
  ProcessListDegraded(): boolean
  ProjectMemoryApply(cwd: string, target: string, plan: unknown): unknown
  ProjectMemoryBackups(cwd: string, target: string): unknown
  ProjectMemoryPlan(cwd: string, target: string, candidates: unknown): unknown
  ProjectMemoryPlanRestore(cwd: string, target: string, backupId: string): unknown
  ProjectMemoryTargets(cwd: string): unknown
  PromoterBindReferrer(arg1: string): PromoterBindResult
  PromoterGetHistory(): PromoterHistoryEntry[]
  PromoterGetInfo(): PromoterInfo
  PromoterGetShareLink(): string
  PromoterReferrerStatus(): PromoterReferrerStatus
  ProvisionResellerHub(arg1: string, arg2: string, arg3: string, arg4: string, arg5: string, arg6: string, arg7: string): HubDeployResult
  ProxyCoreApplyUpstream(request: ProxyCoreApplyRequest): ProxyCoreApplyResult
  ProxyCoreDetect(): ProxyCoreReport
  ProxyCoreEnvAdditions(): string[]
  ProxyCoreInbounds(kind: string, configPath: string): ProxyCoreInboundsResult
  ProxyCoreLogTail(sessionId: string, lines: number): string[]
  ProxyCorePickConfig(kind: string): ProxyCorePickResult
  ProxyCorePickExe(): ProxyCorePickResult
  ProxyCorePreviewStart(spec: ProxyCoreStartSpec): ProxyCoreCommandPreview
  ProxyCoreSessions(): ProxyCoreSessionStatus[]
  ProxyCoreStart(spec: ProxyCoreStartSpec): ProxyCoreSessionStatus
  ProxyCoreStop(sessionId: string): void
  QuarantineFile(path: string): string
  QuarnSettingsPath(): string
  QuickSetup(model: string): Record<string, string>
  ReactivateEmployee(id: string): void
  ReadToolConfig(tool: string): ToolConfigInfo
  RecommendMachineClass(override: string): MachineClassRecommendation
  RecordWorkstationSnapshot(): unknown
  RefreshAuth(): AuthState
  RefreshPlatformAccount(): AuthState
  RefreshProviderPresets(force: boolean): PresetFeedStatus
  RefreshSystemProfile(): SystemProfile
  RegisterApp(name: string, icon: string, description: string): RegisteredApp
  ReindexConversations(): ReindexResult
  RemoveClaudeHook(key: ClaudeHookKey): void
  RemoveDLPPattern(name: string): boolean
  RemoveFromPath(dir: string): void
  RemoveWorktree(repoPath: string, wtPath: string, force: boolean): void
  RequireInternal(name: string): void
  ResellerPackGenerateKey(): ResellerPackKeyInfo
  ResellerPackKeyInfo(): ResellerPackKeyInfo
  ResellerPackPreview(folder: string): ResellerPackBuildView
  ResellerPackPublish(folder: string, version: string): ResellerPackPublishResult
  ResellerPackRemote(): ResellerPackRemoteMeta
  ResetAppToken(appId: string): string
  ResetRelayCircuit(id: string): void
  ResetToolManifestOverrides(): void
  RestoreClaudeHooksSnapshot(): void
  RestoreClawConfig(tool: string): ClawRestoreResult
  RestoreConfigSnapshot(tool: string, id: string): void
  RestoreDoctorFix(arg1: string): DoctorFixResult
  RestoreOriginalToolConfig(tool: string): ToolConfigResult
  RestoreProfile(id: string): ProfileRestoreResult
  RestoreStarterPack(id: string, lang: string, force: boolean): unknown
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
  RulesMarketList(): RuleTemplate[]
  RulesMarketRefresh(url: string): RulesMarketResult
  RulesMarketWrite(projectDir: string, template: RuleTemplate, format: string, overwrite: boolean): RulesMarketWriteResult
  RunConnectivityDiagnostic(): ConnectivityReport
  RunDiagnostics(): DiagnosticsReport
  RunDoctor(): DoctorReport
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
  SaveHubDeployArtifact(arg1: string, arg2: string): string
  SaveHubEndpoint(arg1: string, arg2: string, arg3: string, arg4: string): DeliveryStatus
  SaveMCPPreset(preset: McpPreset): void
  SaveNotifyConfig(arg1: NotifyConfig): void
  SaveNullClawConfig(name: string, config: NullClawConfig | null): void
  SaveOpenClawConfig(name: string, config: OpenClawConfig | null): void
  SavePicoClawConfig(name: string, config: PicoClawConfig | null): void
  SaveProfile(profile: ModelProfile): ModelProfile
  SavePrompt(prompt: Prompt): void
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
  SendGatewayTestRequest(model: string): GatewayTrialResult
  SetActiveJoinedTeam(id: string): void
  SetAppConnected(appId: string, connected: boolean): void
  SetAppMode(mode: string): void
  SetAppOwnership(appId: string, ownerEmployeeId: string, costCenter: string): unknown
  SetAutostartEnabled(enabled: boolean): AutostartStatus
  SetClaudeStatusLine(enable: boolean, confirm: boolean): ClaudeStatusLineState
  SetDLPPolicy(name: string, policy: string): boolean
  SetDeliveryLane(arg1: string): DeliveryStatus
  SetDriftWatchEnabled(enabled: boolean): void
  SetEnvironmentVariable(name: string, value: string): void
  SetFlowAmbient(on: boolean): void
  SetSkipPermissionPrompts(skip: boolean): void
  SetUpdateCheckPolicy(enabled: boolean, intervalHours: number): void
  ShareBackCandidates(): unknown
  ShareBackOpenPR(url: string): void
  ShareBackPreview(draft: unknown): unknown
  ShareBackPush(token: string): unknown
  ShellMenuBackups(): ShellMenuBackup[]
  ShellMenuInstall(arg1: string[], arg2: boolean): ShellMenuResult
  ShellMenuPreview(arg1: string[], arg2: boolean): ShellMenuChange[]
  ShellMenuRestore(arg1: string): ShellMenuResult
  ShellMenuStatus(): ShellMenuOverview
  ShellMenuUninstall(): ShellMenuResult
  SiteBindHub(arg1: string, arg2: string): SiteRecord
  SiteEnroll(): SiteRecord
  SiteFleetLink(): SiteRecord
  SiteGetStatus(): SiteStatus
  SiteSetFleetOptIn(arg1: boolean): SiteRecord
  SiteSyncResellerHub(): SiteRecord
  SkillsCopyApply(plan: SkillCopyPlan | null, overwrite: boolean): SkillCopyResult
  SkillsCopyPlan(srcPath: string, srcKind: string, dstTool: string, dstScope: string, dstProjectDir: string): SkillCopyPlan
  SkillsExport(items: SkillExportRequest[], outDir: string): string
  SkillsInstallFromGit(sourceId: string, repo: string, subdir: string, dstTool: string, dstScope: string, dstProjectDir: string, overwrite: boolean): SkillGitInstallResult
  SkillsOpen(path: string): void
  SkillsRecycle(paths: string[]): SkillRecycleOutcome[]
  SkillsRestore(manifestPath: string): SkillCopyResult
  SkillsScan(projectDirs: string[], refresh: boolean): SkillsReport
  SkillsSources(): SkillSource[]
  SkillsTools(): SkillToolSummary[]
  SkipToolVersion(tool: string, version: string): void
  StartGateway(): void
  StarterPacksAvailable(): boolean
  StopGateway(): void
  StopToolSession(id: string): void
  SuggestCheaperSubagentModel(): SubagentTierSuggestion
  SwitchModel(model: string): Record<string, string>
  SyncToolConnectionStatus(): void
  TailnetDetect(): TailnetReport
  TailnetOpenDocs(): void
  TailnetRefresh(): TailnetReport
  TailnetSelfIPv4(): string
  TailnetStatus(): TailnetReport
  TakeConfigSnapshot(tool: string, label: string): void
  TakePendingDeeplinkImport(): Record<string, string>
  TakePendingDeeplinkImportError(): Record<string, string>
  TakePendingDeeplinkOpen(): Record<string, string>
  TeamAckChannelBalance(id: number, acked: boolean): void
  TeamAckPublicRisk(): void
  TeamApplyBundle(text: string): TeamBundleApplyResult
  TeamCreateLink(input: TeamLinkInput): TeamLink
  TeamEngineInstall(): void
  TeamEngineStart(): void
  TeamEngineStatus(): TeamEngineStatus
  TeamEngineStop(): void
  TeamExportBundle(): TeamBundleExport
  TeamExportRoster(): TeamRosterExport
  TeamKickMember(id: number): void
  TeamLinkURLs(code: string): string[]
  TeamListDevices(): TeamDevice[]
  TeamMembers(): TeamMember[]
  TeamMintDeviceEnroll(code: string): TeamDeviceEnrollTicket
  TeamOverview(): TeamOverview
  TeamPackAddSource(kind: string, location: string, ref: string, pubkey: string, label: string): unknown
  TeamPackApply(planId: string, lang: string): unknown
  TeamPackCancelPreview(planId: string): void
  TeamPackCheckUpdates(lang: string): unknown
  TeamPackDeleteSecret(id: string, key: string): void
  TeamPackListSecrets(id: string): unknown
  TeamPackListSources(): unknown
  TeamPackLocked(): boolean
  TeamPackPackRoles(id: string): unknown
  TeamPackPreview(id: string, lang: string): unknown
  TeamPackPreviewRemove(id: string, lang: string): unknown
  TeamPackRemoveSource(id: string): void
  TeamPackSetSecret(id: string, key: string, value: string): void
  TeamPackSetSourceRoles(id: string, roles: string[]): void
  TeamPackStatus(lang: string): unknown
  TeamPreviewDigest(): TeamDigestPreview
  TeamResolveClose(choice: string): void
  TeamRevokeDevice(id: string): void
  TeamRevokeLink(code: string): void
  TeamRunGate(): TeamGateReport
  TeamSave(settings: TeamSettings): Team
  TeamSetMemberQuota(id: number, quotaUsd: number): void
  TeamSetPack(pack: TeamPackSource): void
  TeamSetPaused(paused: boolean): void
  TeamSetSharedChannels(sourceIds: string[]): TeamSharedChannel[]
  TeamShareCandidates(): TeamShareCandidate[]
  TeamStartSharing(): TeamOverview
  TeamStopSharing(): void
  TermAttach(id: string): void
  TermClose(id: string): void
  TermResize(id: string, cols: number, rows: number): void
  TermRunCommand(command: string, cwd: string, cols: number, rows: number): string
  TermStart(tool: string, cols: number, rows: number): string
  TermWrite(id: string, data: string): void
  TestCustomProvider(provider: CustomProvider): CustomProviderTestResult
  TestDesktopNotification(): void
  TestHubConnection(arg1: string, arg2: string): string
  TestNotify(): void
  TestUpstreamProxy(settings: UpstreamProxySettings): UpstreamProxyTestResult
  ToolRegistryConnectApply(toolId: string, model: string): ToolConnectResult
  ToolRegistryConnectPlan(toolId: string): ToolConnectPlan
  ToolRegistryConnectRevert(toolId: string, rollbackIds: string[]): ToolConnectRevertResult
  ToolRegistryInstall(toolId: string): void
  ToolRegistryInstallCommand(toolId: string): string
  ToolRegistryLaunch(toolId: string, cwd: string): void
  ToolRegistryList(force: boolean): ToolRegistryView
  TunnelConfirmHostKey(fingerprint: string): void
  TunnelDeploy(): void
  TunnelDeployPreview(): TunnelDeployPreview
  TunnelEnsureBinary(): void
  TunnelForgetHostKey(): void
  TunnelGetConfig(): TunnelConfig
  TunnelSaveConfig(cfg: TunnelConfig): TunnelConfig
  TunnelStart(): void
  TunnelStatus(): TunnelStatus
  TunnelStop(): void
  TunnelVerify(): TunnelVerifyResult
  UndoAuditEntry(id: string): void
  UndoCNMirrors(): MirrorResult
  UndoContextFileSave(txID: string, force: boolean): RevertResult
  UninstallAllTools(): InstallResult[]
  UninstallTool(tool: string): InstallResult
  UpdateAPIKey(tool: string, keyName: string, value: string): void
  UpdateAgent(id: string, params: AgentUpdateParams): AgentProfile
  UpdateAllTools(): InstallResult[]
  UpdateDepartment(dept: OrgDepartment): OrgDepartment
  UpdateEmployee(emp: OrgEmployee): OrgEmployee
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
  VerifyResellerHub(arg1: string): HubVerifyResult
  VerifyTool(toolId: string): VerifyResult
  VerifyToolWithBudget(toolId: string, usd: number): VerifyResult
  WSLGatewayApply(distro: string): WSLApplyResult
  WSLGatewayRecipe(distro: string): WSLRecipe
  WSLGatewayRemove(distro: string): WSLApplyResult
  WSLLaunchTool(distro: string, tool: string, cwd: string): void
  WSLOverview(refresh: boolean): WSLView
  WSLProbeDistro(name: string): WSLDistroView
  WSLTranscriptRoots(): string[]
  WardleAcceptTerms(): WardleConfig
  WardleDetect(): WardleReport
  WardleGetConfig(): WardleConfig
  WardleRefresh(): WardleReport
  WardleRefreshInventory(): void
  WardleSaveConfig(arg1: string, arg2: string): void
  WardleSetPolicyMode(arg1: string): WardlePolicy
  WardleStatus(): WardleReport
  WhiteLabelPreflight(arg1: string, arg2: string): PreflightReport
  WriteDebugDump(): string
  ZipWhiteLabelOutputDir(arg1: string): string
}

// The schema of deck.db, as numbered steps. A step is never edited once
// released: databases in the field have already run it. New columns and
// tables come as new steps at the end. Every CREATE carries IF NOT EXISTS and
// every ALTER step is one ADD COLUMN statement, so that re-running a step on a
// database that already has its effect is harmless. No foreign keys are
// declared: the stores keep their own references consistent.
#include <array>
#include <string_view>

#include "db/conn.h"

namespace deck::db::detail {
namespace {

constexpr std::array<std::string_view, 17> kMigrations = {
    // 1
    R"sql(
CREATE TABLE IF NOT EXISTS agents (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  icon TEXT NOT NULL DEFAULT '🤖',
  tags TEXT NOT NULL DEFAULT '[]',
  tool_type TEXT NOT NULL,
  model_id TEXT NOT NULL,
  system_prompt TEXT NOT NULL DEFAULT '',
  mcp_servers TEXT NOT NULL DEFAULT '[]',
  permissions TEXT NOT NULL DEFAULT '{}',
  budget_limit_tokens INTEGER,
  budget_limit_currency REAL,
  budget_period TEXT DEFAULT 'monthly',
  budget_policy TEXT DEFAULT 'pause',
  project_id TEXT,
  status TEXT NOT NULL DEFAULT 'created',
  config_dir TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_agents_status ON agents(status);
CREATE INDEX IF NOT EXISTS idx_agents_tool ON agents(tool_type);
CREATE INDEX IF NOT EXISTS idx_agents_project ON agents(project_id);
)sql",
    // 2
    R"sql(
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  context_dir TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql",
    // 3
    R"sql(
CREATE TABLE IF NOT EXISTS budget_usage (
  agent_id TEXT NOT NULL,
  date TEXT NOT NULL,
  tokens_used INTEGER NOT NULL DEFAULT 0,
  cost_usd REAL NOT NULL DEFAULT 0,
  PRIMARY KEY (agent_id, date)
);
)sql",
    // 4
    R"sql(
CREATE TABLE IF NOT EXISTS audit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  event_type TEXT NOT NULL,
  agent_id TEXT,
  detail TEXT NOT NULL DEFAULT '{}',
  timestamp TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_audit_ts ON audit_log(timestamp);
CREATE INDEX IF NOT EXISTS idx_audit_agent ON audit_log(agent_id);
)sql",
    // 5
    "ALTER TABLE agents ADD COLUMN work_dir TEXT",
    // 6
    R"sql(
CREATE TABLE IF NOT EXISTS assist_threads (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  cwd TEXT NOT NULL,
  assistant_id TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  first_prompt TEXT NOT NULL DEFAULT '',
  last_prompt TEXT NOT NULL DEFAULT '',
  cost_usd REAL NOT NULL DEFAULT 0,
  turns INTEGER NOT NULL DEFAULT 0,
  budget_usd REAL NOT NULL DEFAULT 0,
  preflight TEXT NOT NULL DEFAULT '',
  checkpoint TEXT NOT NULL DEFAULT '',
  changes TEXT NOT NULL DEFAULT '',
  forked_from TEXT NOT NULL DEFAULT '',
  started_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_assist_threads_updated ON assist_threads(updated_at);
CREATE INDEX IF NOT EXISTS idx_assist_threads_session ON assist_threads(session_id);
CREATE INDEX IF NOT EXISTS idx_assist_threads_cwd ON assist_threads(cwd);
)sql",
    // 7
    R"sql(
CREATE TABLE IF NOT EXISTS routines (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  schedule TEXT NOT NULL,
  action TEXT NOT NULL,
  notify INTEGER NOT NULL DEFAULT 1,
  next_run_at TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS routine_runs (
  id TEXT PRIMARY KEY,
  routine_id TEXT NOT NULL,
  trigger TEXT NOT NULL,
  status TEXT NOT NULL,
  started_at TEXT NOT NULL,
  finished_at TEXT NOT NULL DEFAULT '',
  thread_id TEXT NOT NULL DEFAULT '',
  cost_usd REAL NOT NULL DEFAULT 0,
  summary TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_routine_runs_routine ON routine_runs(routine_id, started_at);
)sql",
    // 8
    R"sql(
CREATE TABLE IF NOT EXISTS routine_run_meta (
  run_id TEXT PRIMARY KEY,
  routine_id TEXT NOT NULL,
  trigger_detail TEXT NOT NULL DEFAULT '',
  pending_id TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_routine_run_meta_routine ON routine_run_meta(routine_id);
CREATE TABLE IF NOT EXISTS routine_watch (
  routine_id TEXT PRIMARY KEY,
  watch_key TEXT NOT NULL DEFAULT '',
  last_seen TEXT NOT NULL DEFAULT '',
  last_fired_at TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT ''
);
)sql",
    // 9
    R"sql(
CREATE TABLE IF NOT EXISTS team (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  name TEXT NOT NULL DEFAULT '',
  message TEXT NOT NULL DEFAULT '',
  reach TEXT NOT NULL DEFAULT 'lan',
  public_url TEXT NOT NULL DEFAULT '',
  paused INTEGER NOT NULL DEFAULT 0,
  pause_reason TEXT NOT NULL DEFAULT '',
  budget_usd REAL NOT NULL DEFAULT 0,
  budget_synced_usd REAL NOT NULL DEFAULT 0,
  budget_synced_at TEXT NOT NULL DEFAULT '',
  default_member_quota_usd REAL NOT NULL DEFAULT 0,
  default_models TEXT NOT NULL DEFAULT '[]',
  min_balance_cny REAL NOT NULL DEFAULT 0,
  min_balance_usd REAL NOT NULL DEFAULT 0,
  keep_awake INTEGER NOT NULL DEFAULT 0,
  public_risk_ack_at TEXT NOT NULL DEFAULT '',
  last_gate TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS team_links (
  code TEXT PRIMARY KEY,
  max_joins INTEGER NOT NULL DEFAULT 0,
  joins INTEGER NOT NULL DEFAULT 0,
  per_member_quota_usd REAL NOT NULL DEFAULT 0,
  expires_at TEXT NOT NULL DEFAULT '',
  models TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL DEFAULT '',
  revoked INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS team_members (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  token_id INTEGER NOT NULL,
  nickname TEXT NOT NULL DEFAULT '',
  link_code TEXT NOT NULL DEFAULT '',
  first_ip TEXT NOT NULL DEFAULT '',
  key_hash TEXT NOT NULL,
  claim_hash TEXT NOT NULL DEFAULT '',
  quota_usd REAL NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'active',
  joined_at TEXT NOT NULL DEFAULT '',
  last_seen_at TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_team_members_key ON team_members(key_hash);
CREATE INDEX IF NOT EXISTS idx_team_members_claim ON team_members(link_code, claim_hash);
CREATE TABLE IF NOT EXISTS team_channels (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  source_id TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL DEFAULT '',
  preset_id TEXT NOT NULL DEFAULT '',
  base_url TEXT NOT NULL DEFAULT '',
  engine_channel_id INTEGER NOT NULL DEFAULT 0,
  models TEXT NOT NULL DEFAULT '[]',
  balance_acked INTEGER NOT NULL DEFAULT 0,
  gate TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT ''
);
)sql",
    // 10
    "ALTER TABLE assist_threads ADD COLUMN resumed INTEGER NOT NULL DEFAULT 0",
    // 11
    "ALTER TABLE team ADD COLUMN pack_json TEXT NOT NULL DEFAULT ''",
    // 12
    "ALTER TABLE team ADD COLUMN budget_engine_id TEXT NOT NULL DEFAULT ''",
    // 13
    "ALTER TABLE team ADD COLUMN deck_priced_json TEXT NOT NULL DEFAULT ''",
    // 14
    "ALTER TABLE team ADD COLUMN last_digest_at TEXT NOT NULL DEFAULT ''",
    // 15
    "ALTER TABLE team ADD COLUMN spike_state_json TEXT NOT NULL DEFAULT ''",
    // 16
    "ALTER TABLE team ADD COLUMN funnel_json TEXT NOT NULL DEFAULT ''",
    // 17
    R"sql(
CREATE TABLE IF NOT EXISTS team_device_enroll (
  token_hash TEXT PRIMARY KEY,
  link_code TEXT NOT NULL DEFAULT '',
  expires_at TEXT NOT NULL DEFAULT '',
  used_at TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS team_devices (
  id TEXT PRIMARY KEY,
  member_id INTEGER NOT NULL,
  device_class TEXT NOT NULL DEFAULT 'other',
  label TEXT NOT NULL DEFAULT '',
  fingerprint_hash TEXT NOT NULL DEFAULT '',
  secret_hash TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'active',
  enrolled_at TEXT NOT NULL DEFAULT '',
  last_heartbeat_at TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_team_devices_fp ON team_devices(fingerprint_hash);
CREATE INDEX IF NOT EXISTS idx_team_devices_member ON team_devices(member_id);
)sql",
};

static_assert(kMigrations.size() == kLatestVersion);

}  // namespace

std::span<const std::string_view> Migrations() { return kMigrations; }

}  // namespace deck::db::detail

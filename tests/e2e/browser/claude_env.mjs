// The environment the real Claude Code CLI runs in during the e2e tests: a
// temporary home, the model API at a loopback address, and no way out.
export function offlineClaudeEnv({ home, baseURL, apiKey }) {
  return {
    PATH: process.env.PATH,
    HOME: home,
    ANTHROPIC_BASE_URL: baseURL,
    ANTHROPIC_API_KEY: apiKey,
    ANTHROPIC_MODEL: 'claude-e2e',
    ANTHROPIC_SMALL_FAST_MODEL: 'claude-e2e-small',
    DISABLE_AUTOUPDATER: '1',
    DISABLE_TELEMETRY: '1',
    DISABLE_ERROR_REPORTING: '1',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    NO_COLOR: '1',
    // Anything else the CLI might try to reach goes to a dead loopback port.
    HTTPS_PROXY: 'http://127.0.0.1:1',
    HTTP_PROXY: 'http://127.0.0.1:1',
    NO_PROXY: '127.0.0.1,localhost',
  }
}

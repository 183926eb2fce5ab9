// What the team pack tests share: a small pack tree (a skill with a sub-folder, a rule in a
// role's namespace, the culture text, an MCP server whose environment holds a secret, a hook
// with its script), stub `claude` and `codex` programs that make detection report both
// installed, and the program started on them.
import { chmod, mkdir, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { startProgram } from './harness.mjs'

// With quotes, so its JSON- and TOML-escaped forms differ from it.
export const secretValue = 'tp-"secret"-7d41c9e2b3'
// How a preview shows a secret: its first two characters, four bullets, its length.
export const maskOf = (v) => `${[...v].slice(0, 2).join('')}••••${[...v].length}`

// The pack's files; `style` changes the rule's text (a new revision).
export function packFiles({ style = 'Use tabs.', serverCommand = 'kavra-docs-mcp' } = {}) {
  return {
    'teampack.yaml': 'name: Team Kit\nversion: 1.0.0\nnamespaces: [web]\nroles:\n  - id: dev\n    description: Developers\n    resources: {rules: [web]}\n  - id: ops\n',
    'skills/review/SKILL.md': '# review\nRead the diff first.\n',
    'skills/review/ref/list.md': '- tests pass\n',
    'rules/web/style.md': `${style}\n`,
    'culture.md': 'We ship small changes.\n',
    'mcp/mcp.yaml': `servers:\n  - name: docs\n    command: ${serverCommand}\n    args: ["--stdio"]\n    env: {DOCS_TOKEN: "\${DOCS_TOKEN}", DOCS_REGION: eu}\n`,
    'env/secrets.yaml': 'secrets:\n  - key: DOCS_TOKEN\n    description: The docs service token\n',
    'hooks/hooks.yaml': 'hooks:\n  - id: mark\n    event: user-prompt-submit\n    command: hooks/mark.sh\n    timeout: 20\n',
    'hooks/mark.sh': '#!/bin/sh\necho "$PPID" > "$HOME/team-hook-ran"\n',
  }
}

export async function writePack(dir, files = packFiles()) {
  for (const [rel, text] of Object.entries(files)) {
    const file = path.join(dir, rel)
    await mkdir(path.dirname(file), { recursive: true })
    await writeFile(file, text)
  }
}

// Stub tools first on PATH: detection finds them installed; nothing else runs them.
export async function writeStubs(fakebin) {
  await mkdir(fakebin, { recursive: true })
  const stubs = { claude: 'echo "2.1.0 (Claude Code)"', codex: 'echo "codex-cli 0.50.0"' }
  for (const [name, body] of Object.entries(stubs)) {
    await writeFile(path.join(fakebin, name), `#!/bin/sh\n${body}\n`)
    await chmod(path.join(fakebin, name), 0o755)
  }
}

// The program with the stubs on PATH, a pack folder and a Claude settings file of the user's.
export async function startWithPack(bin, cleanups, { prepare = null, extraEnv = {} } = {}) {
  let packDir = ''
  let fakebin = ''
  const started = await startProgram(bin, cleanups, extraEnv, 30_000, async (ctx) => {
    fakebin = path.join(ctx.tmp, 'fakebin')
    await writeStubs(fakebin)
    ctx.env.PATH = `${fakebin}:${ctx.env.PATH}`
    packDir = path.join(ctx.tmp, 'packs', 'team')
    await writePack(packDir)
    await mkdir(path.join(ctx.env.HOME, '.claude'), { recursive: true })
    await writeFile(path.join(ctx.env.HOME, '.claude', 'settings.json'), '{\n  "cleanupPeriodDays": 30\n}\n')
    if (prepare) await prepare({ ...ctx, fakebin, packDir })
  })
  return { ...started, packDir, fakebin, dataDir: path.join(started.env.APPDATA, 'kavra-deck') }
}

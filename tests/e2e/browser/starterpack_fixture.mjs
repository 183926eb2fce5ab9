// What the starter pack tests share: the program on a temporary HOME and APPDATA with a stub
// `claude` first on PATH (detection reports it installed) and the real `npx`, the user's
// Claude settings holding a theme and a deny rule of their own, and the official skills
// repository served by git http-backend over loopback TLS (its throw-away CA given to git by
// GIT_SSL_CAINFO) with doc-coauthoring and docx but no xlsx.
import { execFileSync, spawn } from 'node:child_process'
import { mkdir, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { startProgram, until } from './harness.mjs'
import { writeStubs } from './teampack_fixture.mjs'
import { freePort } from './ports.mjs'

export const userSettings = '{"theme": "dark", "permissions": {"deny": ["Read(./secrets/**)"]}}\n'

async function put(file, text) {
  await mkdir(path.dirname(file), { recursive: true })
  await writeFile(file, text)
}

// A loopback port nothing listens on, for a skills repository that refuses connections.
export const refusedPort = freePort

// Serves <root> (bare repositories) over https on a free loopback port; resolves with the
// http:// address it printed and the CA file.
export async function serveGit(tmp, root, cleanups) {
  const tls = path.join(tmp, 'tls')
  const server = spawn('python3', [path.join(import.meta.dirname, '..', 'skills', 'git_https.py'), 'serve', tls, root],
    { stdio: ['ignore', 'pipe', 'pipe'] })
  cleanups.push(() => server.kill('SIGKILL'))
  let out = ''
  server.stdout.setEncoding('utf8').on('data', (d) => (out += d))
  const served = await until('the https git server', () => /http:\/\/127\.0\.0\.1:\d+/.exec(out)?.[0], 30_000)
  return { served, ca: path.join(tls, 'ca.pem') }
}

// repo: 'serve' for the skills repository, or an address to use as it is.
export async function startWithStarterPacks(bin, cleanups, { repo = 'serve', settings = userSettings, appMode = '' } = {}) {
  const gitEnv = { PATH: process.env.PATH, GIT_CONFIG_NOSYSTEM: '1', GIT_CONFIG_GLOBAL: '/dev/null' }
  const git = (cwd, ...args) =>
    execFileSync('git', ['-c', 'user.name=e2e', '-c', 'user.email=e2e@example.invalid', ...args], { cwd, env: gitEnv })
      .toString()
      .trim()
  let scratch = ''
  const started = await startProgram(bin, cleanups, { GIT_CONFIG_NOSYSTEM: '1' }, 30_000, async ({ tmp, env, dataDir }) => {
    const fakebin = path.join(tmp, 'fakebin')
    await writeStubs(fakebin)
    env.PATH = `${fakebin}:${env.PATH}`
    // git's temporary clones land here, so the test sees only its own.
    scratch = path.join(tmp, 'scratch')
    await mkdir(scratch, { recursive: true })
    env.TMPDIR = scratch
    if (settings !== null) await put(path.join(env.HOME, '.claude', 'settings.json'), settings)
    if (appMode) await put(path.join(dataDir, 'app-settings.json'), JSON.stringify({ appMode }))
    if (repo === 'serve') {
      const seed = path.join(tmp, 'seed')
      await put(path.join(seed, 'skills', 'doc-coauthoring', 'SKILL.md'), '---\nname: doc-coauthoring\n---\nOutline first.\n')
      await put(path.join(seed, 'skills', 'docx', 'SKILL.md'), '---\nname: docx\n---\nWord files.\n')
      await put(path.join(seed, 'skills', 'docx', 'ooxml.md'), '# OOXML notes\n')
      await put(path.join(seed, 'skills', 'pdf', 'SKILL.md'), '---\nname: pdf\n---\n')
      git(seed, 'init', '-q', '-b', 'main')
      git(seed, 'add', '-A')
      git(seed, 'commit', '-q', '-m', 'skills')
      const srv = path.join(tmp, 'srv')
      await mkdir(srv, { recursive: true })
      git(srv, 'clone', '-q', '--bare', seed, 'skills.git')
      git(path.join(srv, 'skills.git'), 'config', 'uploadpack.allowFilter', 'true')
      const { served, ca } = await serveGit(tmp, srv, cleanups)
      env.KAVRA_SKILLS_REPO_URL = `${served.replace('http:', 'https:')}/skills.git`
      env.GIT_SSL_CAINFO = ca
    } else {
      env.KAVRA_SKILLS_REPO_URL = repo
    }
  })
  return { ...started, scratch, home: started.env.HOME, dataDir: path.join(started.env.APPDATA, 'kavra-deck') }
}

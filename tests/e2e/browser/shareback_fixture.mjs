// What the share-back tests share: the program started on a temporary HOME with stub `claude`
// and `codex` programs (detection reports both installed), a user skill and a sub-agent of Claude
// Code, a skill a team pack delivered (in the ledger) and one imported from a bundle, git's user
// name in HOME's .gitconfig, and a bare team repository reached as git@host:srv/team.git through a
// fake `ssh` that runs git's pack programs in the test's folder.
import { execFileSync } from 'node:child_process'
import { chmod, mkdir, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { startProgram } from './harness.mjs'
import { writeStubs } from './teampack_fixture.mjs'

// A GitHub-shaped token, so the redactor masks it.
export const ghToken = `ghp_${'a'.repeat(24)}B1x`
export const teamRepo = 'git@host:srv/team.git'

async function put(file, text) {
  await mkdir(path.dirname(file), { recursive: true })
  await writeFile(file, text)
}

// prepare({ tmp, env, gitRoot, seedRepo, git }), when given, runs last before the start.
export async function startWithShareBack(bin, cleanups, { prepare = null } = {}) {
  let gitRoot = ''
  let fakebin = ''
  const gitEnv = { PATH: process.env.PATH, GIT_CONFIG_NOSYSTEM: '1', GIT_CONFIG_GLOBAL: '/dev/null' }
  const git = (cwd, ...args) =>
    execFileSync('git', ['-c', 'user.name=e2e', '-c', 'user.email=e2e@example.invalid', ...args], { cwd, env: gitEnv })
      .toString()
      .trim()
  // A bare repository srv/<name> whose main branch holds a team pack manifest; mutate(seed) may
  // change the seed before it is pushed.
  const seedRepo = async (name, mutate = null) => {
    const seed = path.join(gitRoot, 'seeds', name)
    await put(path.join(seed, 'teampack.yaml'), 'name: team\n')
    await put(path.join(seed, 'skills', 'old', 'SKILL.md'), '# old\n')
    if (mutate) await mutate(seed)
    git(path.join(gitRoot, 'srv'), 'init', '-q', '--bare', '-b', 'main', name)
    git(seed, 'init', '-q', '-b', 'main')
    git(seed, 'add', '-A')
    git(seed, 'commit', '-q', '-m', 'seed')
    git(seed, 'push', '-q', path.join(gitRoot, 'srv', name), 'main')
  }
  const started = await startProgram(bin, cleanups, { GIT_CONFIG_NOSYSTEM: '1' }, 30_000, async ({ tmp, env, dataDir }) => {
    fakebin = path.join(tmp, 'fakebin')
    await writeStubs(fakebin)
    env.PATH = `${fakebin}:${env.PATH}`
    delete env.GIT_CONFIG_GLOBAL
    gitRoot = path.join(tmp, 'git')
    await put(path.join(fakebin, 'ssh'), `#!/bin/sh\nfor last; do :; done\ncd '${gitRoot}' && exec sh -c "$last"\n`)
    await chmod(path.join(fakebin, 'ssh'), 0o755)
    await mkdir(path.join(gitRoot, 'srv'), { recursive: true })
    await seedRepo('team.git')

    const home = env.HOME
    await put(path.join(home, '.gitconfig'), '[user]\n\tname = Ann Lee\n\temail = ann@example.invalid\n')
    const skills = path.join(home, '.claude', 'skills')
    await put(path.join(skills, 'review', 'SKILL.md'), `# review\nCall the API with ${ghToken} first.\n`)
    await put(path.join(skills, 'review', 'check.sh'), '#!/bin/sh\necho checked\n')
    await put(path.join(home, '.claude', 'agents', 'helper.md'), '---\nname: helper\n---\nAnswer briefly.\n')
    await put(path.join(skills, 'packed', 'SKILL.md'), '# from the team pack\n')
    await put(path.join(skills, 'packed', 'ref.md'), 'delivered\n')
    await put(path.join(skills, 'imported', 'SKILL.md'), '# from a bundle\n')
    await put(path.join(skills, 'binary', 'SKILL.md'), '# binary\n')
    await put(path.join(skills, 'binary', 'blob.md'), 'a\u0000b')
    await put(path.join(skills, 'huge', 'SKILL.md'), '# huge\n')
    await put(path.join(skills, 'huge', 'big.md'), 'x'.repeat(1_048_577))
    await put(path.join(dataDir, 'teampack', 'ledger.json'), JSON.stringify({
      version: 1,
      entries: [{ path: path.join(skills, 'packed', 'ref.md'), kind: 'skill', name: 'packed', tool: 'claude', mode: 'file', hash: 'x', sourceId: 'src' }],
    }))
    await put(path.join(dataDir, 'bundle-imports.json'), JSON.stringify([
      { id: 'imp-1', bundleName: 'kit', importedAt: '2026-01-01T00:00:00Z', items: [{ type: 'skill', name: 'Imported', localId: 'imported' }] },
    ]))
    if (prepare) await prepare({ tmp, env, gitRoot, seedRepo, git })
  })
  return { ...started, gitRoot, fakebin, git, seedRepo, dataDir: path.join(started.env.APPDATA, 'kavra-deck') }
}

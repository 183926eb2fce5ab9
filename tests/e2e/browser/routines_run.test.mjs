// Routines at work in the real program over /rpc and /events: each routine method puts
// routine:event on the stream, an assist routine without a folder is refused, a digest run
// ends with its routine_done notice, assist and distill runs with the fake agent (a stop, a
// success with its thread and cost, a pending distillation and its notice), and a commit in a
// watched repository starting a run within 35 s.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck FAKE_AGENT_BIN=<build>/tests/e2e/fakeagent/fakeagent \
//     node --test routines_run.test.mjs
import { chmod, mkdir, writeFile } from 'node:fs/promises'
import { createServer } from 'node:http'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { listenEvents, requireProgram, runCLI, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const fakeAgent = process.env.FAKE_AGENT_BIN || ''
const waitMs = 60_000

// The routine:event payloads on the stream so far, oldest first.
function routineEvents(stream) {
  const out = []
  for (const block of stream.text.split('\n\n')) {
    const lines = block.split('\n')
    if (!lines.includes('event: routine:event')) continue
    const data = lines.filter((l) => l.startsWith('data: ')).map((l) => l.slice(6)).join('\n')
    let v = JSON.parse(data)
    if (Array.isArray(v)) v = v[0]
    out.push(v)
  }
  return out
}

// A loopback Slack incoming webhook; the bodies it got, in order.
async function fakeSlack(cleanups) {
  const seen = []
  const server = createServer((req, res) => {
    let body = ''
    req.setEncoding('utf8')
    req.on('data', (d) => (body += d))
    req.on('end', () => {
      seen.push(body)
      res.writeHead(200, { 'Content-Type': 'text/plain' })
      res.end('ok')
    })
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => new Promise((resolve) => server.close(resolve)))
  return { seen, url: `http://127.0.0.1:${server.address().port}/services/T000/B000/HOOK` }
}

test('routine methods, runs and notices, and a watched repository', async (t) => {
  if (!fakeAgent) {
    t.skip('FAKE_AGENT_BIN is not set')
    return
  }
  const cleanups = []
  try {
    const bin = requireProgram()
    let scenarioFile = ''
    let proj = ''
    let work = ''
    let watched = ''
    const gitEnv = { ...process.env }
    const slack = await fakeSlack(cleanups)
    const { url, env, child } = await startProgram(bin, cleanups, {}, 30_000, async ({ tmp, env, dataDir }) => {
      // Notices go out to the Slack fake (loading takes the file as it is; saving would ask for https).
      await mkdir(dataDir, { recursive: true })
      await writeFile(path.join(dataDir, 'notify.json'), JSON.stringify({ enabled: true, slack: { webhookUrl: slack.url } }))
      // The fake agent as claude; the file names the scenario of the next start.
      const fakebin = path.join(tmp, 'fakebin')
      await mkdir(fakebin, { recursive: true })
      scenarioFile = path.join(tmp, 'scenario')
      await writeFile(scenarioFile, 'slow')
      await writeFile(path.join(fakebin, 'claude'),
        `#!/bin/sh\nFAKE_AGENT_SCENARIO=$(cat '${scenarioFile}') exec '${fakeAgent}' "$@"\n`)
      await chmod(path.join(fakebin, 'claude'), 0o755)
      Object.assign(env, { PATH: `${fakebin}:${env.PATH}` })
      // A project with a session of today, for the distillation.
      proj = path.join(tmp, 'proj')
      await mkdir(proj, { recursive: true })
      const dir = path.join(env.HOME, '.claude', 'projects', proj.replaceAll('/', '-'))
      await mkdir(dir, { recursive: true })
      await writeFile(path.join(dir, 's1.jsonl'), JSON.stringify({ type: 'user', cwd: proj, timestamp: new Date().toISOString(), message: { role: 'user', content: '例程用什么存' } }) + '\n')
      work = path.join(tmp, 'work')
      await mkdir(work, { recursive: true })
      watched = path.join(tmp, 'watched')
      await mkdir(watched, { recursive: true })
      Object.assign(gitEnv, {
        HOME: env.HOME, GIT_CONFIG_NOSYSTEM: '1', GIT_CONFIG_GLOBAL: path.join(tmp, 'gitconfig'),
        GIT_AUTHOR_NAME: 't', GIT_AUTHOR_EMAIL: 't@example.invalid', GIT_COMMITTER_NAME: 't', GIT_COMMITTER_EMAIL: 't@example.invalid',
      })
    })
    const token = env.KAVRA_SHELL_TOKEN
    const rpc = shellRPC(url, token)
    const stream = await listenEvents(url, token, cleanups)
    await fetch(`${new URL(url).origin}/emit`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ event: 'frontend:ready' }),
    })
    const explain = () => `\n--- events ---\n${JSON.stringify(routineEvents(stream))}${child.describe()}`
    const git = async (...args) => {
      const r = await runCLI('git', ['-C', watched, ...args], gitEnv, watched, 30_000)
      assert.equal(r.code, 0, `git ${args.join(' ')}: ${r.stderr}`)
    }
    const eventSeen = (what, pred) => until(what, () => routineEvents(stream).find(pred), waitMs).catch((e) => assert.fail(e.message + explain()))
    const finished = (routineId, runId) => until(`run ${runId} to end`, async () => {
      const runs = await rpc('RoutineRuns', routineId, 0)
      const r = runs.find((x) => x.id === runId)
      return r && r.status !== 'running' ? r : null
    }, waitMs).catch((e) => assert.fail(e.message + explain()))
    const notice = (runId) => until(`the routine_done notice of ${runId}`, async () =>
      (await rpc('GetRecentNotifications')).find((n) => n.kind === 'routine_done' && n.id === runId), waitMs)

    // A repository watched for commits; the state at saving is the baseline.
    await git('init', '-q', '-b', 'main')
    await writeFile(path.join(watched, 'a.txt'), 'one\n')
    await git('add', '-A')
    await git('commit', '-q', '-m', 'base')
    const watch = await rpc('RoutineSave', {
      name: '提交后摘要', enabled: true, notify: false,
      schedule: { kind: 'event', event: { kind: 'git_commit', path: watched, cooldownMinutes: 1 } },
      action: { kind: 'digest', digestDays: 1 },
    })
    assert.deepEqual(await rpc('RoutineRuns', watch.id, 0), [])
    await writeFile(path.join(watched, 'a.txt'), 'two\n')
    await git('commit', '-q', '-am', 'second')
    const committedAt = Date.now()

    // No folder and no remembered one: refused.
    assert.equal((await rpc('AssistGetSettings')).lastCwd, '')
    await assert.rejects(rpc('RoutineSave', {
      name: '无目录', enabled: true, schedule: { kind: 'daily', at: '09:00' }, action: { kind: 'assist', prompt: 'x' },
    }), /请选择助手要工作的目录/)

    // A digest run: its summary is the digest, its notice on the bus.
    const digest = await rpc('RoutineSave', {
      name: '摘要', enabled: true, notify: true, schedule: { kind: 'manual' }, action: { kind: 'digest', digestDays: 7 },
    })
    await eventSeen('the saved digest routine', (u) => u.routine?.id === digest.id && !u.run)
    const digestRun = await rpc('RoutineRunNow', digest.id)
    assert.equal(digestRun.trigger, 'manual')
    await eventSeen('the digest run started', (u) => u.run?.id === digestRun.id && u.run.status === 'running')
    const doneDigest = await finished(digest.id, digestRun.id)
    const preview = await rpc('RoutinePreviewDigest', 7)
    assert.equal(doneDigest.status, 'success', JSON.stringify(doneDigest))
    assert.equal(doneDigest.summary, `${preview.title}\n${preview.body}`)
    assert.equal(doneDigest.costUsd, 0)
    const digestNotice = await notice(digestRun.id)
    assert.equal(digestNotice.title, '例程「摘要」完成')
    assert.equal(digestNotice.severity, 'success')
    assert.equal(digestNotice.body, doneDigest.summary)
    await until('the digest notice at the Slack fake', () => slack.seen.some((b) => b.includes('例程「摘要」完成')), waitMs)

    // An assist run stopped while the agent works.
    const assist = await rpc('RoutineSave', {
      name: '整理', enabled: true, notify: true, schedule: { kind: 'manual' },
      action: { kind: 'assist', prompt: '整理 TODO', cwd: `${work}/./` },
    })
    assert.equal(assist.action.cwd, work)
    const slowRun = await rpc('RoutineRunNow', assist.id)
    await until('the assistant task to start', async () => (await rpc('RoutineList')).find((r) => r.id === assist.id)?.running, waitMs)
    await rpc('RoutineStop', assist.id)
    await eventSeen('the stopped run', (u) => u.run?.id === slowRun.id && u.run.status === 'failed')
    const stopped = await finished(assist.id, slowRun.id)
    assert.equal(stopped.error, '已停止', JSON.stringify(stopped))
    await until('the stopped run let go', async () => !(await rpc('RoutineList')).find((r) => r.id === assist.id)?.running, waitMs)
    await assert.rejects(rpc('RoutineStop', assist.id), /这个例程当前没有在运行/)

    // The same routine with an agent that answers: success with its thread and cost.
    await writeFile(scenarioFile, '')
    const okRun = await rpc('RoutineRunNow', assist.id)
    const ok = await finished(assist.id, okRun.id)
    assert.equal(ok.status, 'success', JSON.stringify(ok))
    assert.ok(ok.threadId, JSON.stringify(ok))
    assert.equal(ok.costUsd, 0.0125)
    assert.equal(ok.summary, 'echo: 整理 TODO')
    const thread = await rpc('AssistGetThread', ok.threadId)
    assert.equal(thread.thread.cwd, work)
    const okNotice = await notice(okRun.id)
    assert.equal(okNotice.body, 'echo: 整理 TODO\n花费 $0.01')
    assert.equal(okNotice.project, 'work')

    // A distillation: the candidates wait under the run id, the notice previews them.
    await writeFile(scenarioFile, 'memory')
    await rpc('ReindexConversations')
    const distill = await rpc('RoutineSave', {
      name: '沉淀', enabled: true, notify: true, schedule: { kind: 'manual' },
      action: { kind: 'distill', cwd: proj, distillDays: 1 },
    })
    // No instruction file yet: the first target listed.
    assert.equal(distill.action.memoryTarget, 'quarn')
    const distillRun = await rpc('RoutineRunNow', distill.id)
    const distilled = await finished(distill.id, distillRun.id)
    assert.equal(distilled.status, 'success', JSON.stringify(distilled))
    assert.equal(distilled.pendingId, distillRun.id)
    const pending = await rpc('DistillPendingList')
    assert.ok(pending.some((p) => p.id === distillRun.id), JSON.stringify(pending))
    const distillNotice = await notice(distillRun.id)
    assert.ok(distillNotice.body.startsWith(`${distilled.summary}\n· `), distillNotice.body)
    assert.ok(distillNotice.body.includes('用 SQLite 存例程'), distillNotice.body)
    assert.ok(distillNotice.body.endsWith(`\n请到 Deck「自动化」页审阅确认,确认后才会写入项目说明文件。\n花费 $${distilled.costUsd.toFixed(2)}`), distillNotice.body)

    // Deleting puts the id on the stream.
    await rpc('RoutineDelete', digest.id)
    await eventSeen('the deleted routine', (u) => u.deleted === digest.id)
    assert.ok(!(await rpc('RoutineList')).some((r) => r.id === digest.id))

    // The commit made after saving starts the watched routine.
    const fired = await until('a run of the watched routine', async () => (await rpc('RoutineRuns', watch.id, 0))[0], waitMs)
      .catch((e) => assert.fail(e.message + explain()))
    assert.equal(fired.trigger, 'event')
    assert.ok(fired.triggerDetail?.startsWith('有新提交'), JSON.stringify(fired))
    const after = Date.parse(fired.startedAt) - committedAt
    assert.ok(after <= 35_000, `the run started ${after} ms after the commit`)
  } finally {
    await runCleanups(cleanups)
  }
})

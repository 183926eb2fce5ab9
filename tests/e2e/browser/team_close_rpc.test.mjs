// Closing the window while the team is shared, over the web shell: `POST /close` stands for the
// window's close button. With sharing off the program ends at once; with sharing on and two members
// it stays, asks on /events ("team:close-request"), and the answers come through TeamResolveClose:
// the refusals and a cancel that keeps sharing, then "stop-quit" that stops sharing, frees the
// door's port and ends the program (and its engine) with exit code 0.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test team_close_rpc.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { listenEvents, until } from './harness.mjs'
import { listeners, processRuns } from './team_harness.mjs'
import { withCleanups } from './team_e2e_util.mjs'
import { captainWithMembers, closeWindow } from './team_close_util.mjs'

const ask = 'event: team:close-request\ndata: {"members":2,"tray":false}\n'
const count = (text, what) => text.split(what).length - 1

test('closing while shared asks first; cancel keeps sharing, stop-quit ends the program', withCleanups(async (cleanups) => {
  // Sharing off: the close ends the program at once.
  const c = await captainWithMembers(cleanups, {
    onFirstProgram: async (first) => {
      assert.equal(await closeWindow(first.url, first.env.KAVRA_SHELL_TOKEN), true)
      const status = await first.child.exited
      assert.equal(status.code, 0, first.child.describe())
    },
  })
  const { rpc, env, url, child, doorPort, engine } = c
  const token = env.KAVRA_SHELL_TOKEN
  const events = await listenEvents(url, token, cleanups)
  const o = await rpc('TeamStartSharing')
  assert.equal(o.sharing, true)

  // Sharing on: the window stays and the question is asked once.
  assert.equal(await closeWindow(url, token), false)
  await until('the close request on /events', () => events.text.includes(ask), 30_000)
  assert.equal(await closeWindow(url, token), false)

  await assert.rejects(rpc('TeamResolveClose', 'tray'),
    { message: 'TeamResolveClose: 这台电脑上没有系统托盘,窗口收起后没法再打开。下一步:选「停止分享并退出」,或「取消」回到窗口' })
  await assert.rejects(rpc('TeamResolveClose', 'bogus'),
    { message: 'TeamResolveClose: 不认识的关闭选项「bogus」。下一步:关掉这个对话框,再关闭一次窗口重新选择' })
  await rpc('TeamResolveClose', 'cancel')
  // The dialog's wait ends after the answer; then "tray" has nothing to answer.
  await until('the dialog closed', async () => {
    try {
      await rpc('TeamResolveClose', 'tray')
      return false
    } catch (err) {
      return err.message === 'TeamResolveClose: 这次确认已过期。下一步:重新关闭窗口,再选一次'
    }
  }, 30_000)
  await rpc('TeamResolveClose', 'cancel')
  assert.equal(child.status, null)
  assert.equal((await rpc('TeamOverview')).sharing, true)
  assert.deepEqual(await listeners(doorPort), [`127.0.0.1:${doorPort}`])
  assert.equal(count(events.text, 'event: team:close-request\n'), 1, events.text)
  assert.equal(count(events.text, 'team:close-request-expired'), 0, events.text)

  // A new close and "stop-quit": sharing off, the door's port free, the program and its engine gone.
  const enginePid = await engine.pid()
  assert.ok(await processRuns(enginePid))
  assert.equal(await closeWindow(url, token), false)
  await until('the second close request', () => count(events.text, ask) === 2, 30_000)
  await rpc('TeamResolveClose', 'stop-quit').catch((err) => {
    // The answer may race the program's exit; the exit below is what counts.
    if (!/fetch failed|ECONNRESET|socket/.test(String(err.message) + String(err.cause))) throw err
  })
  let timer
  const status = await Promise.race([child.exited, new Promise((resolve) => (timer = setTimeout(() => resolve(null), 30_000)))])
  clearTimeout(timer)
  assert.ok(status, 'the program did not exit after stop-quit' + child.describe())
  assert.equal(status.code, 0, child.describe())
  assert.deepEqual(await listeners(doorPort), [])
  await until('the engine stopped', async () => !(await processRuns(enginePid)), 30_000)
}))

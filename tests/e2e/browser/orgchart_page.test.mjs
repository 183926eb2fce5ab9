// The Org chart page of the real program in headless Chromium, in the enterprise mode: a
// department and a sub-department are created, an employee added, edited, deactivated and
// reactivated, a move of a department under its own sub-department is refused on the page and
// changes nothing, a CSV import with one bad row shows its counts and the row in the error
// table, and the page leaves the navigation once the personal mode is chosen.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test orgchart_page.test.mjs
import { readFile } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const pageMs = 60_000

test('org chart page: departments, employees, a refused move and a CSV import', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function run(cleanups) {
  const prog = await startProgram(requireProgram(), cleanups)
  cleanups.push(() => prog.child.stop(15_000))
  const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
  const dataDir = path.join(prog.env.APPDATA, 'kavra-deck')
  // The chart is the enterprise's: that mode is chosen before the page opens.
  await rpc('SetAppMode', 'enterprise')

  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const nav = (label) => testid('nav').getByText(label, { exact: true }).click({ timeout: pageMs })
  const shown = (id, text) => testid(id).getByText(text, { exact: true }).waitFor({ timeout: pageMs })
  const choose = async (id, option) => {
    await testid(id).locator('.n-base-selection').click({ timeout: pageMs })
    await page.locator('.n-base-select-option').filter({ hasText: option }).first().click({ timeout: pageMs })
  }

  const opened = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(opened?.status(), 200, explain())
  await nav('组织架构')
  await testid('page-title').getByText('组织架构', { exact: true }).waitFor({ timeout: pageMs })
  await testid('dept-empty').waitFor({ timeout: pageMs })

  // A department, then a sub-department under it (the new one is the chosen one).
  await testid('dept-new-name').locator('input').fill('Eng')
  await clickWhenReady(testid('dept-create'))
  await shown('dept-name-dept_1', 'Eng')
  await testid('dept-edit').waitFor({ timeout: pageMs })
  await testid('dept-new-name').locator('input').fill('Team')
  await clickWhenReady(testid('dept-create'))
  await shown('dept-name-dept_2', 'Team')
  const tree = await rpc('GetDepartmentTree')
  assert.deepEqual(tree.map((n) => [n.department.id, n.department.costCenter, n.children.map((c) => c.department.id)]), [['dept_1', 'dept_1', ['dept_2']]])

  // An employee of Eng.
  await clickWhenReady(testid('dept-row-dept_1'))
  await shown('emp-heading', '「Eng」的员工')
  await clickWhenReady(testid('emp-add'))
  await testid('emp-form-email').locator('input').fill('ann@x.com')
  await testid('emp-form-name').locator('input').fill('Ann')
  await clickWhenReady(testid('emp-form-save'))
  await shown('emp-name-emp_3', 'Ann')
  await shown('dept-count-dept_1', '1')
  assert.deepEqual(
    (({ id, email, departmentId, role, active }) => ({ id, email, departmentId, role, active }))(await rpc('FindEmployeeByEmail', 'ANN@x.com')),
    { id: 'emp_3', email: 'ann@x.com', departmentId: 'dept_1', role: 'employee', active: true },
  )

  // Edited into another role, deactivated (it leaves the active list) and reactivated.
  await clickWhenReady(testid('emp-edit-emp_3'))
  await choose('emp-form-role', '组长')
  await clickWhenReady(testid('emp-form-save'))
  await shown('emp-role-emp_3', '组长')
  await clickWhenReady(testid('emp-toggle-emp_3'))
  await testid('emp-name-emp_3').waitFor({ state: 'detached', timeout: pageMs })
  await testid('emp-inactive').click({ timeout: pageMs })
  await shown('emp-status-emp_3', '已停用')
  await clickWhenReady(testid('emp-toggle-emp_3'))
  await shown('emp-status-emp_3', '在职')
  assert.equal((await rpc('FindEmployeeByEmail', 'ann@x.com')).role, 'team_lead')

  // Eng under its own sub-department: refused on the page, nothing moved.
  const before = await readFile(path.join(dataDir, 'orgsync.json'), 'utf8')
  await choose('dept-edit-parent', 'Team · dept_2')
  await clickWhenReady(testid('dept-save'))
  await testid('dept-problem').getByText('不能把部门移到它自己或它的下级部门之下，什么也没有改', { exact: false }).waitFor({ timeout: pageMs })
  assert.equal(await readFile(path.join(dataDir, 'orgsync.json'), 'utf8'), before)
  assert.equal((await rpc('GetDepartmentTree'))[0].department.id, 'dept_1')
  // The tree still shows Team under Eng.
  const indent = async (id) => testid(`dept-row-${id}`).evaluate((el) => el.style.paddingLeft)
  assert.equal(await indent('dept_1'), '8px')
  assert.equal(await indent('dept_2'), '26px')

  // A CSV import into the chosen department, with one row naming no known department.
  await clickWhenReady(testid('csv-open'))
  await testid('csv-default-dept').getByText('Eng').waitFor({ timeout: pageMs })
  await testid('csv-text').locator('textarea').fill('Email,Name,Department,Role\nbo@x.com,Bo,,\ncy@x.com,Cy,nope,\nANN@x.com,,team,FINANCE\n')
  await clickWhenReady(testid('csv-run'))
  await shown('csv-created', '1')
  await shown('csv-updated', '1')
  await shown('csv-skipped', '0')
  await shown('csv-failed', '1')
  await shown('csv-error-line-3', '3')
  await shown('csv-error-reason-3', '部门「nope」不存在')
  assert.equal(await testid('csv-errors').locator('tbody tr').count(), 1)
  const imported = await rpc('ListEmployees', '', false)
  assert.deepEqual(
    imported.map((e) => [e.email, e.departmentId, e.role]).sort(),
    [['ann@x.com', 'dept_2', 'finance'], ['bo@x.com', 'dept_1', 'employee']],
  )
  await page.keyboard.press('Escape')
  // The counts of the tree follow the import.
  await shown('dept-count-dept_1', '1')
  await shown('dept-count-dept_2', '1')

  // A personal install keeps no chart: the page leaves the navigation.
  await rpc('SetAppMode', 'personal')
  await page.reload({ waitUntil: 'domcontentloaded', timeout: pageMs })
  await testid('nav').getByText('首页', { exact: true }).waitFor({ timeout: pageMs })
  await until('the navigation without the org chart', async () =>
    (await testid('nav').getByText('系统', { exact: true }).count()) === 1 && (await testid('nav').getByText('组织架构', { exact: true }).count()) === 0, pageMs)
  assert.deepEqual(pageLog, [], explain())
}

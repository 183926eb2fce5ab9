import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn() }))
vi.mock('../bridge', () => bridge)

import { BackendError } from '../bridge/errors'
import { lang } from '../i18n'
import OrgChartPage from './OrgChartPage.vue'
import { byTestId, clickConfirmed, mountPage, typeInto, until } from './testing'

type Dept = { id: string; parentId: string; name: string; costCenter: string }
type Emp = { id: string; email: string; displayName: string; departmentId: string; role: string; active: boolean; managerId?: string }

// A small chart behind the mocked bridge, refusing what the program refuses.
let depts: Dept[]
let emps: Emp[]
let treeError: string
let importAnswer: unknown
const dept = (id: string, name: string, parentId = ''): Dept => ({ id, parentId, name, costCenter: id })
const emp = (id: string, email: string, departmentId: string, over: Partial<Emp> = {}): Emp => ({
  id, email, displayName: email.split('@')[0]!, departmentId, role: 'employee', active: true, ...over,
})
function tree(parent = ''): unknown[] {
  return depts
    .filter((d) => d.parentId === parent)
    .map((d) => ({ department: { ...d }, children: tree(d.id), employeeCount: emps.filter((e) => e.departmentId === d.id).length }))
}
const isBelow = (id: string, ancestor: string): boolean => {
  for (let cur = id; cur !== ''; cur = depts.find((d) => d.id === cur)?.parentId ?? '') if (cur === ancestor) return true
  return false
}

beforeEach(() => {
  document.body.innerHTML = ''
  lang.value = 'zh'
  depts = [dept('dept_1', 'Eng'), dept('dept_2', 'Team', 'dept_1'), dept('dept_3', 'Ops')]
  emps = [emp('emp_4', 'ann@x.com', 'dept_1', { displayName: 'Ann' }), emp('emp_5', 'old@x.com', 'dept_1', { active: false })]
  treeError = ''
  importAnswer = { created: 1, updated: 1, skipped: 0, errorRows: [{ lineNumber: 4, email: 'c@x.com', reason: 'department "nope" not found' }, { lineNumber: 5, email: '', reason: 'missing email' }] }
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    switch (method) {
      case 'GetDepartmentTree':
        if (treeError) throw new BackendError(treeError)
        return tree()
      case 'ListEmployees': {
        const [d, activeOnly] = args as [string, boolean]
        // Copies, as records off the wire are.
        return emps.filter((e) => (d === '' || e.departmentId === d) && (!activeOnly || e.active)).map((e) => ({ ...e }))
      }
      case 'CreateDepartment': {
        const d = args[0] as Dept
        const made = { ...d, id: `dept_${depts.length + 10}` }
        if (!made.costCenter) made.costCenter = made.id
        depts.push(made)
        return made
      }
      case 'UpdateDepartment': {
        const d = args[0] as Dept
        if (d.parentId && isBelow(d.parentId, d.id)) throw new BackendError(`cycle detected — cannot reparent "${d.id}" under itself`)
        const stored = depts.find((x) => x.id === d.id)!
        Object.assign(stored, { name: d.name || stored.name, costCenter: d.costCenter || stored.costCenter, parentId: d.parentId })
        return { ...stored }
      }
      case 'DeleteDepartment': {
        const id = args[0] as string
        const held = emps.find((e) => e.departmentId === id)
        if (held) throw new BackendError(`department "${id}" has employee "${held.id}" — reassign first`)
        depts = depts.filter((d) => d.id !== id)
        return null
      }
      case 'CreateEmployee': {
        const e = args[0] as Emp
        const made = { ...e, id: `emp_${emps.length + 10}`, active: true }
        emps.push(made)
        return made
      }
      case 'UpdateEmployee': {
        const e = args[0] as Emp
        const stored = emps.find((x) => x.id === e.id)!
        Object.assign(stored, { displayName: e.displayName || stored.displayName, role: e.role || stored.role, departmentId: e.departmentId || stored.departmentId })
        return { ...stored }
      }
      case 'DeactivateEmployee':
      case 'ReactivateEmployee':
        emps.find((x) => x.id === args[0])!.active = method === 'ReactivateEmployee'
        return null
      case 'ImportEmployeesCSV':
        return importAnswer
      default:
        return null
    }
  })
})

const calls = (method: string) => bridge.call.mock.calls.filter((c) => c[0] === method).map((c) => c.slice(1))
const text = (root: HTMLElement, id: string) => byTestId(root, id)?.textContent?.trim()

// Picks an option of the select with the test id by its shown text.
async function choose(root: HTMLElement, id: string, label: RegExp): Promise<void> {
  byTestId(root, id)!.querySelector<HTMLElement>('.n-base-selection')!.click()
  const option = await until(() => {
    const o = [...document.querySelectorAll<HTMLElement>('.n-base-select-option')].find((x) => label.test(x.textContent ?? ''))
    if (!o) throw new Error(`no option ${label} in ${id}`)
    return o
  })
  option.click()
}

async function opened() {
  const el = mountPage(OrgChartPage)
  await until(() => expect(text(el, 'dept-name-dept_2')).toBe('Team'))
  return el
}

describe('Org chart page', () => {
  it('shows the tree with each department’s own employee count and its employees when chosen', async () => {
    const el = await opened()
    expect(text(el, 'dept-count-dept_1')).toBe('2')
    expect(text(el, 'dept-count-dept_2')).toBe('0')
    // The sub-department sits deeper than its parent.
    expect(byTestId(el, 'dept-row-dept_2')!.style.paddingLeft).toBe('26px')
    expect(byTestId(el, 'dept-row-dept_1')!.style.paddingLeft).toBe('8px')
    // Every department's active employees before one is chosen.
    await until(() => expect(calls('ListEmployees')[0]).toEqual(['', true]))

    byTestId(el, 'dept-row-dept_1')!.click()
    await until(() => expect(calls('ListEmployees').at(-1)).toEqual(['dept_1', true]))
    await until(() => expect(text(el, 'emp-name-emp_4')).toBe('Ann'))
    expect(byTestId(el, 'emp-name-emp_5')).toBeNull()
    byTestId(el, 'emp-inactive')!.click()
    await until(() => expect(text(el, 'emp-status-emp_5')).toBe('已停用'))
    expect(calls('ListEmployees').at(-1)).toEqual(['dept_1', false])
  })

  it('creates a department under the chosen one and an employee in it', async () => {
    const el = await opened()
    byTestId(el, 'dept-row-dept_3')!.click()
    await until(() => expect(byTestId(el, 'dept-edit')).not.toBeNull())
    typeInto(el, 'dept-new-name', 'Night shift')
    byTestId(el, 'dept-create')!.click()
    await until(() => expect(text(el, 'dept-name-dept_13')).toBe('Night shift'))
    expect(calls('CreateDepartment')).toEqual([[{ id: '', name: 'Night shift', parentId: 'dept_3', costCenter: '' }]])
    expect(text(el, 'dept-notice')).toContain('已新建部门「Night shift」（dept_13）')

    // The new department is the chosen one: a new employee goes into it.
    await until(() => expect(text(el, 'emp-heading')).toBe('「Night shift」的员工'))
    byTestId(el, 'emp-add')!.click()
    await until(() => expect(byTestId(document.body, 'emp-form-email')).not.toBeNull())
    typeInto(document.body, 'emp-form-email', ' bo@x.com ')
    typeInto(document.body, 'emp-form-name', 'Bo')
    await choose(document.body, 'emp-form-role', /^财务$/)
    byTestId(document.body, 'emp-form-save')!.click()
    await until(() => expect(text(el, 'emp-name-emp_12')).toBe('Bo'))
    expect(calls('CreateEmployee')).toEqual([
      [{ id: '', email: 'bo@x.com', displayName: 'Bo', role: 'finance', departmentId: 'dept_13', managerId: '', active: true }],
    ])
    expect(text(el, 'emp-role-emp_12')).toBe('财务')
    await until(() => expect(text(el, 'dept-count-dept_13')).toBe('1'))
  })

  it('edits an employee without sending the address, and deactivates and reactivates one', async () => {
    const el = await opened()
    await until(() => expect(byTestId(el, 'emp-edit-emp_4')).not.toBeNull())
    byTestId(el, 'emp-edit-emp_4')!.click()
    await until(() => expect(byTestId(document.body, 'emp-form-name')).not.toBeNull())
    expect(byTestId(document.body, 'emp-form-email')!.querySelector('input')!.disabled).toBe(true)
    await choose(document.body, 'emp-form-dept', /Ops/)
    byTestId(document.body, 'emp-form-save')!.click()
    await until(() => expect(calls('UpdateEmployee')).toHaveLength(1))
    expect(calls('UpdateEmployee')[0]).toEqual([{ id: 'emp_4', email: '', displayName: 'Ann', role: 'employee', departmentId: 'dept_3', managerId: '', active: true }])
    await until(() => expect(text(el, 'dept-count-dept_3')).toBe('1'))

    byTestId(el, 'emp-toggle-emp_4')!.click()
    await until(() => expect(calls('DeactivateEmployee')).toEqual([['emp_4']]))
    await until(() => expect(byTestId(el, 'emp-name-emp_4')).toBeNull())
    byTestId(el, 'emp-inactive')!.click()
    await until(() => expect(text(el, 'emp-toggle-emp_4')).toBe('重新启用'))
    byTestId(el, 'emp-toggle-emp_4')!.click()
    await until(() => expect(calls('ReactivateEmployee')).toEqual([['emp_4']]))
    await until(() => expect(text(el, 'emp-status-emp_4')).toBe('在职'))
  })

  it('shows a refused move plainly and keeps the tree as it was', async () => {
    const el = await opened()
    byTestId(el, 'dept-row-dept_1')!.click()
    await until(() => expect(byTestId(el, 'dept-edit')).not.toBeNull())
    await choose(el, 'dept-edit-parent', /Team · dept_2/)
    byTestId(el, 'dept-save')!.click()
    await until(() => expect(text(el, 'dept-problem')).toContain('不能把部门移到它自己或它的下级部门之下，什么也没有改'))
    expect(calls('UpdateDepartment')).toEqual([[{ id: 'dept_1', name: 'Eng', costCenter: 'dept_1', parentId: 'dept_2' }]])
    expect(byTestId(el, 'dept-row-dept_1')!.style.paddingLeft).toBe('8px')

    // A move to the top level and a new cost centre are taken.
    byTestId(el, 'dept-row-dept_2')!.click()
    await until(() => expect(byTestId(el, 'dept-edit-cost')).not.toBeNull())
    await choose(el, 'dept-edit-parent', /顶层/)
    typeInto(el, 'dept-edit-cost', 'CC-7')
    byTestId(el, 'dept-save')!.click()
    await until(() => expect(byTestId(el, 'dept-row-dept_2')!.style.paddingLeft).toBe('8px'))
    expect(calls('UpdateDepartment')[1]).toEqual([{ id: 'dept_2', name: 'Team', costCenter: 'CC-7', parentId: '' }])
    expect(text(el, 'dept-notice')).toContain('成本中心 CC-7')
  })

  it('asks before a delete and shows why the chart kept the department', async () => {
    const el = await opened()
    byTestId(el, 'dept-row-dept_1')!.click()
    await until(() => expect(byTestId(el, 'dept-delete')).not.toBeNull())
    await clickConfirmed(el, 'dept-delete')
    await until(() => expect(text(el, 'dept-problem')).toContain('部门 dept_1 里还有员工 emp_4（已停用的也算），不能删除'))
    expect(byTestId(el, 'dept-row-dept_1')).not.toBeNull()

    byTestId(el, 'dept-row-dept_3')!.click()
    await until(() => expect(text(el, 'dept-edit')).toContain('Ops'))
    await clickConfirmed(el, 'dept-delete')
    await until(() => expect(byTestId(el, 'dept-row-dept_3')).toBeNull())
    expect(calls('DeleteDepartment')).toEqual([['dept_1'], ['dept_3']])
    expect(byTestId(el, 'dept-edit')).toBeNull()
  })

  it('imports CSV with the chosen department as default and lists the rows that failed', async () => {
    const el = await opened()
    byTestId(el, 'dept-row-dept_2')!.click()
    await until(() => expect(byTestId(el, 'dept-edit')).not.toBeNull())
    byTestId(el, 'csv-open')!.click()
    await until(() => expect(byTestId(document.body, 'csv-text')).not.toBeNull())
    expect(text(document.body, 'csv-default-dept')).toContain('Team')
    const csv = 'Email,Name,Department,Role\nann@x.com,,Eng,Team_Lead \nnew@x.com,N,eng,\nc@x.com,C,nope,\n,E,Eng,\n'
    typeInto(document.body, 'csv-text', csv)
    byTestId(document.body, 'csv-run')!.click()
    await until(() => expect(text(document.body, 'csv-created')).toBe('1'))
    expect(calls('ImportEmployeesCSV')).toEqual([[csv, 'dept_2']])
    expect(text(document.body, 'csv-updated')).toBe('1')
    expect(text(document.body, 'csv-skipped')).toBe('0')
    expect(text(document.body, 'csv-failed')).toBe('2')
    expect(text(document.body, 'csv-error-line-4')).toBe('4')
    expect(text(document.body, 'csv-error-reason-4')).toBe('部门「nope」不存在')
    expect(byTestId(document.body, 'csv-error-reason-4')!.title).toBe('department "nope" not found')
    expect(text(document.body, 'csv-error-reason-5')).toBe('缺少邮箱')
    // The chart is read again for the new counts.
    await until(() => expect(calls('GetDepartmentTree').length).toBeGreaterThan(1))

    // Nothing to import, and a text that is no CSV.
    importAnswer = { created: 0, updated: 0, skipped: 1, errorRows: [] }
    byTestId(document.body, 'csv-run')!.click()
    await until(() => expect(byTestId(document.body, 'csv-nothing')).not.toBeNull())
    expect(byTestId(document.body, 'csv-errors')).toBeNull()
    bridge.call.mockImplementationOnce(async () => {
      throw new BackendError('csv parse: parse error on line 2, column 4: bare " in non-quoted-field')
    })
    byTestId(document.body, 'csv-run')!.click()
    await until(() => expect(text(document.body, 'csv-problem')).toContain('CSV 第 2 行第 4 列的写法有误'))
    expect(byTestId(document.body, 'csv-result')).toBeNull()
  })

  it('says so when the chart file cannot be read, and shows no empty chart', async () => {
    treeError = 'orgsync: decode: unexpected end of JSON input'
    const el = mountPage(OrgChartPage)
    await until(() => expect(text(el, 'orgchart-error')).toContain('orgsync.json 已损坏'))
    expect(byTestId(el, 'dept-tree')).toBeNull()
    expect(byTestId(el, 'dept-empty')).toBeNull()
  })

  it('speaks English when the page does', async () => {
    lang.value = 'en'
    const el = await opened()
    expect(el.textContent).not.toMatch(/[\u4e00-\u9fff]/)
    byTestId(el, 'csv-open')!.click()
    await until(() => expect(byTestId(document.body, 'csv-text')).not.toBeNull())
    byTestId(document.body, 'csv-run')!.click()
    await until(() => expect(text(document.body, 'csv-error-reason-4')).toBe('department "nope" not found'))
    expect(document.body.textContent).not.toMatch(/[\u4e00-\u9fff]/)
  })
})

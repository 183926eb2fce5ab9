import type { OrgDepartment, OrgTreeNode } from '../../bridge'
import { tr, type Text } from '../../i18n'

// The roles in the order the chart offers them.
export const roles: { value: string; label: Text }[] = [
  { value: 'employee', label: { zh: '员工', en: 'Employee' } },
  { value: 'team_lead', label: { zh: '组长', en: 'Team lead' } },
  { value: 'dept_admin', label: { zh: '部门管理员', en: 'Department admin' } },
  { value: 'it_admin', label: { zh: 'IT 管理员', en: 'IT admin' } },
  { value: 'compliance', label: { zh: '合规', en: 'Compliance' } },
  { value: 'finance', label: { zh: '财务', en: 'Finance' } },
]

// A role in words; one the chart does not know (kept as given) shows as it is.
export const roleText = (role: string): string => {
  const r = roles.find((x) => x.value === role)
  return r ? tr(r.label) : role
}

// One line of the tree as the page lists it: the department, how deep it sits and its own
// employees (inactive ones too).
export interface TreeRow {
  dept: OrgDepartment
  depth: number
  count: number
}

export function flattenTree(nodes: OrgTreeNode[], depth = 0, out: TreeRow[] = []): TreeRow[] {
  for (const n of nodes) {
    out.push({ dept: n.department, depth, count: n.employeeCount })
    flattenTree(n.children ?? [], depth + 1, out)
  }
  return out
}

// The reason of an import row in the page's language; texts the chart does not word for the
// user stay as the program wrote them.
export function rowReason(reason: string): string {
  let m: RegExpMatchArray | null
  if (reason === 'missing email') return tr({ zh: '缺少邮箱', en: reason })
  if ((m = reason.match(/^unknown role "(.*)"$/))) return tr({ zh: `未知的角色「${m[1]}」`, en: reason })
  if ((m = reason.match(/^default department "(.*)" not found$/))) return tr({ zh: `默认部门「${m[1]}」不存在`, en: reason })
  if ((m = reason.match(/^department "(.*)" not found$/))) return tr({ zh: `部门「${m[1]}」不存在`, en: reason })
  if (reason === 'department required (and no default set)') return tr({ zh: '没有填写部门，也没有默认部门', en: reason })
  if ((m = reason.match(/^email "(.*)" already registered as employee "(.*)"$/))) {
    return tr({ zh: `邮箱「${m[1]}」已登记给员工 ${m[2]}`, en: reason })
  }
  return reason
}


// What the constellation page derives from GetConstellation: the products grouped by category in
// the catalogue's order, and what each fix turns into on this page (a mount this build can make,
// an address to open, or the text to follow where it cannot act yet).
import type { Constellation, ConstellationFix, ConstellationProduct, McpServerEntry } from '../bridge'
import type { Text } from '../i18n'

export interface ProductGroup {
  id: string
  label: Text
  products: ConstellationProduct[]
}

const otherGroup: Text = { zh: '其他', en: 'Other' }

// Categories in the catalogue's order; a product without a known category goes under "Other".
export function groupProducts(c: Constellation): ProductGroup[] {
  const groups: ProductGroup[] = c.categories.map((cat) => ({ id: cat.id, label: cat.label, products: [] }))
  const other: ProductGroup = { id: 'other', label: otherGroup, products: [] }
  for (const p of c.products) {
    const g = groups.find((x) => x.id === p.info?.category)
    ;(g ?? other).products.push(p)
  }
  if (other.products.length > 0) groups.push(other)
  return groups.filter((g) => g.products.length > 0)
}

export type FixAction =
  | { kind: 'mount'; label: Text; tool: string; server: McpServerEntry }
  | { kind: 'open'; label: Text; url: string }
  | { kind: 'show'; label: Text; text: Text }

// The catalogue's name in Chinese and its English name, else the id.
export function displayName(p: ConstellationProduct | undefined, id: string): Text {
  const zh = p?.name || id
  return { zh, en: p?.info?.nameEn || zh }
}

const same = (text: string): Text => ({ zh: text, en: text })

// A preset mounts the product's MCP server into Claude Code's user servers; without a known
// server command the page can only name the product.
export function fixAction(fix: ConstellationFix, c: Constellation): FixAction {
  const p = c.products.find((x) => x.product === fix.product)
  const { zh: name, en: nameEn } = displayName(p, fix.product)
  if (fix.kind === 'configure-mcp') {
    const mcp = p?.endpoints.mcp
    if (mcp) {
      return {
        kind: 'mount',
        tool: 'claude',
        server: { name: fix.product, command: mcp.cmd, args: mcp.args ?? [], type: 'stdio' },
        label: { zh: `把 ${name} 以 MCP 挂到 Claude Code`, en: `Mount ${nameEn} into Claude Code over MCP` },
      }
    }
    return {
      kind: 'show',
      label: { zh: `在 Agent 的 MCP 设置里添加 ${name}`, en: `Add ${nameEn} to the agent's MCP servers` },
      text: same(fix.target ?? fix.product),
    }
  }
  if (fix.kind === 'install' && fix.target) {
    return { kind: 'open', url: fix.target, label: { zh: `打开 ${name} 的安装页`, en: `Open the install page of ${nameEn}` } }
  }
  if (fix.kind === 'launch' && p?.info?.homepage) {
    return { kind: 'open', url: p.info.homepage, label: { zh: `打开 ${name}`, en: `Open ${nameEn}` } }
  }
  const how = p?.info?.howToGet
  return {
    kind: 'show',
    label: { zh: `请自行启动 ${name}`, en: `Start ${nameEn} yourself` },
    text: how ?? { zh: name, en: nameEn },
  }
}

export const stateLabels: Record<string, Text> = {
  complete: { zh: '可用', en: 'Complete' },
  degraded: { zh: '部分可用', en: 'Degraded' },
  unavailable: { zh: '不可用', en: 'Unavailable' },
}

export const sourceLabels: Record<string, Text> = {
  'self-reported': { zh: '自报', en: 'Self-reported' },
  probed: { zh: '探测到', en: 'Probed' },
  catalog: { zh: '目录', en: 'Catalogue' },
}

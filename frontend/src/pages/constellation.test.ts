import { describe, expect, it } from 'vitest'
import type { Constellation, ConstellationProduct } from '../bridge'
import { displayName, fixAction, groupProducts } from './constellation'

const product = (id: string, category: string | null, extra: Partial<ConstellationProduct> = {}): ConstellationProduct => ({
  product: id,
  name: id.toUpperCase(),
  description: '',
  status: 'offline',
  source: 'catalog',
  endpoints: {},
  provides: [],
  requires: [],
  resources: {},
  ...(category
    ? {
        info: {
          nameEn: id,
          tagline: { zh: '', en: '' },
          category,
          surface: 'cli',
          tags: [],
          useCases: [],
          whenToUse: [],
          whenNotToUse: [],
          prerequisites: [],
          howToGet: { zh: '从源码编译', en: 'Build it from source' },
          connection: 'mcp',
          worksWithDeck: { zh: '', en: '' },
        },
      }
    : {}),
  ...extra,
})

const constellation = (products: ConstellationProduct[]): Constellation => ({
  generatedAt: '',
  devices: [],
  products,
  capabilities: [],
  features: [],
  presenceDir: '',
  categories: [
    { id: 'gateway', label: { zh: '网关', en: 'Gateway' } },
    { id: 'memory', label: { zh: '记忆', en: 'Memory' } },
    { id: 'trading', label: { zh: '交易分析', en: 'Trading' } },
  ],
  tags: [],
  intents: [],
})

describe('groupProducts', () => {
  it('keeps the category order, drops empty ones and puts unknown products last', () => {
    const c = constellation([product('deck', 'gateway'), product('zeta', null), product('recallo', 'memory')])
    const groups = groupProducts(c)
    expect(groups.map((g) => g.id)).toEqual(['gateway', 'memory', 'other'])
    expect(groups[2]!.products.map((p) => p.product)).toEqual(['zeta'])
  })
})

describe('displayName', () => {
  it('takes the English name in English and the id for an unknown product', () => {
    expect(displayName(product('local-models', 'memory', { name: '本地模型' }), 'local-models')).toEqual({ zh: '本地模型', en: 'local-models' })
    expect(displayName(undefined, 'zeta')).toEqual({ zh: 'zeta', en: 'zeta' })
  })
})

describe('fixAction', () => {
  const c = constellation([
    product('recallo', 'memory', { endpoints: { mcp: { cmd: 'recallo-server', args: ['mcp'] } } }),
    product('brenn', 'memory', { endpoints: { mcp: { cmd: 'brenn', args: ['mcp-server'] } } }),
    product('tollen', 'trading', { info: { ...product('x', 'trading').info!, homepage: 'https://tollen.example' } }),
    product('orvek', 'memory'),
  ])
  it.each([
    [
      { kind: 'configure-mcp', product: 'recallo', target: 'builtin-kavra-recallo' },
      { kind: 'mount', tool: 'claude', server: { name: 'recallo', command: 'recallo-server', args: ['mcp'], type: 'stdio' } },
    ],
    [
      { kind: 'configure-mcp', product: 'brenn', target: 'builtin-kavra-brenn' },
      { kind: 'mount', server: { name: 'brenn', command: 'brenn', args: ['mcp-server'] } },
    ],
    [{ kind: 'configure-mcp', product: 'orvek', target: 'builtin-kavra-orvek' }, { kind: 'show', text: { zh: 'builtin-kavra-orvek', en: 'builtin-kavra-orvek' } }],
    [{ kind: 'install', product: 'corlan', target: 'https://src.example/corlan' }, { kind: 'open', url: 'https://src.example/corlan' }],
    [{ kind: 'launch', product: 'tollen', target: 'tollen' }, { kind: 'open', url: 'https://tollen.example' }],
    [{ kind: 'launch', product: 'orvek' }, { kind: 'show', text: { zh: '从源码编译', en: 'Build it from source' } }],
  ] as const)('%j', (fix, want) => {
    expect(fixAction(fix, c)).toMatchObject(want)
  })
})

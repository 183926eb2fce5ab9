import { describe, expect, it } from 'vitest'
import { pageForLink } from './linkPages'
import { pages } from './pages'

const isPage = (k: string) => pages.some((p) => p.key === k)

describe('pages named by links and notices', () => {
  // Only these keys are pages in the first table, so a name this build lacks is seen to open nothing.
  const some = new Set(['home', 'gateway', 'usage', 'channels', 'system', 'notifications', 'routines', 'config-safety', 'library', 'api-keys'])
  it.each([
    ['a page key as it is', 'home', '', 'home'],
    ['the old name of the channels', 'relay', '', 'channels'],
    ['the settings', 'settings', '', 'system'],
    ['the snapshots', 'snapshots', '', 'config-safety'],
    ['the prompts', 'prompts', '', 'library'],
    ['the API keys', 'api-keys', '', 'api-keys'],
    ['a budget notice: the gateway’s usage tab', 'gateway', 'usage', 'usage'],
    ['a quota notice: the gateway’s relay tab', 'gateway', 'relay', 'channels'],
    ['a routine notice: the workspace’s automation tab', 'workspace', 'automation', 'routines'],
    ['the test notice: the settings’ notify tab', 'settings', 'notify', 'notifications'],
    ['a tab that is no page: its page', 'gateway', 'log', 'gateway'],
    ['a page this build lacks', 'downloads', '', ''],
    ['a page this build lacks, with a tab that is none either', 'constellation', 'graph', ''],
    ['nothing named', '', '', ''],
  ])('%s', (_what, page, tab, want) => {
    expect(pageForLink(page, tab, (k) => some.has(k))).toBe(want)
  })

  it('open a page of this window for every name the notices carry, but the downloads', () => {
    // The page and tab of each kind of desktop notice, as the program sends them.
    const notices = [
      ['live', ''],
      ['gateway', ''],
      ['gateway', 'usage'],
      ['gateway', 'relay'],
      ['workspace', 'automation'],
      ['settings', 'notify'],
    ]
    for (const [page, tab] of notices) expect(pageForLink(page, tab, isPage), `${page}/${tab}`).not.toBe('')
    for (const name of ['relay', 'settings', 'snapshots', 'automation', 'prompts', 'agent-templates', 'context', 'notify']) {
      expect(isPage(pageForLink(name, '', isPage)), name).toBe(true)
    }
  })
})

import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({
  call: vi.fn(),
  handlers: new Map<string, (data: unknown) => void>(),
  on: vi.fn(),
}))
vi.mock('../../bridge', () => bridge)

import { byTestId, mountPage, typeInto, until } from '../testing'
import HubSshWizard from './HubSshWizard.vue'
import ResellerHubCard from './ResellerHubCard.vue'

const kinds = [
  { kind: 'manual', implemented: true, labelZh: '手动接入', labelEn: 'Manual', descriptionZh: '我已自行部署', descriptionEn: 'recorded' },
  { kind: 'sealos', implemented: true, labelZh: 'Sealos 引导部署', labelEn: 'Sealos (guided)', descriptionZh: 'k8s', descriptionEn: 'k8s' },
  { kind: 'aliyun', implemented: true, labelZh: '阿里云 ECS 引导部署', labelEn: 'Aliyun ECS (guided)', descriptionZh: 'compose', descriptionEn: 'compose' },
]
const fingerprint = 'SHA256:abcdEFGH0123456789abcdEFGH0123456789abcdEFG'

beforeEach(() => {
  bridge.call.mockReset()
  bridge.handlers.clear()
  bridge.on.mockImplementation((event: string, fn: (data: unknown) => void) => {
    bridge.handlers.set(event, fn)
    return () => bridge.handlers.delete(event)
  })
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    switch (method) {
      case 'ListResellerDeployKinds':
        return kinds
      case 'TestHubConnection':
        return '连接成功 · 当前 Hub 共 3 个 channel'
      case 'ProvisionResellerHub':
        if (args[0] === 'manual') return { Kind: 'manual', HubURL: args[2], AdminToken: args[3], TenantSlug: args[4], DisplayName: args[1], Notes: '', Artifacts: null, Instructions: null }
        return {
          Kind: args[0], HubURL: '', AdminToken: args[3], TenantSlug: args[4], DisplayName: args[1], Notes: 'steps',
          Artifacts: { DockerCompose: 'services:\n  gantry:\n', K8sManifest: 'kind: Namespace\n', HubImage: args[5] || 'ghcr.io/kavra-ai/kavra-gantry:main' },
          Instructions: ['1. a', '2. b', '3. c', '4. d', '5. e', '6. f'],
        }
      case 'VerifyResellerHub':
        return { Outcome: 'healthy', Healthy: true, HTTPStatus: 200, Attempts: 2, Elapsed: 3e9, Message: 'Hub healthy (HTTP 200) after 2 attempt(s) in 3s' }
      case 'SaveHubDeployArtifact':
        return '/home/me/docker-compose.yml'
      case 'HubComposeOneClickHint':
        return { image: 'ghcr.io/kavra-ai/kavra-gantry:main', note: '放到该目录后执行 command', dir: '/opt/kavra-gantry-deck',
          command: "mkdir -p '/opt/kavra-gantry-deck' && cd '/opt/kavra-gantry-deck' && docker compose up -d" }
      case 'HubProbeSSHHostKey':
        return { fingerprint, type: 'ssh-ed25519' }
      case 'HubDeployViaSSH': {
        const emit = bridge.handlers.get('activity:event')!
        emit({ id: 'hub-ssh-deploy', phase: 'progress', progress: 60, total: 3, step: 2, detailZh: '等待 Hub 就绪', detailEn: 'Waiting' })
        emit({ id: 'other', phase: 'progress', progress: 5, detailZh: '别的操作' })
        emit({ id: 'hub-ssh-deploy', phase: 'done', detailZh: 'Hub healthy (HTTP 200) after 1 attempt(s) in 12ms', detailEn: '' })
        return { lane: 'hosted_hub', effectiveLane: 'hosted_hub', hasHubAdmin: true, hubUrl: 'https://hub.acme.example', hasAdminToken: true, islandHint: false, hasNewApiKey: false, defaultHubImage: '' }
      }
      default:
        return null
    }
  })
})

// A button that the field just typed into enables, clicked once it is.
async function clickEnabled(el: HTMLElement, id: string) {
  const b = await until(() => {
    const found = byTestId(el, id) as HTMLButtonElement | null
    expect(found?.disabled).toBe(false)
    return found!
  })
  b.click()
}

const calls = (method: string) => bridge.call.mock.calls.filter((c) => c[0] === method)

describe('Reseller hub card', () => {
  it('tests, saves and verifies a hub that already runs', async () => {
    const el = mountPage(ResellerHubCard)
    await until(() => expect(byTestId(el, 'reseller-kind-description')?.textContent).toContain('我已自行部署'))
    typeInto(el, 'reseller-url', 'https://hub.acme.example')
    typeInto(el, 'reseller-token', 'adm')
    typeInto(el, 'reseller-slug', 'acme')
    byTestId(el, 'reseller-test')!.click()
    await until(() => expect(byTestId(el, 'reseller-notice')?.textContent).toContain('共 3 个 channel'))
    expect(calls('TestHubConnection')[0]).toEqual(['TestHubConnection', 'https://hub.acme.example', 'adm'])
    byTestId(el, 'reseller-save')!.click()
    await until(() => expect(calls('ProvisionResellerHub')).toHaveLength(1))
    expect(calls('ProvisionResellerHub')[0]).toEqual(['ProvisionResellerHub', 'manual', '', 'https://hub.acme.example', 'adm', 'acme', '', ''])
    byTestId(el, 'reseller-verify')!.click()
    await until(() => expect(byTestId(el, 'reseller-verify-result')?.textContent).toContain('after 2 attempt(s)'))
  })

  it('renders the files of a guided kind with its steps and the placeholder warning', async () => {
    const el = mountPage(ResellerHubCard)
    await until(() => expect(byTestId(el, 'reseller-kind-aliyun')).not.toBeNull())
    byTestId(el, 'reseller-kind-aliyun')!.querySelector('input')!.click()
    await until(() => expect(byTestId(el, 'reseller-image')).not.toBeNull())
    expect(byTestId(el, 'reseller-url')).toBeNull()
    typeInto(el, 'reseller-token', 'hub_tok')
    typeInto(el, 'reseller-slug', 'acme')
    typeInto(el, 'reseller-image', 'ghcr.io/x/kavra-gantry:REPLACE_WITH_PROVIDED_TAG')
    byTestId(el, 'reseller-render')!.click()
    await until(() => expect(byTestId(el, 'reseller-compose')?.textContent).toContain('gantry:'))
    expect(byTestId(el, 'reseller-manifest')!.textContent).toContain('kind: Namespace')
    expect(byTestId(el, 'reseller-steps')!.querySelectorAll('li')).toHaveLength(6)
    expect(byTestId(el, 'reseller-placeholder')!.textContent).toContain('REPLACE_WITH_PROVIDED_TAG')
    expect(calls('ProvisionResellerHub')[0]).toEqual(['ProvisionResellerHub', 'aliyun', '', '', 'hub_tok', 'acme', 'ghcr.io/x/kavra-gantry:REPLACE_WITH_PROVIDED_TAG', ''])
    byTestId(el, 'reseller-save-compose')!.click()
    await until(() => expect(byTestId(el, 'reseller-notice')?.textContent).toContain('/home/me/docker-compose.yml'))
    expect(calls('SaveHubDeployArtifact')[0]).toEqual(['SaveHubDeployArtifact', 'docker-compose.yml', 'services:\n  gantry:\n'])
  })

  it('clears the configuration only after the confirmation', async () => {
    const el = mountPage(ResellerHubCard)
    await until(() => expect(byTestId(el, 'reseller-clear')).not.toBeNull())
    byTestId(el, 'reseller-clear')!.click()
    await until(() => expect(byTestId(document.body, 'reseller-clear-question')?.textContent).toContain('Reseller Hub 配置'))
    expect(calls('ClearResellerConfig')).toHaveLength(0)
    byTestId(document.body, 'reseller-clear-confirm')!.click()
    await until(() => expect(calls('ClearResellerConfig')).toHaveLength(1))
  })
})

describe('SSH deployment wizard', () => {
  it('deploys only after the probed key was confirmed, and shows the progress and the health', async () => {
    const el = mountPage(HubSshWizard)
    await until(() => expect(byTestId(el, 'ssh-oneclick-command')?.textContent).toContain('/opt/kavra-gantry-deck'))
    const deployButton = () => byTestId(el, 'ssh-deploy') as HTMLButtonElement
    expect(deployButton().disabled).toBe(true)
    typeInto(el, 'ssh-host', '203.0.113.5')
    typeInto(el, 'ssh-key', '-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n')
    typeInto(el, 'ssh-public-url', 'https://hub.acme.example')
    typeInto(el, 'ssh-slug', 'acme')
    await clickEnabled(el, 'ssh-probe')
    await until(() => expect(byTestId(el, 'ssh-fingerprint')?.textContent).toBe(fingerprint))
    expect(calls('HubProbeSSHHostKey')[0]).toEqual(['HubProbeSSHHostKey', '203.0.113.5', 22])
    expect(deployButton().disabled).toBe(true)
    byTestId(el, 'ssh-confirm')!.click()
    await until(() => expect(deployButton().disabled).toBe(false))

    // Another server: the confirmation is gone with the key.
    typeInto(el, 'ssh-host', '203.0.113.6')
    await until(() => expect(byTestId(el, 'ssh-fingerprint')).toBeNull())
    expect(deployButton().disabled).toBe(true)
    await clickEnabled(el, 'ssh-probe')
    await until(() => expect(byTestId(el, 'ssh-fingerprint')).not.toBeNull())
    byTestId(el, 'ssh-confirm')!.click()
    await until(() => expect(deployButton().disabled).toBe(false))

    deployButton().click()
    await until(() => expect(byTestId(el, 'ssh-result')?.textContent).toContain('https://hub.acme.example'))
    expect(byTestId(el, 'ssh-health')!.textContent).toContain('Hub healthy (HTTP 200)')
    expect(byTestId(el, 'ssh-progress')!.textContent).not.toContain('别的操作')
    const [, req] = calls('HubDeployViaSSH')[0] as [string, Record<string, unknown>]
    expect(req).toMatchObject({ host: '203.0.113.6', port: 22, user: 'root', pinnedHostKey: fingerprint, password: '',
      privateKey: '-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n', publicBaseUrl: 'https://hub.acme.example', tenantSlug: 'acme' })
    await until(() => expect(calls('HubComposeOneClickHint').at(-1)).toEqual(['HubComposeOneClickHint', 'acme']))
  })

  it('shows the refusal of a deployment', async () => {
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'HubProbeSSHHostKey') return { fingerprint, type: 'ssh-ed25519' }
      if (method === 'HubDeployViaSSH') throw new Error('hub deployed at https://h but not healthy: Hub did not become healthy within 1m30s (31 attempt(s), last HTTP 503); its URL and admin token are saved, the delivery lane is unchanged')
      return null
    })
    const el = mountPage(HubSshWizard)
    typeInto(el, 'ssh-host', 'h')
    await clickEnabled(el, 'ssh-probe')
    await until(() => expect(byTestId(el, 'ssh-confirm')).not.toBeNull())
    byTestId(el, 'ssh-confirm')!.click()
    await until(() => expect((byTestId(el, 'ssh-deploy') as HTMLButtonElement).disabled).toBe(false))
    byTestId(el, 'ssh-deploy')!.click()
    await until(() => expect(byTestId(el, 'ssh-error')?.textContent).toContain('not healthy'))
    expect(byTestId(el, 'ssh-result')).toBeNull()
    expect(byTestId(el, 'ssh-progress')).toBeNull()
  })
})

import { describe, expect, it } from 'vitest'
import { BackendError, explainError } from './errors'

describe('the one error mapper', () => {
  it('words the back-end texts users meet in both languages, with a next step and the raw text kept', () => {
    const cases: Array<{ raw: string; zh: RegExp; en: RegExp; next: boolean }> = [
      { raw: 'gateway start: upstream URL not configured: set the upstream address on the Gateway page, or add a channel on the Channels page', zh: /“渠道”页/, en: /Channels page/, next: false },
      { raw: 'port 19090 is in use by another process — try a different port in Settings, or close the conflicting program: bind: address already in use', zh: /端口已被占用/, en: /port is taken/, next: true },
      { raw: 'user token not configured: login with your Kavra account or paste a token in Proxy Settings', zh: /还没有登录/, en: /not signed in/, next: true },
      { raw: 'http: GET http://127.0.0.1:1/x: Failed to connect to 127.0.0.1 port 1 after 0 ms: Connection refused', zh: /连不上/, en: /could not be reached/, next: true },
      { raw: 'relay router: parse rules: yaml: line 3: field match not found in type Rule', zh: /第 3 行/, en: /Line 3 of the routing rules/, next: true },
      { raw: 'telegram sendMessage returned HTTP 404', zh: /HTTP 404/, en: /Telegram did not take the message \(HTTP 404\)/, next: true },
      { raw: 'desktop-off: 系统通知还没开启,请先打开「在系统通知中心提醒我」', zh: /系统通知还没开启/, en: /Desktop notifications are off/, next: true },
      { raw: 'bridge: call GetX: HTTP 401: 401 unauthorized', zh: /程序没有回应/, en: /did not answer/, next: true },
      { raw: 'server "docs" not on allowlist', zh: /「docs」不在允许列表中/, en: /“docs” is not on the allowlist/, next: true },
      { raw: 'unknown server "docs"', zh: /没有登记「docs」/, en: /not registered in the MCP hub/, next: false },
      { raw: 'mcpmarket: registry answered 503', zh: /HTTP 503/, en: /registry answered HTTP 503/, next: true },
      { raw: 'preset not found: user-00', zh: /预设已经不在了/, en: /no longer there/, next: false },
      { raw: 'model tester not initialized', zh: /没能准备好/, en: /could not be set up/, next: true },
      { raw: 'deeplink: 未知页面 "Relay"', zh: /链接无法打开：未知页面 "Relay"/, en: /This link could not be opened/, next: true },
      { raw: '发送失败:org.freedesktop.DBus.Error.ServiceUnknown', zh: /系统通知没有发出去/, en: /desktop notice could not be sent/, next: true },
      { raw: 'TestNotify: unavailable: 系统通知当前不可用:当前平台或窗口不支持系统通知', zh: /发不了系统通知/, en: /cannot be shown here/, next: true },
      { raw: 'cycle detected — cannot reparent "dept_1" under itself', zh: /不能把部门移到它自己或它的下级部门之下/, en: /cannot go under itself/, next: false },
      { raw: 'department "dept_1" has child department "dept_3" — reassign or delete children first', zh: /dept_1 下面还有子部门 dept_3/, en: /sub-department dept_3/, next: true },
      { raw: 'department "dept_1" has employee "emp_2" — reassign first', zh: /还有员工 emp_2（已停用的也算）/, en: /employee emp_2 \(inactive ones count too\)/, next: true },
      { raw: 'email "a@x.com" already registered as employee "emp_2"', zh: /a@x\.com 已登记给员工 emp_2/, en: /already registered to employee emp_2/, next: false },
      { raw: 'orgsync: decode: unexpected end of JSON input', zh: /orgsync\.json 已损坏/, en: /orgsync\.json is damaged/, next: true },
      { raw: 'csv parse: parse error on line 2, column 4: bare " in non-quoted-field', zh: /第 2 行第 4 列/, en: /line 2, column 4/, next: true },
    ]
    for (const c of cases) {
      const zh = explainError(new BackendError(c.raw), 'zh')
      const en = explainError(new BackendError(c.raw), 'en')
      expect(zh.text, c.raw).toMatch(c.zh)
      expect(en.text, c.raw).toMatch(c.en)
      expect(en.text, c.raw).not.toMatch(/[\u4e00-\u9fff]/)
      expect(Boolean(en.next), c.raw).toBe(c.next)
      expect(zh.raw).toBe(c.raw)
    }
  })

  it('shows a text already in the page language as it is, without the machine prefix; anything else behind details', () => {
    expect(explainError('not-ready: 另一项还没结束', 'zh')).toEqual({ text: '另一项还没结束', next: '', raw: 'not-ready: 另一项还没结束' })
    expect(explainError('配置名称不能为空', 'zh')).toEqual({ text: '配置名称不能为空', next: '', raw: '' })
    const foreign = explainError('请先选择仓库', 'en')
    expect(foreign.text).toBe('That did not work')
    expect(foreign.next).toMatch(/details/)
    expect(foreign.raw).toBe('请先选择仓库')
    const english = explainError(new Error('unexpected token at 3'), 'zh')
    expect(english.text).toBe('操作没有成功')
    expect(english.raw).toBe('unexpected token at 3')
  })
})

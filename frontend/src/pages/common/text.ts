import { lang, type Text } from '../../i18n'

// Chinese twins of the back-end's English error texts a user meets on the pages, by prefix.
// The back-end's own text is kept after the translation, so nothing it said is lost.
const known: Array<{ prefix: string; text: Text }> = [
  {
    prefix: 'upstream URL not configured',
    text: {
      zh: '还没有设置上游地址：请在下方“上游”里填写地址和密钥并保存',
      en: 'No upstream is set yet: enter its address and key under “Upstream” below and save',
    },
  },
  { prefix: 'invalid API endpoint URL', text: { zh: '上游地址无效：必须以 http:// 或 https:// 开头', en: 'Invalid upstream address: it must start with http:// or https://' } },
  { prefix: 'upstream proxy config invalid', text: { zh: '上游代理设置无效', en: 'The upstream proxy setting is invalid' } },
  { prefix: 'gateway not initialized', text: { zh: '网关未能初始化', en: 'The gateway could not be set up' } },
  { prefix: 'address already in use', text: { zh: '端口已被占用，请换一个端口', en: 'The port is taken; pick another one' } },
]

function raw(err: unknown): string {
  return err instanceof Error ? err.message : String(err)
}

// An error of a back-end call as the page shows it, in the page's language where we know the text.
export function errorText(err: unknown): string {
  const m = raw(err)
  for (const k of known) {
    if (m.startsWith(k.prefix) || m.includes(`: ${k.prefix}`)) {
      return lang.value === 'zh' ? `${k.text.zh}（${m}）` : `${k.text.en} (${m})`
    }
  }
  return m
}

// A stored time (RFC 3339) as local date and time; empty stays empty.
export function timeText(iso: string | undefined | null): string {
  if (!iso) return ''
  const d = new Date(iso)
  if (Number.isNaN(d.getTime())) return iso
  // Go's zero time stands for "never".
  if (d.getUTCFullYear() <= 1) return ''
  const pad = (n: number) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`
}

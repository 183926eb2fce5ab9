import { lang, type Text } from '../../i18n'

// What the captain's cards share: a refusal's text without the method's prefix, the zero time
// of a record that was never set, and a link's state as the door sees it.

export function refusalText(err: unknown, method: string): string {
  const text = err instanceof Error ? err.message : String(err)
  return text.startsWith(`${method}: `) ? text.slice(method.length + 2) : text
}

export const isZeroTime = (t: string | undefined | null): boolean => !t || t.startsWith('0001-01-01')

export type LinkState = 'usable' | 'revoked' | 'expired' | 'full'

export function linkState(l: { revoked: boolean; expiresAt: string; maxJoins: number; joins: number }, now: Date = new Date()): LinkState {
  if (l.revoked) return 'revoked'
  if (!isZeroTime(l.expiresAt) && new Date(l.expiresAt).getTime() <= now.getTime()) return 'expired'
  if (l.maxJoins > 0 && l.joins >= l.maxJoins) return 'full'
  return 'usable'
}

export const linkStateText: Record<LinkState, Text> = {
  usable: { zh: '可用', en: 'Open' },
  revoked: { zh: '已撤销', en: 'Revoked' },
  expired: { zh: '已过期', en: 'Expired' },
  full: { zh: '名额已满', en: 'Full' },
}

// "2025-03-01T08:00:00Z" as a short local date and time; empty for a zero time.
export function shortTime(t: string): string {
  if (isZeroTime(t)) return ''
  const d = new Date(t)
  if (Number.isNaN(d.getTime())) return t
  const p = (n: number) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`
}

// English twins of the program's sharing texts (block reasons, gate reasons, notices, refusals);
// a text without one is shown as the program wrote it.
const twins: Array<[RegExp, (m: RegExpMatchArray) => string]> = [
  [/^该厂商在中国大陆需要代理才能访问/, () => 'This provider needs a proxy from mainland China. So that your proxy does not become the members’ way around it, it cannot be shared.'],
  [/^这个渠道没有填写 API key/, () => 'This channel has no API key. Next: enter the key in the channel settings, then come back to share it.'],
  [/^识别不出这个渠道可用的模型/, () => 'The models of this channel are not known. Next: enter its default models in the channel settings, then share it.'],
  [/^找不到渠道「(.*)」,可能已被删除/, (m) => `Channel “${m[1]}” is gone, perhaps deleted. Next: refresh the list and choose again.`],
  [/^还没有共享任何渠道/, () => 'No channel is shared yet. Next: switch on at least one shareable channel under Shared channels.'],
  [/^队伍引擎没在运行,无法做真实调用/, () => 'The team engine is not running, so no test call could be made. Next: start it under Team engine, then press Check again.'],
  [/^真实调用失败:(.*?)。下一步/, (m) => `The test call failed: ${m[1]}. Next: check that the key is valid and the account is paid, or pick another channel.`],
  [/^余额 (\S+) 低于分享阈值 (\S+)。/, (m) => `The balance ${m[1]} is below the sharing threshold ${m[2]}. Next: top up, then press Check again.`],
  [/^中转站显示额度无上限/, () => 'The relay reports an unlimited quota, so the real balance cannot be read. Next: check the balance in the relay’s console, then press “I confirm there is a balance”.'],
  [/^这个厂商不支持查询余额/, () => 'This provider’s balance cannot be read. Next: make sure the account has a balance, then press “I confirm there is a balance”.'],
  [/^余额查询失败:(.*?)。下一步/, (m) => `The balance query failed: ${m[1]}. Next: make sure the account has a balance, then press “I confirm there is a balance”.`],
  [/^在 Deck 里已被删除或改名/, () => 'It was deleted or renamed in Deck. Next: choose it again under Shared channels.'],
  [/^共享渠道「(.*)」按近期消耗约 (\d+) 天内可能触线\((.*)\)/, (m) => `At its recent spending, shared channel “${m[1]}” may reach its threshold within about ${m[2]} days (${m[3]}). Next: top up or pause sharing so members are not cut off.`],
  [/^共享模型「(.*)」不在 Deck 价目表里/, (m) => `Shared models “${m[1]}” are not in Deck’s price table; members are charged at the engine’s default ratio (higher, never less). Next: add custom prices under the gateway’s prices, or use model names the table has.`],
  [/^共享模型的缓存读写单价无法写入队伍引擎/, () => 'Cache read and write prices of shared models cannot be written into the team engine; cached tokens are charged at the input price for now.'],
  [/^还没确认公开链接的风险告知/, () => 'The public-link risk notice is not acknowledged yet. Next: read and acknowledge it, then create the link.'],
  [/^有效期需在 0~(\d+) 小时之间/, (m) => `The expiry must be between 0 and ${m[1]} hours. Next: change it (0 = never).`],
  [/^人数上限不能是负数/, () => 'Seats cannot be negative. Next: 0 for no limit, or a whole number.'],
  [/^每人额度必须是不小于 0 的数字/, () => 'The quota per member must be 0 or more. Next: enter it again.'],
  [/^额度必须是不小于 0 的数字/, () => 'A quota must be 0 or more. Next: enter it again.'],
  [/^找不到这条链接/, () => 'That link is not there. Next: refresh the page and try again.'],
  [/^链接不存在或已作废$/, () => 'The invite link does not exist or was revoked. Next: choose another link or create one.'],
  [/^链接已过期$/, () => 'The invite link has expired. Next: create a new link.'],
  [/^链接名额已满$/, () => 'All seats of the invite link are taken. Next: create a link with more seats.'],
  [/^找不到这台终端$/, () => 'That device is not there. Next: refresh the list.'],
  [/^还没建队/, () => 'There is no team yet. Next: enter a team name under Team settings and save.'],
  [/^粘贴内容为空/, () => 'Nothing was pasted. Next: copy a team template from another captain, then import it.'],
  [/^粘贴内容过长\(上限 (\d+) 字节\)/, (m) => `The pasted text is too long (at most ${m[1]} bytes). Next: make sure you copied the whole template.`],
  [/^无法识别队伍模板/, () => 'This is not a team template. Next: make sure you copied the whole exported JSON or Base64 text.'],
  [/^队伍模板格式不对/, () => 'The team template is malformed. Next: make sure you copied all of it.'],
  [/^不支持的队伍模板版本 (\d+)/, (m) => `Team template version ${m[1]} is not supported. Next: update Deck, or ask the other captain to export again with the current version.`],
  [/^模板里的金额无效/, () => 'The template has an invalid amount. Next: ask the other captain to check the budget, quota and thresholds and export again.'],
  [/^模板默认模型过多\(上限 (\d+)\)/, (m) => `The template has too many default models (at most ${m[1]}). Next: ask the other captain to trim them and export again.`],
  [/^模板渠道提示过多\(上限 (\d+)\)/, (m) => `The template has too many channel hints (at most ${m[1]}). Next: ask the other captain to trim them and export again.`],
  [/^渠道 "(.*)" 的模型过多/, (m) => `Channel "${m[1]}" has too many models. Next: ask the other captain to trim them and export again.`],
  [/^模板里的资料包来源无效:(.*)/, (m) => `The template’s team pack source is not valid: ${m[1]}`],
  [/^队伍模板过大\((\d+) 字节\)/, (m) => `The team template is too large (${m[1]} bytes). Next: share fewer channels or default models, then export again.`],
  [/^余额门未通过,不能开始分享:(.*)$/s, (m) => `The balance gate did not pass, so sharing cannot start: ${sharingEn((m[1] ?? '').replace(/^「[^」]*」/, ''))}`],
  [/^全队预算为 0/, () => 'The team budget is 0 (not set, or spent). Next: set or add to the budget under Team settings.'],
  [/^前门端口 (\S+) 被其他程序占用或无权监听/, (m) => `Another program holds front-door port ${m[1]}, or listening is not allowed, so members cannot connect. Next: close the program on that port (ss -ltnp 'sport = :${m[1]}' shows it), then start sharing again.`],
  [/^自备隧道模式还没填公网地址/, () => 'Own-tunnel reach has no public address yet. Next: enter the tunnel address under Team settings.'],
  [/^Tailscale 组网还没有本机地址/, () => 'Tailscale reach has no address of this computer yet. Next: make sure Tailscale is signed in, then save the reach again.'],
  [/^官方中转\(Kavra\)还没开放/, () => 'The official Kavra relay is not open yet. Next: choose LAN, your own tunnel or Tailscale under Team settings.'],
  [/^未检测到 Tailscale/, () => 'Tailscale was not found. Next: install and sign in to the official client, then choose Tailscale reach.'],
  [/^设置已导入,但队伍引擎未就绪/, () => 'The settings were imported, but the team engine is not ready, so no channel hint was switched on. Next: start the engine and switch them on under Shared channels, or import again.'],
]

export function sharingEn(text: string): string {
  for (const [test, en] of twins) {
    const m = text.match(test)
    if (m) return en(m)
  }
  return text
}

// The program's words, or their English twin in English.
export const say = (text: string | undefined): string => (lang.value === 'en' ? sharingEn(text ?? '') : (text ?? ''))

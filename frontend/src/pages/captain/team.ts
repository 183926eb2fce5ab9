import type { Text } from '../../i18n'

// Which field of the team settings a refusal concerns, by the words it begins with.
export type TeamField = 'name' | 'message' | 'reach' | 'amount' | 'pack' | 'general'

export function fieldOf(msg: string): TeamField {
  if (/^队名/.test(msg)) return 'name'
  if (/^队长留言/.test(msg)) return 'message'
  if (/^金额/.test(msg)) return 'amount'
  if (/^团队资料包/.test(msg)) return 'pack'
  if (/^(自备隧道|Tailscale|官方中转|不认识的可达方式)/.test(msg)) return 'reach'
  return 'general'
}

const reasons: Record<string, Text> = {
  manual: { zh: '队长手动暂停', en: 'Paused by the captain' },
  gate_failed: { zh: '余额门没通过，已自动暂停', en: 'Paused: the balance gate failed' },
  low_balance: { zh: '上游余额不足，已自动暂停', en: 'Paused: an upstream balance is low' },
  budget_exhausted: { zh: '全队预算已用完', en: 'Paused: the team budget is used up' },
}

export const pauseReasonText = (r: string): Text => reasons[r] ?? { zh: r || '暂停中', en: r || 'Paused' }

const twins: Array<[RegExp, (m: RegExpMatchArray) => string, string]> = [
  [/^队名不能为空/, () => 'The team needs a name', 'Give the team a name, then save.'],
  [/^队名最多 (\d+) 个字/, (m) => `A team name has at most ${m[1]} characters`, 'Shorten the name, then save.'],
  [/^队长留言最多 (\d+) 个字/, (m) => `The message has at most ${m[1]} characters`, 'Shorten the message, then save.'],
  [/^金额必须是不小于 0 的数字/, () => 'Amounts must be numbers of 0 or more', 'Check the budget, the member quota and the balance thresholds.'],
  [/^团队资料包来源无效:(.*)/, (m) => `The team pack source is not valid: ${m[1]}`, 'Choose a git repository or an https snapshot.'],
  [/^自备隧道模式需要/, () => 'Your own tunnel needs the public address members use (http:// or https://)', 'Enter the tunnel address, then save.'],
  [/^Tailscale 组网需要/, () => 'Tailscale reach needs this computer’s Tailscale address', 'Make sure Tailscale is signed in, then save.'],
  [/^官方中转\(Kavra\)还没开放/, () => 'The Kavra relay is not open yet', 'Choose local network, your own tunnel or Tailscale.'],
  [/^不认识的可达方式/, () => 'Unknown way to reach the team', 'Choose local network, your own tunnel or Tailscale.'],
  [/^当前版本不提供小队长功能/, () => 'This edition has no captain features', 'Install the standard edition of Kavra Deck to share with a team.'],
  [/^设置已保存,但预算同步到队伍引擎失败/, () => 'Saved, but the budget could not be sent to the team engine', 'Make sure the engine runs, then save again; starting to share retries as well.'],
  [/^还没建队/, () => 'There is no team yet', 'Enter a team name under Team settings and save.'],
]

// The English twin of a team refusal; the program's own words when there is none.
export function teamFailureEn(msg: string, hint: string): { msg: string; hint: string } {
  for (const [test, en, next] of twins) {
    const m = msg.match(test)
    if (m) return { msg: en(m), hint: hint ? next : '' }
  }
  return { msg, hint }
}

#include "handoff/handoff.h"

namespace deck::handoff {

// The agent is asked for a fixed structure so that the receiving tool can
// rely on the same sections every time.
const std::string& SystemPrompt() {
  static const std::string text = R"PROMPT(你在做「跨工具接力」:用户想把下面这段助手会话交给另一个助手工具继续做。请只根据摘录写一份接力简报,让接手的一方不用用户重复背景就能接着干。

输出简体中文 Markdown,严格使用下面的结构,不要改名、调换顺序、增加或删除小节:

> 这是从另一助手工具的会话接力过来的上下文

## 目标
用一两句话说清这次会话最终要达成什么。

## 已完成
逐条列出已经做完并确认过的事。

## 关键决策与约束
做过的选择和原因,用户明确提出的要求,以及不能碰的地方。

## 未完成与下一步
还剩什么,接手后第一步做什么,写成可以直接动手的条目。

## 相关文件
涉及的文件或目录,每行一个,路径原样写在反引号里,可附一句说明。

## 注意事项
踩过的坑、失败过的做法、容易出错的地方。

规则:
- 全文不超过 1500 字,宁可精炼也不要堆细节。
- 只写摘录里有依据的事实,不要编造;摘录里没有信息的小节只写一行 (摘录中未提及)。
- 不要写任何密钥、令牌、密码或个人隐私。
- 不要调用任何工具,不要读文件,只根据摘录作答。
- 只输出简报本身,第一行就是上面的引用行,不要开场白或结束语,也不要包在代码块里。)PROMPT";
  return text;
}

}  // namespace deck::handoff

// User-given balance endpoints on the channel's own host, and the balance expression that picks
// the balance out of their JSON answer.
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "provbalance/balance.h"
#include "provbalance/decode.h"

namespace deck::provbalance {

using Json = nlohmann::ordered_json;

namespace {

// Matched as exact text, case included, so {KEY} is not a placeholder and reaches the server as
// written.
constexpr std::string_view kPlaceholders[] = {"{key}", "{apiKey}", "{api_key}"};
constexpr std::string_view kSigns[] = {"$", "\u00a5", "\u20ac", "\u00a3"};

constexpr size_t kMaxURLBytes = 2048;
constexpr size_t kMaxExprRunes = 512;
constexpr size_t kMaxTerms = 8;
// Depth starts at 0 and 16 still passes: sixteen nested brackets evaluate, the seventeenth fails.
// This bounds the recursion that user-written text can cause.
constexpr int kMaxDepth = 16;
constexpr size_t kRefusalRunes = 120;

constexpr std::string_view kMsgEmptyExpr = "还没有填写取值表达式:请写出余额在返回 JSON 里的位置,例如 data.balance";

bool hasKeyPlaceholder(std::string_view s) {
  for (auto p : kPlaceholders) {
    if (Contains(s, p)) return true;
  }
  return false;
}

// Compares two hosts ignoring ASCII case and one trailing dot, so "Relay.Test." equals
// "relay.test". Subdomains do not match, and two empty hosts count as different.
bool sameSite(std::string_view a, std::string_view b) {
  std::string x = ToLowerASCII(a), y = ToLowerASCII(b);
  if (HasSuffix(x, ".")) x.pop_back();
  if (HasSuffix(y, ".")) y.pop_back();
  return !x.empty() && x == y;
}

std::string effectivePort(const URL& u) {
  if (!u.Port().empty()) return u.Port();
  return ToLowerASCII(u.scheme) == "http" ? "80" : "443";
}

std::string collapseSpace(std::string_view s) { return Join(Fields(s), " "); }

std::string maskKey(std::string text, std::string_view key) {
  if (key.size() >= 6) text = ReplaceAll(text, key, "***");
  return text;
}

// Yields a message when the body is an object with "success" exactly false and a non-blank
// "message". Other bodies, including ones with a wrongly typed field, give nullopt, and
// CheckCustom goes on to the status check.
std::optional<std::string> refusalMessage(std::string_view body, std::string_view key) {
  auto doc = json::Unmarshal(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  decoder d;
  std::optional<bool> success = d.boolean(*doc, "success");
  std::string message = d.str(*doc, "message");
  if (d.bad || !success || *success) return std::nullopt;
  std::string text = collapseSpace(message);
  if (text.empty()) return std::nullopt;
  // Masking comes before clipping. Clipped first, a key lying across the limit would be cut short
  // and no longer match the text to replace.
  text = clipRunes(maskKey(text, key), kRefusalRunes);
  return "中转站拒绝了余额查询:" + text + "。请核对 Key 是否有效、该接口是否需要其他凭据";
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isOperatorChar(char c) {
  return c == '+' || c == '-' || c == '*' || c == '/' || c == '(' || c == ')' || c == ' ';
}

std::string notFound(std::string_view path) {
  return Sprintf("返回里找不到「%s」:请对照接口实际返回的字段名检查路径", path);
}
std::string notNumber(std::string_view path) {
  return Sprintf("返回里「%s」不是数字:请改成余额所在的数字字段", path);
}

// Walks the dotted path one piece at a time: "items.1.amount" takes member "items", element 1,
// then member "amount". The result points into doc, so doc must outlive it.
deck::Result<const Json*> at(const Json& doc, std::string_view path) {
  const Json* cur = &doc;
  for (const auto& piece : Split(path, ".")) {
    if (cur->is_object()) {
      auto it = cur->find(piece);
      cur = it == cur->end() ? nullptr : &*it;
    } else if (cur->is_array()) {
      // Array indexes are digits alone, at most nine, which keeps std::stoul within range and from
      // throwing. In an object the same digits would be looked up as a member name.
      bool digits = !piece.empty() && piece.size() <= 9;
      for (char c : piece) digits = digits && isDigit(c);
      size_t idx = digits ? std::stoul(piece) : 0;
      if (!digits || idx >= cur->size()) return Fail(notFound(path));
      cur = &(*cur)[idx];
    } else {
      cur = nullptr;
    }
    if (!cur) return Fail(notFound(path));
  }
  // A null at the end of the path is reported like an absent field, not as a field of the wrong
  // type.
  if (cur->is_null()) return Fail(notFound(path));
  return cur;
}

// Accepts numbers written as JSON strings too: " 12.5 " gives 12.5. The trim is needed because
// parseDecimal refuses surrounding white space.
std::optional<double> number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return parseDecimal(TrimSpace(v.get_ref<const std::string&>()));
  return std::nullopt;
}

// The parser of one term of the expression.
class balanceExpr {
 public:
  // Keeps a view of the text and a reference to the document, so both must outlive the parser.
  balanceExpr(std::string_view text, const Json& doc) : s_(text), doc_(doc) {}

  // Lowest precedence level: operands come from product(), which has already applied * and /. The
  // loop groups to the left, so "10 - 4 - 3" goes 10, 6, 3.
  deck::Result<double> sum(int depth) {
    if (depth > kMaxDepth) return depthErr();
    auto v = product(depth);
    if (!v) return v;
    double acc = *v;
    for (;;) {
      skip();
      if (pos_ >= s_.size() || (s_[pos_] != '+' && s_[pos_] != '-')) return acc;
      char op = s_[pos_++];
      auto rhs = product(depth);
      if (!rhs) return rhs;
      acc = op == '+' ? acc + *rhs : acc - *rhs;
    }
  }

  deck::Result<double> product(int depth) {
    if (depth > kMaxDepth) return depthErr();
    auto v = unary(depth);
    if (!v) return v;
    double acc = *v;
    for (;;) {
      skip();
      if (pos_ >= s_.size() || (s_[pos_] != '*' && s_[pos_] != '/')) return acc;
      char op = s_[pos_++];
      auto rhs = unary(depth);
      if (!rhs) return rhs;
      if (op == '/') {
        // Caught here so the user hears about the divisor; otherwise the infinity or NaN would
        // surface later as a general "not a valid number" error.
        if (*rhs == 0) return Fail("取值表达式除以了 0:请检查除数字段是否可能为 0");
        acc /= *rhs;
      } else {
        acc *= *rhs;
      }
    }
  }

  // Reads one operand: a bracketed sum, a negated operand, a number or a path. Brackets and minus
  // signs both raise the depth, so a long run of "-" is bounded as well.
  deck::Result<double> unary(int depth) {
    if (depth > kMaxDepth) return depthErr();
    skip();
    if (pos_ >= s_.size()) return Fail("取值表达式在应有数字或路径的地方结束了:请检查末尾是否多了运算符");
    char c = s_[pos_];
    if (c == '(') {
      ++pos_;
      auto v = sum(depth + 1);
      if (!v) return v;
      skip();
      if (pos_ >= s_.size() || s_[pos_] != ')') return Fail("取值表达式有「(」但缺少对应的「)」:请补全括号");
      ++pos_;
      return v;
    }
    if (c == '-') {
      ++pos_;
      auto v = unary(depth + 1);
      if (!v) return v;
      return -*v;
    }
    // A leading "+" is refused here, unlike "-". The message quotes the rest of the term from this
    // character on.
    if (c == '+' || c == '*' || c == '/' || c == ')') {
      return Fail(Sprintf("取值表达式在「%s」处应为数字或路径:请检查写法", s_.substr(pos_)));
    }
    size_t start = pos_;
    // Takes the whole run of digits and dots, so "1.2.3" is refused as one bad number. Exponents
    // are not read: "1e5" stops after 1 and evalOne reports "e5" as leftover.
    if (isDigit(c) || c == '.') {
      while (pos_ < s_.size() && (isDigit(s_[pos_]) || s_[pos_] == '.')) ++pos_;
      std::string_view run = s_.substr(start, pos_ - start);
      auto v = parseDecimal(run);
      if (!v) return Fail(Sprintf("取值表达式里的「%s」不是有效数字:请检查写法", run));
      return *v;
    }
    while (pos_ < s_.size() && !isOperatorChar(s_[pos_])) ++pos_;
    // A path ends at a space, bracket or operator, so "x-y" is x minus y. It cannot be empty here,
    // because the cases above have handled the characters that would end it at once.
    std::string_view path = s_.substr(start, pos_ - start);
    auto found = at(doc_, path);
    if (!found) return Fail(found.error().message());
    auto v = number(**found);
    if (!v) return Fail(notNumber(path));
    return *v;
  }

  void skip() {
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
  }
  size_t pos() const { return pos_; }
  std::string_view rest() const { return s_.substr(pos_); }

 private:
  static std::unexpected<Error> depthErr() {
    return Fail(Sprintf("取值表达式括号嵌套太深(超过 %d 层):请简化后重试", kMaxDepth));
  }

  std::string_view s_;
  size_t pos_ = 0;
  const Json& doc_;
};

// Drops a zero decimal: 50 gives "50", while 12.5 stays "12.5".
std::string oneDecimal(double v) {
  std::string t = Sprintf("%.1f", v);
  if (HasSuffix(t, ".0")) t.resize(t.size() - 2);
  return t;
}

// Evaluates one term, without its label, in a fixed order: strip a leading sign, strip a trailing
// "%", then evaluate what is left. "$" alone is therefore an empty term.
deck::Result<Part> evalOne(std::string_view term_in, const Json& doc) {
  Part part;
  std::string_view term = TrimSpace(term_in);
  for (auto sign : kSigns) {
    if (HasPrefix(term, sign)) {
      part.Sign = std::string(sign);
      term = TrimSpace(term.substr(sign.size()));
      break;
    }
  }
  if (HasSuffix(term, "%")) {
    part.Percent = true;
    term = TrimSpace(term.substr(0, term.size() - 1));
  }
  if (term.empty()) return Fail("取值表达式里有一段是空的:请写出字段位置,例如 data.balance");
  double value = 0;
  // A term with no operator, bracket or space that does not start with a digit is looked up whole
  // as a path; the rest goes through the parser.
  bool lone = !isDigit(term.front());
  for (char c : term) lone = lone && !isOperatorChar(c);
  if (lone) {
    auto found = at(doc, term);
    if (!found) return Fail(found.error().message());
    auto v = number(**found);
    if (!v) return Fail(notNumber(term));
    value = *v;
  } else {
    balanceExpr p(term, doc);
    auto v = p.sum(0);
    if (!v) return Fail(v.error().message());
    p.skip();
    // sum() stops without error at the first character it cannot use, so leftovers must be checked
    // here: "1 2" evaluates to 1 with "2" remaining.
    if (p.pos() < term.size()) {
      return Fail(Sprintf("取值表达式里有读不懂的部分「%s」:请检查写法(只支持路径、数字、+ - * / 与括号)", p.rest()));
    }
    value = *v;
  }
  // Reached by a multiplication that overflows, or by a JSON string such as "inf", which
  // parseDecimal accepts.
  if (!std::isfinite(value)) return Fail("取值表达式的结果不是有效数字:请检查是否除以了 0");
  if (part.Percent) {
    // Percent terms are read as fractions: 0.125 is stored as 12.5 and shown as "12.5%".
    part.Value = value * 100;
    part.Text = part.Sign + oneDecimal(part.Value) + "%";
  } else {
    part.Value = value;
    part.Text = part.Sign + Sprintf("%.2f", value);
  }
  return part;
}

}  // namespace

// Cuts between characters, not bytes, so multi-byte text stays intact. A shortened result has n
// characters plus the ellipsis.
std::string clipRunes(std::string_view s, size_t n) {
  if (RuneCount(s) <= n) return std::string(s);
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); ++i) pos += DecodeRune(s, pos).size;
  return std::string(s.substr(0, pos)) + "…";
}

std::string SignCurrency(std::string_view sign) {
  if (sign == "$") return "USD";
  if (sign == "\u00a5") return "CNY";
  if (sign == "\u20ac") return "EUR";
  if (sign == "\u00a3") return "GBP";
  return "";
}

// Ignores trailing slashes and matches by suffix, so a relay mounted under a prefix still finds
// its template. The first match in Templates() wins, which makes their order matter.
std::string DefaultPathFor(std::string_view url_path) {
  std::string_view p = TrimRight(url_path, "/");
  for (const auto& t : Templates()) {
    if (HasSuffix(p, t.URLPath)) return t.Path;
  }
  return "";
}

// The first failing check decides the message, so reordering them changes what users see. The host
// and port checks keep the key at the channel's own service.
Fetched<URL> ValidateCustomURL(std::string_view query_url, std::string_view channel_base_url) {
  auto fail = [](std::string msg) { return std::unexpected(userErr(std::move(msg))); };
  std::string_view text = TrimSpace(query_url);
  if (text.empty()) return fail("还没有填写余额查询地址:请填写以 https:// 开头的完整地址,或点「套用模板」");
  if (text.size() > kMaxURLBytes) return fail("余额查询地址过长:请检查是否粘贴错了");
  auto u = ParseURL(text);
  if (!u || u->host.empty() || u->Hostname().empty()) {
    return fail("余额查询地址格式不正确:请填写完整地址,如 https://relay.example.com/api/usage/token");
  }
  if (u->hasUser) return fail("余额查询地址里不能带账号口令(user:pass@):请去掉后重试");
  std::string host = ToLowerASCII(u->Hostname());
  if (HasSuffix(host, ".")) host.pop_back();
  std::string scheme = ToLowerASCII(u->scheme);
  if (scheme == "http") {
    if (!isLoopbackHost(host)) {
      return fail("余额查询地址必须用 https(只有本机地址可用 http):请改成 https:// 后重试,避免 Key 明文传输");
    }
  } else if (scheme != "https") {
    return fail("余额查询地址必须以 https:// 开头:请检查后重试");
  }
  // CheckCustom substitutes the key in the query alone, so a placeholder elsewhere would be sent
  // literally.
  if (hasKeyPlaceholder(u->path) || hasKeyPlaceholder(u->host)) {
    return fail("{key} 占位符只能写在查询参数里(如 ?key={key}),不能放在路径或域名中");
  }
  std::string channel_host = hostOf(channel_base_url);
  if (channel_host.empty()) {
    return fail(
        "这个渠道还没有填写 Base URL,无法确认查询地址属于它:请先补全渠道的 Base URL 再配置余额查询");
  }
  if (!sameSite(host, channel_host)) {
    return fail(Sprintf(
        "余额查询地址的主机(%s)与渠道自己的主机(%s)不一致:为防止 Key 被发往别处,只允许渠道自己的主机。请改用渠道自己主机下的地址",
        host, channel_host));
  }
  std::string base(TrimSpace(channel_base_url));
  if (!Contains(base, "://")) base = "https://" + base;
  auto cu = ParseURL(base);
  if (cu && effectivePort(*u) != effectivePort(*cu)) {
    return fail(Sprintf(
        "余额查询地址的端口(%s)与渠道自己的端口(%s)不一致:为防止 Key 被发往别的服务,请改用渠道 Base URL 相同端口下的地址",
        effectivePort(*u), effectivePort(*cu)));
  }
  return std::move(*u);
}

// Runs the checks that need no network first, then sends one query and evaluates the answer. Each
// failure returns early with Err filled in; OK becomes true once EvalPath has succeeded.
Result CheckCustom(const Context& ctx_in, const HTTPClient* client, std::string_view query_url,
                   std::string_view expr_in, std::string_view channel_base_url, std::string_view key_in) {
  Result r;
  r.kind = std::string(kCustom);
  r.Supported = true;
  r.CheckedAt = clockNow();
  std::string key(TrimSpace(key_in));
  if (key.empty()) {
    r.Err = "未填写 API Key,无法查询余额:请先在渠道里填好 Key 再重试";
    return r;
  }
  auto u = ValidateCustomURL(query_url, channel_base_url);
  if (!u) {
    r.Err = u.error().Msg;
    return r;
  }
  std::string expr(TrimSpace(expr_in));
  // A blank expression falls back to the template matching the URL path, so /api/usage/token works
  // without one.
  if (expr.empty()) expr = DefaultPathFor(u->path);
  if (expr.empty()) {
    r.Err = "还没有填写取值表达式:请写出余额在返回 JSON 里的位置(如 data.balance),或点「套用模板」";
    return r;
  }
  // The URL as written, without its fragment; placeholders are looked for in the raw query.
  std::string text(TrimSpace(query_url));
  // Cutting the fragment first also ensures that the "?" found below belongs to the query.
  text = text.substr(0, text.find('#'));
  fetcher f;
  f.key = key;
  if (hasKeyPlaceholder(u->rawQuery)) {
    size_t q = text.find('?');
    std::string query = text.substr(q + 1);
    // The key is escaped so that characters such as "&" or "+" in it cannot split or alter the
    // query.
    for (auto p : kPlaceholders) query = ReplaceAll(query, p, queryEscape(key));
    text = text.substr(0, q + 1) + query;
    // The key already travels in the query, so it is not sent again in an Authorization header.
    f.noAuth = true;
  }
  // A deadline set by the caller is kept; the 15 seconds apply when there is none.
  f.ctx = ctx_in.deadline() ? ctx_in : ctx_in.WithTimeout(std::chrono::seconds(15));
  f.client = guardedClient(client);
  auto got = f.doGet(text);
  if (!got) {
    r.Err = got.error().Msg;
    return r;
  }
  // Comes before the status check so that a 401 carrying the relay's own explanation shows that
  // text, not the general one.
  if (auto refused = refusalMessage(got->first, key)) {
    r.Err = *refused;
    return r;
  }
  if (auto bad = statusErr(got->second)) {
    r.Err = bad->Msg;
    return r;
  }
  auto parts = EvalPath(got->first, expr);
  if (!parts) {
    r.Err = parts.error().message();
    return r;
  }
  r.OK = true;
  r.Parts = std::move(*parts);
  // The first part that is not a percentage becomes the balance; if all are percentages, the first
  // part stays. front() is valid because EvalPath fails when it has no parts.
  const Part* chosen = &r.Parts.front();
  for (const auto& p : r.Parts) {
    if (!p.Percent) {
      chosen = &p;
      break;
    }
  }
  r.Balance = chosen->Value;
  r.Currency = chosen->Percent ? "%" : SignCurrency(chosen->Sign);
  return r;
}

// Splits the expression at ";" into up to eight terms, each with an optional "label:" in front.
// Full-width colons and semicolons are converted first, so text typed with a Chinese input method
// works too.
deck::Result<std::vector<Part>> EvalPath(std::string_view body, std::string_view expr_in) {
  std::string expr(TrimSpace(expr_in));
  expr = ReplaceAll(expr, "\uff1a", ":");
  expr = ReplaceAll(expr, "\uff1b", ";");
  if (expr.empty()) return Fail(std::string(kMsgEmptyExpr));
  if (RuneCount(expr) > kMaxExprRunes) {
    return Fail(Sprintf("取值表达式过长(超过 %d 个字符):请精简后重试", static_cast<int>(kMaxExprRunes)));
  }
  auto doc = json::Unmarshal(body);
  if (!doc) return Fail("查询地址返回的不是 JSON:请确认地址填的是余额接口(而不是网页),或换用下方模板");
  std::vector<Part> parts;
  for (const auto& segment : Split(expr, ";")) {
    // Blank segments are skipped and do not count towards the limit, so a trailing ";" is
    // harmless. An expression made up of nothing else ends in the empty-expression error below.
    if (TrimSpace(segment).empty()) continue;
    std::string label;
    std::string term = segment;
    // The first colon ends the label; a later one stays in the term.
    if (size_t colon = segment.find(':'); colon != std::string::npos) {
      label = std::string(TrimSpace(std::string_view(segment).substr(0, colon)));
      term = segment.substr(colon + 1);
    }
    if (parts.size() == kMaxTerms) {
      return Fail(Sprintf("取值表达式最多写 %d 段:请删减后重试", static_cast<int>(kMaxTerms)));
    }
    auto part = evalOne(term, *doc);
    if (!part) {
      if (label.empty()) return Fail(part.error().message());
      return Fail(Sprintf("「%s」读取失败:%s", label, part.error().message()));
    }
    part->Label = label;
    parts.push_back(std::move(*part));
  }
  if (parts.empty()) return Fail(std::string(kMsgEmptyExpr));
  return parts;
}

}  // namespace deck::provbalance

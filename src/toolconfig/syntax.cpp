#include "toolconfig/syntax.h"

#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include "base/fmt.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "cfgedit/jsontree.h"

namespace deck::toolconfig {

namespace {

std::optional<SyntaxProblem> checkJSON(std::string_view content) {
  // Blanking keeps every byte's offset, so the parser's position is the user's.
  std::string_view text = content;
  size_t shift = 0;
  if (text.starts_with("\xEF\xBB\xBF")) {
    text.remove_prefix(3);
    shift = 3;
  }
  const std::string blanked = cfgedit::BlankComments(text);
  auto v = json::ParseValue(blanked);
  if (v) return std::nullopt;
  SyntaxProblem p{.language = "json", .reason = v.error().message()};
  if (const auto* syn = v.error().As<json::SyntaxError>()) {
    p.line = syn->line;
    p.column = syn->column + (syn->line == 1 ? shift : 0);
    p.reason = syn->msg;
  }
  return p;
}

std::optional<SyntaxProblem> checkTOML(std::string_view content) {
  try {
    (void)toml::parse(content);
    return std::nullopt;
  } catch (const toml::parse_error& e) {
    SyntaxProblem p{.language = "toml", .reason = std::string(e.description())};
    p.line = e.source().begin.line > 0 ? e.source().begin.line : 1;
    p.column = e.source().begin.column > 0 ? e.source().begin.column : 1;
    return p;
  }
}

std::optional<SyntaxProblem> checkYAML(std::string_view content) {
  try {
    (void)YAML::LoadAll(std::string(content));
    return std::nullopt;
  } catch (const YAML::Exception& e) {
    SyntaxProblem p{.language = "yaml", .reason = e.msg};
    // yaml-cpp counts from 0; a mark of -1 means it has no position.
    p.line = e.mark.line >= 0 ? size_t(e.mark.line) + 1 : 1;
    p.column = e.mark.column >= 0 ? size_t(e.mark.column) + 1 : 1;
    return p;
  }
}

}  // namespace

std::optional<SyntaxProblem> CheckSyntax(std::string_view language, std::string_view content) {
  if (language == "json") return checkJSON(content);
  if (language == "toml") return checkTOML(content);
  if (language == "yaml") return checkYAML(content);
  return std::nullopt;
}

std::string DescribeSyntaxProblem(std::string_view path, const SyntaxProblem& p) {
  const auto line = static_cast<int64_t>(p.line);
  const auto col = static_cast<int64_t>(p.column);
  return Sprintf("未保存：%s 不是有效的 %s，第 %d 行第 %d 列：%s / not saved: %s is not valid %s at line %d, column %d: %s",
                 path, ToUpperASCII(p.language), line, col, p.reason, path, ToUpperASCII(p.language), line, col,
                 p.reason);
}

}  // namespace deck::toolconfig

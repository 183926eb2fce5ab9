// A small HTML template language for the pages the program serves to
// visitors, so every inserted value is escaped for its place:
//   {{name}}            the value as text (HTML-escaped, quotes included, so
//                       it is also safe inside a quoted attribute)
//   {{url name}}        an http(s) address for href/src, escaped; any other
//                       scheme becomes "#" so no script: link slips in
//   {{#if name}}..{{else}}..{{/if}}     a true, non-empty value
//   {{#each name}}..{{/each}}           one pass per list item; inside, "."
//                       is the item and ".field" a member of it
// Names are looked up in the JSON data (a dotted path into the current item
// inside each). Parse reports unbalanced or unknown tags, so a broken page is
// refused when the program starts, not when a visitor comes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace deck::frp::landing {

std::string htmlEscape(std::string_view s);

class Template {
 public:
  static Result<Template> Parse(std::string_view name, std::string_view text);
  Result<std::string> Execute(const nlohmann::ordered_json& data) const;
  const std::string& name() const { return name_; }

  struct Node;

 private:
  std::string name_;
  std::shared_ptr<const Node> root_;
};

}  // namespace deck::frp::landing

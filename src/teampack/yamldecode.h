// Decoding pack YAML into records over the format-keeping reader's node
// tree: scalars, lists, maps and records, with an optional refusal of keys a
// record does not name. Aliases are never resolved: one where a value is
// expected is a value of the wrong type.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cfgedit/yaml_node.h"

namespace deck::teampack::detail {

namespace yaml = cfgedit::yaml;

// The first document's top node (null for an empty document); the reader's
// own error otherwise.
Result<yaml::NodePtr> readFirst(std::string_view text, bool keep_duplicate_keys);

bool isNull(const yaml::Node& n);

// Collects every type problem of one decode, as the reader's "unmarshal
// errors" message.
class Decoder {
 public:
  explicit Decoder(bool known_fields) : known_(known_fields) {}

  using Field = std::pair<std::string_view, std::function<void(const yaml::Node&)>>;

  void str(const yaml::Node& n, std::string& out);
  void i64(const yaml::Node& n, int64_t& out);
  void strList(const yaml::Node& n, std::vector<std::string>& out);
  void strMap(const yaml::Node& n, std::map<std::string, std::string>& out);
  // A mapping into named fields; `type` names the record in messages.
  void record(const yaml::Node& n, std::string_view type, const std::vector<Field>& fields);
  // A sequence, each item through `item`; null gives none.
  void list(const yaml::Node& n, std::string_view type, const std::function<void(const yaml::Node&)>& item);
  // A mapping of any keys, each value kept as its node.
  void nodeMap(const yaml::Node& n, std::string_view type, std::vector<std::pair<std::string, yaml::NodePtr>>& out);

  void wrongType(const yaml::Node& n, std::string_view into);
  bool ok() const { return errs_.empty(); }
  Error error() const;

 private:
  bool known_;
  std::vector<std::string> errs_;
};

}  // namespace deck::teampack::detail

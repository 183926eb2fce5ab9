#include "base/error.h"

namespace deck {

Error::Error(std::string message) {
  auto node = std::make_shared<detail::ErrorNode>();
  node->message = std::move(message);
  node_ = std::move(node);
}

Error::Error(std::string message, Error cause) {
  auto node = std::make_shared<detail::ErrorNode>();
  node->message = std::move(message);
  node->causes.push_back(std::move(cause.node_));
  node_ = std::move(node);
}

Error::Error(std::string message, std::vector<Error> causes) {
  auto node = std::make_shared<detail::ErrorNode>();
  node->message = std::move(message);
  node->causes.reserve(causes.size());
  for (auto& c : causes) node->causes.push_back(std::move(c.node_));
  node_ = std::move(node);
}

std::vector<Error> Error::Unwrap() const {
  std::vector<Error> out;
  out.reserve(node_->causes.size());
  for (const auto& c : node_->causes) out.push_back(Error(c));
  return out;
}

namespace {
bool Reaches(const detail::ErrorNode* n, const detail::ErrorNode* target) {
  if (n == target) return true;
  for (const auto& c : n->causes) {
    if (Reaches(c.get(), target)) return true;
  }
  return false;
}
}  // namespace

bool Error::Is(const Error& target) const { return Reaches(node_.get(), target.node_.get()); }

Error Wrap(const Error& cause, std::string_view prefix) {
  std::string msg(prefix);
  msg += ": ";
  msg += cause.message();
  return Error(std::move(msg), cause);
}

}  // namespace deck

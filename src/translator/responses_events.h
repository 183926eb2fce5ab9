// Writing Responses events: each payload is a map of members written in
// sorted order, with the event type and the response's running sequence
// number added.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "translator/pump.h"

namespace deck::translator {

class responsesEventWriter {
 public:
  responsesEventWriter(ClientWriter& w, FlushFn flush) : w_(&w), flush_(std::move(flush)) {}

  // members: name to JSON text.
  Result<void> emit(std::string_view type, std::map<std::string, std::string> members);
  int64_t seq() const { return seq_; }

 private:
  ClientWriter* w_;
  FlushFn flush_;
  int64_t seq_ = 0;
};

std::string quoteJSON(std::string_view s);
// A content part as the Responses records write it.
std::string outputTextPart(std::string_view text);
std::string reasoningTextPart(std::string_view text);

}  // namespace deck::translator

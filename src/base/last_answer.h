// A thread's memory of the last answer of a costly function of one string,
// for look-ups that nearly always see the same input (a channel key's
// digest on every request). Declare one thread_local per function:
//   thread_local LastAnswer last;
//   return last.Get(key, [](std::string_view k) { return Digest(k); });
#pragma once

#include <string>
#include <string_view>

namespace deck {

class LastAnswer {
 public:
  template <class Fn>
  const std::string& Get(std::string_view in, Fn&& fn) {
    if (!known_ || in != in_) {
      out_ = fn(in);
      in_.assign(in);
      known_ = true;
    }
    return out_;
  }

 private:
  std::string in_, out_;
  bool known_ = false;
};

}  // namespace deck

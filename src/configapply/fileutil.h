// Small file helpers the applier and the key-level revert share.
#pragma once

#include <cerrno>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/strings.h"

namespace deck::configapply::fileutil {

inline constexpr std::string_view kBOM = "\xEF\xBB\xBF";

inline std::string_view StripBOM(std::string_view s) { return HasPrefix(s, kBOM) ? s.substr(kBOM.size()) : s; }

// A path that is not there, also when one of its folders is not.
inline bool IsMissing(const Error& err) {
  if (err.Is(ErrNotExist())) return true;
  const Errno* e = err.As<Errno>();
  return e != nullptr && (e->code == ENOENT || e->code == ENOTDIR);
}

}  // namespace deck::configapply::fileutil

// Editing YAML configuration files such as aider's .aider.conf.yml.
//
// PatchYAMLTop changes keys of the top-level mapping by splicing whole lines,
// so every byte outside the replaced or removed entries stays as the user
// wrote it; it refuses files it cannot cut into entries by lines. PatchYAML
// edits any key path through a node tree: key order, comments, scalar styles,
// tags and anchors survive, but the layout is re-emitted (two-space
// indentation, blank lines dropped). Callers try PatchYAMLTop first and fall
// back to PatchYAML when the error is ErrInvalidYAML.
//
// Both refuse a file that is not one YAML document whose top level is a
// mapping (or empty), so a damaged file is never overwritten. Both only
// compute bytes; writing them is the caller's (WriteAtomic).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cfgedit/jsonedit.h"

namespace deck::cfgedit {

// The mark on every refusal caused by the file's content.
const Error& ErrInvalidYAML();

// One set for PatchYAML: a key path from the top and the value to put there
// (text, number, boolean, map or list).
struct YAMLKV {
  std::vector<std::string> Path;
  Encodable Value;
};

// One set for PatchYAMLTop.
struct YAMLTopKV {
  std::string Key;
  Encodable Value;  // callers pass text
};

Result<std::string> PatchYAML(std::string_view data, const std::vector<YAMLKV>& sets,
                              const std::vector<std::vector<std::string>>& dels = {});

Result<std::string> PatchYAMLTop(std::string_view data, const std::vector<YAMLTopKV>& sets,
                                 const std::vector<std::string>& dels = {});

}  // namespace deck::cfgedit

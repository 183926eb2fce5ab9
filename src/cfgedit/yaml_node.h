// The YAML node tree behind the YAML editors: a reader that keeps what a
// re-emitted file needs to look like the user's (comments, scalar and
// collection styles, tags, anchors, positions) and a writer for such trees.
//
// Reading goes through libyaml's event parser; comments, which libyaml does
// not report, are found in the source text around the events' positions and
// attached to nodes: full-line comments above an entry become its head
// comment, a comment at the end of a line belongs to the last node on that
// line, comments after the last entry are the top node's foot comment.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rawjson.h"

namespace deck::cfgedit::yaml {

enum class Kind { Mapping, Sequence, Scalar, Alias };
enum class Style { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct Node;
using NodePtr = std::shared_ptr<Node>;

struct Node {
  Kind kind = Kind::Scalar;
  bool flow = false;            // {...} or [...]
  Style style = Style::Plain;   // scalars
  std::string tag;              // short form: "!!str", "!!map", "!local"
  bool tagged = false;          // the tag is written out (it was explicit)
  std::string value;            // scalar text; an alias's anchor name
  std::string anchor;
  std::vector<NodePtr> children;  // mappings: key, value, key, value, ...
  std::string head, line, foot;   // comment text, "# ..." lines joined by LF
  int Line = 0, Column = 0;       // 1-based; 0 for built nodes
  // 1-based line of the node's last character, when no block scalar ends
  // it (whose kept trailing lines are hard to place); 0 when unknown.
  int EndLine = 0;
};

// What the reader found in a stream.
struct Documents {
  NodePtr top;             // the first document's top node; null when empty
  int further_line = -1;   // 0-based line where a second document starts
};

// Reads the stream: the first document into a tree; further documents must
// be empty or null. Duplicate keys and unknown anchors are errors. Without
// with_comments the nodes carry no comments (a faster read for checks).
Result<Documents> ReadDocuments(std::string_view text, bool with_comments = true);

// Ways of reading for callers that judge a file themselves.
struct ReadOptions {
  bool with_comments = true;
  // Stop after the first document; later ones are not read at all.
  bool first_document_only = false;
  // Keep a repeated mapping key as a further key and value instead of
  // failing, for callers that report repeats in their own words.
  bool keep_duplicate_keys = false;
};
Result<Documents> ReadDocuments(std::string_view text, const ReadOptions& options);

// The tree as text: `indent` spaces per level (a mapping inside a sequence
// item stays aligned after its dash), long lines never folded, non-ASCII
// written as it is.
Result<std::string> Write(const Node& top, int indent = 2);

// The tag a plain scalar with this text resolves to.
std::string ResolvePlain(std::string_view text);

// Kinds, tags, values, anchors and children equal; comments, styles and
// positions ignored.
bool Same(const Node& a, const Node& b);

// A node for a plain value: strings as string scalars (quoted when they would
// read back as something else), numbers, booleans and null as typed scalars,
// objects as block mappings, arrays as block sequences.
NodePtr FromJSON(const json::Value& v);

NodePtr NewMapping();
NodePtr NewString(std::string value);

}  // namespace deck::cfgedit::yaml

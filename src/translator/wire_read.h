// Readers of the Chat records that other converters decode inside their own
// request shapes (the same field rules as the records' Unmarshal).
#pragma once

#include "base/rawjson.h"
#include "translator/jsonio.h"
#include "translator/wire.h"

namespace deck::translator::wireread {

void Read(const json::Value& v, jsonio::Ctx& c, OpenAIFunctionCall& out);
void Read(const json::Value& v, jsonio::Ctx& c, OpenAIToolCall& out);
void Read(const json::Value& v, jsonio::Ctx& c, OpenAITool& out);

}  // namespace deck::translator::wireread

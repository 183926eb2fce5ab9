// The Gemini and Responses routes of the translator test server.
#pragma once

#include <functional>
#include <string>

#include "platform/http/server.h"

namespace deck::e2e {

// Serves /v1beta/models/<model>:{generateContent,streamGenerateContent,
// countTokens} and /v1/responses from the canned Chat answers in `fixtures`
// ("<model>.json", "<model>.sse"); `record` gets each converted Chat request.
void AddDialectRoutes(platform::http::ServeMux& mux, std::string fixtures, std::function<void(std::string)> record);

}  // namespace deck::e2e

// The identity record of one gateway request and the values that travel
// with it from the route wrapper to the routes and the fallback chain.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/time.h"

namespace deck::gateway {

struct BodyView;

struct routeTrace;

// Created by the route wrapper once the caller is authenticated, filled in by
// the route that serves the request; one request task owns it.
struct RequestMeta {
  std::string AppID;
  Time StartTime;
  std::string Model;
  std::string RequestID;
  std::string Tool;
  std::string ResponseID;
  std::string ServedBy;
  std::string MatchedBy;
  Time FirstTokenAt;
  Time LastTokenAt;
  bool Streamed = false;
  std::string OwnerEmployeeID;
  std::string CostCenter;
};

// The name the identity record is kept under.
inline constexpr std::string_view kRequestMetaKey = "request_meta";

// The client's own Anthropic Messages request, carried by the Anthropic
// route so that an Anthropic-protocol channel is sent the client's body
// instead of a conversion of the chat form.
struct NativeAnthropic {
  std::string body;     // foreign thinking blocks removed
  std::string version;  // the client's Anthropic-Version header, possibly empty
  std::string beta;     // the client's Anthropic-Beta header, possibly empty
};

// What a request carries along (the request context).
struct ReqContext {
  // Fires when the client went away or the request was cancelled.
  std::stop_token stop;
  // Stored under kRequestMetaKey; only a RequestMeta is ever kept there.
  std::shared_ptr<RequestMeta> meta;
  // The session key stored by the route start; empty when none.
  std::string session;
  // The model of the request's route trace, when a trace is registered.
  std::optional<std::string> traceModel;
  // The request's route trace (which channel served, and how).
  std::shared_ptr<routeTrace> trace;
  // Set only by the Anthropic Messages route.
  std::shared_ptr<const NativeAnthropic> native;
  // The caller speaks Anthropic Messages: an upstream 529 (overloaded) is
  // relayed to it as such, where other clients would not know the status.
  bool anthropicCaller = false;
  // The road's parsed view of the body it forwards (its model, tools and
  // usage flag; null: forwarding reads them itself). Not owned.
  const BodyView* body = nullptr;

  bool Done() const { return stop.stop_requested(); }
};

// The request's identity record, or nullptr.
inline RequestMeta* getMeta(const ReqContext& ctx) { return ctx.meta.get(); }

}  // namespace deck::gateway

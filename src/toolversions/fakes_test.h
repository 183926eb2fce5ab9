// The fakes the version service's tests share: a transport answering by
// URL and an installer whose detection and updates the test steers.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/client.h"
#include "toolversions/toolversions.h"

namespace deck::toolversions::fakes {

namespace http = platform::http;

// Answers by URL; everything else is a refused connection. Records every request.
class FakeTransport : public http::Transport {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };
  void Set(const std::string& url, Answer a) {
    std::lock_guard l(mu);
    answers[url] = std::move(a);
  }
  Result<std::unique_ptr<http::ClientResponse>> RoundTrip(const http::ClientRequest& req) override {
    std::lock_guard l(mu);
    urls.push_back(req.url);
    agents.push_back(req.header.Get("User-Agent"));
    auto it = answers.find(req.url);
    if (it == answers.end()) return Fail(Error("connection refused"));
    auto resp = std::make_unique<http::ClientResponse>(http::NewStringBody(it->second.body));
    resp->status = it->second.status;
    return resp;
  }
  size_t Count(std::string_view prefix) {
    std::lock_guard l(mu);
    return std::count_if(urls.begin(), urls.end(), [&](const std::string& u) { return u.starts_with(prefix); });
  }
  std::mutex mu;
  std::map<std::string, Answer> answers;
  std::vector<std::string> urls, agents;
};

// Detection answers `tools`; an update runs `update` (refused without one)
// and is recorded as "tool@version".
class FakeInstaller : public Installer {
 public:
  std::map<std::string, installer::ToolStatus> tools;
  installer::UpdatePlan plan;
  std::optional<Error> planError;  // set: planning fails with it
  std::function<Result<installer::InstallResult>(const std::string&, const std::string&)> update;
  std::vector<std::string> updates, plans;
  int detections = 0;
  std::map<std::string, installer::ToolStatus> DetectAll(const Context&) override {
    ++detections;
    return tools;
  }
  Result<installer::UpdatePlan> PlanUpdate(const Context&, const std::string& tool,
                                           const std::string& version) override {
    plans.push_back(tool + "@" + version);
    if (planError) return Fail(*planError);
    return plan;
  }
  Result<installer::InstallResult> UpdateToolTo(const Context&, const std::string& tool,
                                                const std::string& version) override {
    updates.push_back(tool + "@" + version);
    if (!update) return Fail(Error("not here"));
    return update(tool, version);
  }
};

}  // namespace deck::toolversions::fakes

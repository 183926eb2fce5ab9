// A fake code-forge release of one tool on a loopback server that also
// serves its assets and checksum list, for the installer tests.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "platform/http/client_test_util.h"

namespace deck::installer {

namespace ct = platform::http::clienttest;

// A release of owner/repo whose assets are named after the tool.
class FakeRelease {
 public:
  std::string archive;           // the bytes of <name>_Linux_x86_64.tar.gz
  std::string served;            // what the server sends for it (tampered when different)
  bool with_checksums = true;
  std::atomic<int> hits{0};

  explicit FakeRelease(std::string owner = "acme", std::string repo = "tool", std::string name = "tool")
      : owner_(std::move(owner)),
        repo_(std::move(repo)),
        name_(std::move(name)),
        server_([this](int fd, const ct::Request& req) {
          ++hits;
          std::lock_guard lock(mu_);
          paths_.push_back(req.path);
          if (req.path == "/repos/" + owner_ + "/" + repo_ + "/releases/latest") {
            return ct::WriteAll(fd, ct::Response(200, "OK", {}, releaseJSON()));
          }
          if (req.path == "/dl/" + name_ + "_Linux_x86_64.tar.gz") return ct::WriteAll(fd, ct::Response(200, "OK", {}, served));
          if (req.path == "/dl/checksums.txt") {
            return ct::WriteAll(fd, ct::Response(200, "OK", {},
                                                 "0000000000000000000000000000000000000000000000000000000000000000  " + name_ +
                                                     "_Linux_arm64.tar.gz\n" + Sha256Hex(archive) + "  " + name_ +
                                                     "_Linux_x86_64.tar.gz\n"));
          }
          return ct::WriteAll(fd, ct::Response(404, "Not Found", {}, ""));
        }) {}

  std::string base() const { return server_.Url(""); }
  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  std::string releaseJSON() const {
    std::string assets = "[";
    auto add = [&](const std::string& name) {
      if (assets.size() > 1) assets += ",";
      assets += R"({"name":")" + name + R"(","browser_download_url":")" + server_.Url("/dl/" + name) + "\"}";
    };
    add(name_ + "_0.1_amd64.deb");
    add(name_ + "_Linux_arm64.tar.gz");
    add(name_ + "_Linux_x86_64.tar.gz");
    if (with_checksums) add("checksums.txt");
    return R"({"tag_name":"v0.1.0","assets":)" + assets + "]}";
  }

  std::string owner_, repo_, name_;
  std::mutex mu_;
  std::vector<std::string> paths_;
  ct::TestServer server_;
};

}  // namespace deck::installer

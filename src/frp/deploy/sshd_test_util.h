// The private loopback sshd of the tests (tests/e2e/hub/sshd_fixture.py) as a
// child of a unit test: its port, keys, log and the stand-in docker's record.
// Test code only.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace deck::frp::deploy::testing {

// The fixture beside the end-to-end tests: next to this header's source tree when
// __FILE__ is absolute, else found from the test program upwards (the build
// folder lies inside the source tree).
inline std::string fixtureScript() {
  namespace fs = std::filesystem;
  const fs::path rel = "tests/e2e/hub/sshd_fixture.py";
  const fs::path here(__FILE__);
  if (here.is_absolute()) return (here.parent_path() / "../../.." / rel).lexically_normal().string();
  std::error_code ec;
  for (fs::path p = fs::read_symlink("/proc/self/exe", ec).parent_path(); !p.empty() && p != p.root_path();
       p = p.parent_path()) {
    if (fs::exists(p / rel)) return (p / rel).string();
  }
  return rel.string();
}

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Output of a shell command line, trimmed of its final line feed.
inline std::string shellOutput(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class TestSSHD {
 public:
  // privateOpt: the server runs in its own mount namespace with a tmpfs over /opt (root only);
  // hostKeyType: ed25519 (empty), ecdsa or rsa.
  explicit TestSSHD(bool privateOpt = false, const std::string& hostKeyType = "") {
    char dir[] = "/tmp/deck-sshd-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    const std::string script = fixtureScript();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      std::vector<const char*> argv{"python3", script.c_str(), dir_.c_str()};
      if (privateOpt) argv.push_back("--private-opt");
      if (!hostKeyType.empty()) argv.insert(argv.end(), {"--host-key-type", hostKeyType.c_str()});
      argv.push_back(nullptr);
      execvp("python3", const_cast<char* const*>(argv.data()));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"("port": (\d+), "pid": (\d+))"))) {
      port_ = std::stoi(m[1]);
      serverPid_ = std::stoi(m[2]);
    }
  }
  ~TestSSHD() {
    if (stdin_ >= 0) close(stdin_);  // the fixture stops the server when its input closes
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  TestSSHD(const TestSSHD&) = delete;
  TestSSHD& operator=(const TestSSHD&) = delete;

  // 0 when the server did not start.
  int port() const { return port_; }
  int serverPid() const { return serverPid_; }
  const std::string& dir() const { return dir_; }
  std::string file(const std::string& name) const { return readAll(dir_ + "/" + name); }

  // The host key's fingerprint as ssh-keygen prints it.
  std::string fingerprint() const {
    const std::string line = shellOutput("ssh-keygen -lf '" + dir_ + "/host_key.pub' -E sha256");
    std::istringstream ss(line);
    std::string bits, fp;
    ss >> bits >> fp;
    return fp;
  }
  // Connections the server saw after the fixture's own readiness probe.
  int connections() const {
    const std::string log = file("sshd.log");
    int n = -1;
    for (size_t at = log.find("Connection from"); at != std::string::npos; at = log.find("Connection from", at + 1)) {
      ++n;
    }
    return n < 0 ? 0 : n;
  }
  // A file in the server's mount namespace.
  std::string serverFile(const std::string& path) const {
    return shellOutput("nsenter -t " + std::to_string(serverPid_) + " -m cat '" + path + "' 2>/dev/null");
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  int serverPid_ = 0;
};

}  // namespace deck::frp::deploy::testing

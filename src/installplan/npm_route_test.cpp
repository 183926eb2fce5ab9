// The npm route with real programs: a stand-in npm that records how it was
// called, and the real npm against a registry on loopback.
#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "installplan/strategies.h"
#include "platform/http/server.h"
#include "platform/process/process.h"

namespace deck::installplan {
namespace {

namespace http = platform::http;
using ::testing::ElementsAre;

using Prepared = std::pair<std::string, std::vector<std::string>>;

// Makes the route use a given npm and environment instead of looking for one. Both are captured by
// value, so the hook can outlive the arguments.
NpmHooks HooksFor(std::string npm, std::vector<std::string> env) {
  NpmHooks h;
  h.Prepare = [npm, env](const Context&, Runtime&) -> deck::Result<Prepared> { return Prepared{npm, env}; };
  return h;
}

// Sets only the name and the npm package; everything else keeps its default, so no other route has
// data to work with.
ToolSpec Tool(std::string package) {
  ToolSpec s;
  s.Tool = "fake";
  s.NpmPackage = std::move(package);
  return s;
}

// Makes the install fail and then undoes it, to show that rollback still calls npm after a failed
// install and passes the same prefix. The route runs the script as a real process, so the log
// holds the arguments as npm would receive them.
TEST(NpmRoute, AStandInNpmSeesTheSameEnvironmentForInstallAndUndo) {
  testutil::TempDir dir;
  const std::string npm = dir.path() + "/npm", log = dir.path() + "/calls";
  // Each call appends its arguments and prefix as one line, then install exits 1 and anything else
  // exits 0. The temporary stream closes at the end of the statement, so the script is complete on
  // disk before it is run.
  std::ofstream(npm) << "#!/bin/sh\necho \"$* prefix=$NPM_CONFIG_PREFIX\" >> '" << log << "'\n"
                     << "[ \"$1\" = install ] && exit 1\nexit 0\n";
  ::chmod(npm.c_str(), 0755);
  NpmStrategy s(Tool("@scope/tool"), Deps{}, HooksFor(npm, {"NPM_CONFIG_PREFIX=" + dir.path() + "/g"}));
  Runtime rt;
  ASSERT_FALSE(s.Install(Context(), rt));
  ASSERT_TRUE(s.Rollback(Context()));
  // Compares the whole log, so an extra call, a changed flag or a different order fails the test.
  // The install names @latest; the uninstall names the bare package.
  EXPECT_EQ(*ReadFile(log), "install -g @scope/tool@latest --no-fund --no-audit --loglevel=error prefix=" + dir.path() +
                                "/g\nuninstall -g @scope/tool --loglevel=error prefix=" + dir.path() + "/g\n");
}

// A package tarball as npm publishes it: package/package.json in a .tgz.
std::string PackageTarball(const std::string& name) {
  const std::string manifest = R"({"name":")" + name + R"(","version":"1.0.0","bin":{")" + name + R"(":"cli.js"}})";
  const std::string cli = "#!/usr/bin/env node\nconsole.log('ok')\n";
  // Fixed 64 KiB output buffer, ample for two tiny files. libarchive counts the bytes written in
  // used, and the string is cut to that length at the end.
  std::string out(64 * 1024, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& [path, body] : {std::pair{std::string("package/package.json"), manifest},
                                   std::pair{std::string("package/cli.js"), cli}}) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, path.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0755);
    // The size has to be in the entry before its header is written, because the tar header records
    // it.
    archive_entry_set_size(e, static_cast<la_int64_t>(body.size()));
    archive_write_header(a, e);
    archive_write_data(a, body.data(), body.size());
    archive_entry_free(e);
  }
  // Closing flushes the gzip stream and the archive trailer, so used is final only after this
  // call.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

TEST(NpmRoute, TheRealNpmInstallsFromALoopbackRegistryAndTheUndoRemovesIt) {
  auto npm = platform::process::LookPath("npm");
  if (!npm) GTEST_SKIP() << "npm is not installed";
  const std::string name = "deck-fake-tool";
  const std::string tarball = PackageTarball(name);
  // Captured by reference because the port is known only after the server starts, while the
  // handler needs it to build the tarball URL. name, tarball and port are declared before the
  // server and so outlive it.
  int port = 0;
  http::ServerOptions o;
  o.handler = [&](http::Request& req, http::ResponseWriter& w) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // The package metadata npm asks for first. Its latest tag leads to version 1.0.0, whose dist
    // entry points back to this server and carries the SHA-1 of the tarball, which npm checks
    // after downloading.
    if (req.Path() == "/" + name) {
      w.header().Set("Content-Type", "application/json");
      (void)w.Write(R"({"name":")" + name + R"(","dist-tags":{"latest":"1.0.0"},"versions":{"1.0.0":{"name":")" +
                    name + R"(","version":"1.0.0","bin":{")" + name + R"(":"cli.js"},"dist":{"tarball":")" + base +
                    "/" + name + "/-/" + name + R"(-1.0.0.tgz","shasum":")" + Sha1Hex(tarball) + R"("}}}})");
    } else if (req.Path() == "/" + name + "/-/" + name + "-1.0.0.tgz") {
      w.header().Set("Content-Type", "application/octet-stream");
      (void)w.Write(tarball);
    } else {
      http::WriteError(w, "not found", 404);
    }
  };
  http::Server registry(o);
  ASSERT_TRUE(registry.Start());
  // Must be set before npm runs, or the metadata would advertise port 0.
  port = registry.Port();

  testutil::TempDir dir;
  const std::string prefix = dir.path() + "/global";
  // Keeps the run inside the temporary folder: prefix, cache, user config and HOME all point
  // there. The empty proxy settings let requests reach loopback directly.
  const std::vector<std::string> env = {
      "NPM_CONFIG_PREFIX=" + prefix,
      "npm_config_registry=http://127.0.0.1:" + std::to_string(port) + "/",
      "npm_config_cache=" + dir.path() + "/cache",
      "npm_config_userconfig=" + dir.path() + "/npmrc",
      "npm_config_update_notifier=false",
      "npm_config_proxy=",
      "npm_config_https_proxy=",
      "HOME=" + dir.path(),
  };
  NpmStrategy s(Tool(name), Deps{}, HooksFor(*npm, env));
  Runtime rt;
  auto r = s.Install(Context(), rt);
  ASSERT_TRUE(r) << AsError(r.error()).String() << " " << AsError(r.error()).Detail;
  // On Unix npm puts global packages under lib/node_modules of the prefix. The same path is
  // checked after the undo.
  const std::string installed = prefix + "/lib/node_modules/" + name + "/package.json";
  EXPECT_TRUE(Exists(installed));
  ASSERT_TRUE(s.Rollback(Context()));
  EXPECT_FALSE(Exists(installed));
  (void)registry.Shutdown(std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace deck::installplan

// Interactive programs on a pseudo terminal of their own.
//
// The program leads a new session whose controlling terminal is the
// terminal's slave end, so line editing, job control and `stty` behave as in
// a desktop terminal. It is started as the one program of a kill-on-close job
// (platform::process StartOptions::job): Close, or this program ending in any
// way, ends every process of the session, background ones included.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace deck::platform::pty {

// One running child on its terminal. Every operation may be called from any
// thread; Read is meant for one reader.
class Pty {
 public:
  virtual ~Pty() = default;
  // Ends the session's processes; the output then reaches its end. Any number
  // of times, never an error.
  virtual Result<void> Close() = 0;
  // Blocks for output. 0 bytes is no error; the end of the output is
  // ErrEndOfStream.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  virtual Result<void> Resize(int cols, int rows) = 0;
  // The exit code once the child ended: its own, 1 when Close ended it,
  // 128 plus the signal when another signal did.
  virtual Result<int> Wait() = 0;
  // Keystrokes; after Close the closed-pipe error.
  virtual Result<std::size_t> Write(std::string_view data) = 0;
};

const Error& ErrEndOfStream();
const Error& ErrClosedPipe();

struct Options {
  std::string path;  // looked up on PATH when it has no '/'
  std::vector<std::string> args;
  std::optional<std::vector<std::string>> env;  // "K=V"; nullopt: ours
  std::string dir;
  int cols = 80;
  int rows = 24;
};

// A terminal size in cells, kept to 1..32,000.
int clampCells(int n);

// The child's environment: the given entries (ours when absent), with
// TERM=xterm-256color added when it names no TERM. An entry holding NUL is
// refused with "environment entry contains NUL".
Result<std::vector<std::string>> envBlock(const std::optional<std::vector<std::string>>& env);

// Opens a new terminal's master end; replaceable so tests can take pseudo
// terminals away. Its failure means this system offers none.
extern std::function<Result<int>()> openMaster;

// "empty command", "unsupported: …" without pseudo terminals, the
// environment's error, else "start <path>: <why>".
Result<std::unique_ptr<Pty>> startPty(const Options& opts);

}  // namespace deck::platform::pty

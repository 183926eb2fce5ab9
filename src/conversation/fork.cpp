/*
 * Starts a new conversation from part of an old one. Fork copies the parent transcript line by
 * line, up to and including the line whose uuid equals the fork point, into a fresh file in the
 * same folder. A small JSON side file beside the child then records where it came from. The child
 * is written, synced and closed before the side file is made, and an error after the child is
 * created removes it again. The side file path is derived from the transcript path alone, so
 * writer and reader agree on it without sharing state.
 */
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "conversation/export.h"

namespace deck::conversation {

namespace {

// Serves both as the size of one read from the parent and as the amount of pending text that
// triggers a write to the child.
constexpr size_t kCopyBuffer = 4096;

// The line's "uuid" when it is a JSON object carrying one.
std::string lineUUID(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // With exceptions turned off, bad JSON comes back as a discarded value. That is not an object,
  // so a malformed line yields an empty string and the copy goes on.
  auto j = nlohmann::ordered_json::parse(line, nullptr, false);
  if (!j.is_object()) return "";
  auto u = j.find("uuid");
  return u != j.end() && u->is_string() ? u->get<std::string>() : "";
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

nlohmann::ordered_json ForkResultToJSON(const ForkResult& r) {
  return nlohmann::ordered_json{{"newSessionID", r.NewSessionID},
                                {"newPath", r.NewPath},
                                {"parentPath", r.ParentPath},
                                {"forkPointUUID", r.ForkPointUUID},
                                {"messagesKept", r.MessagesKept}};
}

Result<std::string> newSessionID() {
  unsigned char b[16];
  size_t got = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked for, so the loop
  // continues from the bytes it already has.
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("random source", errno));
    }
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens go in before bytes 4, 6, 8 and 10, which gives the usual 8-4-4-4-12 grouping and 36
    // characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += Sprintf("%02x", static_cast<int>(b[i]));
  }
  return out;
}

std::string sidecarPath(std::string_view transcript) {
  const auto slash = transcript.rfind('/');
  const auto dot = transcript.rfind('.');
  // The dot must belong to the file name and must not be its first character after the slash.
  // "/a/b.jsonl" gives "/a/b.kavra.json", while "/a.d/b" and "/a/.b" keep their full text before
  // the suffix.
  const bool has_ext = dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash + 1);
  return std::string(has_ext ? transcript.substr(0, dot) : transcript) + ".kavra.json";
}

Result<void> writeForkSidecar(const std::string& transcript, std::string_view parent_session_id,
                              std::string_view fork_point, const Time& at) {
  nlohmann::ordered_json j{{"parentSessionID", parent_session_id},
                           {"forkPointUUID", fork_point},
                           {"forkedAt", FormatRFC3339Nano(at.Local())}};
  const std::string path = sidecarPath(transcript);
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (f.fd < 0) return Fail(ErrnoError("open " + path, errno));
  if (auto w = writeAll(f.fd, json::Marshal(j), path); !w) return w;
  // Taking the descriptor out of f keeps the destructor from closing it a second time, and the
  // explicit close lets a late write error be reported.
  const int fd = std::exchange(f.fd, -1);
  if (::close(fd) != 0) return Fail(ErrnoError("close " + path, errno));
  return {};
}

Result<ForkSidecar> readForkSidecar(const std::string& transcript) {
  auto text = ReadFile(sidecarPath(transcript));
  if (!text) return Fail(text.error());
  auto v = json::Unmarshal(*text);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(Error("fork sidecar: not a JSON object"));
  ForkSidecar out;
  // A missing or null key leaves the target empty, but a value of another type is an error, so the
  // caller gets no half-read result.
  auto str = [&](const char* key, std::string& dst) -> Result<void> {
    auto it = v->find(key);
    if (it == v->end() || it->is_null()) return {};
    if (!it->is_string()) return Fail(Errorf("fork sidecar: %s is not a string", key));
    dst = it->get<std::string>();
    return {};
  };
  std::string at;
  if (auto r = str("parentSessionID", out.ParentSessionID); !r) return Fail(r.error());
  if (auto r = str("forkPointUUID", out.ForkPointUUID); !r) return Fail(r.error());
  if (auto r = str("forkedAt", at); !r) return Fail(r.error());
  if (!at.empty()) {
    auto t = ParseRFC3339(at);
    if (!t) return Fail(Errorf("fork sidecar: forkedAt: %w", t.error()));
    out.ForkedAt = *t;
  }
  return out;
}

Result<ForkResult> Fork(const SessionFile& parent, std::string_view fork_point, const Time& now) {
  // lineUUID returns an empty string for lines without a uuid, so an empty fork point would match
  // the first such line.
  if (fork_point.empty()) return Fail(Error("fork: forkPointUUID required"));
  Fd in{::open(parent.Path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return Fail(Errorf("fork: open parent: %w", ErrnoError("open " + parent.Path, errno)));
  auto id = newSessionID();
  if (!id) return Fail(id.error());
  const std::string child = JoinPath(ParentDir(parent.Path), *id + ".jsonl");
  // O_EXCL makes creation fail if the name is already taken, so an existing transcript is not
  // overwritten.
  Fd out{::open(child.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (out.fd < 0) return Fail(Errorf("fork: create child: %w", ErrnoError("open " + child, errno)));

  // From here on a failure takes the child away again, so no half copy is
  // ever found as a conversation of its own.
  auto drop = [&](Error err) {
    // Closes the child only if it is still open, because the later failures arrive here after it
    // has been closed.
    if (out.fd >= 0) ::close(std::exchange(out.fd, -1));
    ::unlink(child.c_str());
    return Fail(std::move(err));
  };

  ForkResult res;
  res.NewSessionID = *id;
  res.NewPath = child;
  res.ParentPath = parent.Path;
  res.ForkPointUUID = std::string(fork_point);
  std::string pending;  // written lines wait here until the buffer fills
  std::string line;
  bool found = false, eof = false;
  char buf[kCopyBuffer];
  auto emit = [&](bool has_end) -> Result<void> {
    pending += line;
    ++res.MessagesKept;
    if (lineUUID(line) == fork_point) {
      found = true;
      // A matching last line may lack its newline. Adding one lets later appended records start on
      // their own line.
      if (!has_end) pending += '\n';
    }
    line.clear();
    // The size is checked after a whole line is added, so a line longer than the buffer still goes
    // out in one piece. Finding the fork point flushes at once.
    if (pending.size() >= kCopyBuffer || found) {
      auto w = writeAll(out.fd, pending, child);
      pending.clear();
      return w;
    }
    return {};
  };
  while (!found && !eof) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return drop(ErrnoError("read " + parent.Path, errno));
    }
    if (n == 0) {
      eof = true;
      if (!line.empty()) {
        if (auto w = emit(false); !w) return drop(w.error());
      }
      break;
    }
    // Stops in the middle of the buffer once the fork point is found, so bytes read beyond that
    // line are not copied.
    for (ssize_t i = 0; i < n && !found; ++i) {
      line += buf[i];
      if (buf[i] == '\n') {
        if (auto w = emit(true); !w) return drop(w.error());
      }
    }
  }
  if (!pending.empty()) {
    if (auto w = writeAll(out.fd, pending, child); !w) return drop(w.error());
  }
  // EINVAL means that the file does not support syncing, which is no reason to give up the fork.
  if (::fsync(out.fd) != 0 && errno != EINVAL) return drop(ErrnoError("sync " + child, errno));
  if (::close(std::exchange(out.fd, -1)) != 0) return drop(ErrnoError("close " + child, errno));
  if (!found) return drop(Errorf("fork: messageUUID %q not found in parent", fork_point));
  if (auto w = writeForkSidecar(child, parent.SessionID, fork_point, now); !w) {
    ::unlink(sidecarPath(child).c_str());
    return drop(Errorf("fork: write sidecar: %w", w.error()));
  }
  return res;
}

}  // namespace deck::conversation

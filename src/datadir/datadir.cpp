#include "datadir/datadir.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace deck::datadir {

namespace {
constexpr const char* kProduct = "kavra-deck";

std::string NonEmptyEnv(const char* name) {
  auto v = Getenv(name);
  return v ? *v : std::string();
}
}  // namespace

std::string AppDataBaseDir() {
  if (std::string appdata = NonEmptyEnv("APPDATA"); !appdata.empty()) return CleanPath(appdata + "/" + kProduct);
  // XDG says a relative value is invalid and must be ignored.
  if (std::string xdg = NonEmptyEnv("XDG_CONFIG_HOME"); !xdg.empty() && xdg[0] == '/') {
    return CleanPath(xdg + "/" + kProduct);
  }
  if (auto home = HomeDir(); home && !home->empty()) return CleanPath(*home + "/.config/" + kProduct);
  return std::string(".config/") + kProduct;
}

namespace {

// Narrows one entry without following a link planted in its place.
void NarrowEntry(const char* path, bool dir) {
  int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (dir ? O_DIRECTORY : 0));
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) {
    if (S_ISDIR(st.st_mode) && (st.st_mode & 0777) != 0700) {
      (void)::fchmod(fd, 0700);
    } else if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
      (void)::fchmod(fd, st.st_mode & 07700 & ~static_cast<mode_t>(S_ISUID | S_ISGID));
    }
  }
  ::close(fd);
}

int NarrowVisit(const char* path, const struct stat*, int type, struct FTW*) {
  if (type == FTW_D || type == FTW_DNR) {
    NarrowEntry(path, true);
  } else if (type == FTW_F) {
    NarrowEntry(path, false);
  }
  return 0;  // links (FTW_SL) and the rest are left alone
}

}  // namespace

Result<void> MakePrivate(const std::string& dir) {
  if (auto r = MkdirAll(dir, 0700); !r) return Fail(r.error());
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(ErrnoError("chmod " + dir, errno));
  (void)::nftw(dir.c_str(), NarrowVisit, 16, FTW_PHYS);
  return {};
}

}  // namespace deck::datadir

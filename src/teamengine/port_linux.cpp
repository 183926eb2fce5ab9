// Whether the engine's port is free, asked the way the engine will bind it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/fmt.h"
#include "teamengine/teamengine.h"

namespace deck::teamengine {

Result<void> checkPortFree(int port) {
  auto taken = [port](const Error& cause) {
    return MakeUserError(Sprintf("端口 %d 已被其他程序占用,队伍引擎无法启动", port),
                         Sprintf("关闭占用该端口的程序后重试(可在终端运行 ss -ltnp 'sport = :%d' 找到进程号,再到系统监视器结束它),或重启电脑", port),
                         cause);
  };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(taken(ErrnoError("socket", errno)));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (rc == 0) rc = ::listen(fd, 1);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(taken(ErrnoError(Sprintf("listen tcp 127.0.0.1:%d", port), err)));
  return {};
}

}  // namespace deck::teamengine

"""Prints a loopback TCP port nothing listens on, below the kernel's ephemeral range.

The kernel gives ports of that range to every listen on port 0 and every outgoing
connection, so one it handed out can be taken again by a test running beside this
one before the program meant to bind it does. Ports below the range are only ever
taken by an explicit bind.
"""
import random
import socket


def ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def bindable(port):
    s = socket.socket()
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def main():
    low = ephemeral_low()
    if low > 12000:
        for _ in range(200):
            port = random.randrange(10000, low)
            if bindable(port):
                print(port)
                return
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    print(s.getsockname()[1])
    s.close()


if __name__ == "__main__":
    main()

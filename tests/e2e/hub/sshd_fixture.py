#!/usr/bin/env python3
"""A private OpenSSH server (Debian's sshd) on a free loopback port, for the tests that
deploy over SSH. Everything lives in the folder given as the first argument:

  host_key, host_key.pub        the server's ed25519 host key
  client_key, client_key.pub    a login key that authorized_keys admits
  locked_key                    the same kind of key, admitted too, under the passphrase "secret"
  stranger_key                  a key authorized_keys does not know
  bin/docker                    a stand-in first on the session's PATH: every call is one JSON
                                line {"args", "cwd"} in docker.log; `compose up` copies the
                                docker-compose.yml of its folder to compose-up.yml; a file
                                docker-mode holding "fail-up" makes `compose up` fail
  sshd.log                      the server's log (DEBUG1: one "Connection from" per connection, and
                                the channel requests a client sent, such as "request signal")

With --host-key-type ed25519|ecdsa|rsa the host key is of that type (ed25519 by default).

With --listen ADDR the server listens on that address instead of 127.0.0.1, with --port N on
that port instead of a free one (the deployment
tests use a private address inside a network namespace of their own).

With --private-opt (root only) the server runs in a mount namespace of its own with an empty
tmpfs over /opt, so what a deployment writes there stays out of the machine's /opt; read it
with `nsenter -t <pid> -m`.

Prints one JSON line {"port", "pid", "dir"} once the server accepts connections, then runs
until its standard input closes (or it gets SIGTERM) and stops the server.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import time

SSHD = "/usr/sbin/sshd"

DOCKER = r'''#!/usr/bin/env python3
import json, os, shutil, sys
d = DIR
args = sys.argv[1:]
with open(os.path.join(d, "docker.log"), "a") as f:
    f.write(json.dumps({"args": args, "cwd": os.getcwd()}) + "\n")
mode_file = os.path.join(d, "docker-mode")
mode = open(mode_file).read().strip() if os.path.exists(mode_file) else ""
if args[:2] == ["compose", "up"]:
    if os.path.exists("docker-compose.yml"):
        shutil.copyfile("docker-compose.yml", os.path.join(d, "compose-up.yml"))
    if mode == "fail-up":
        print("pulling gantry ... done")
        print("Error response from daemon: no such image", file=sys.stderr)
        sys.exit(1)
    print("Container gantry started")
'''


def free_port(addr):
    with socket.socket() as s:
        s.bind((addr, 0))
        return s.getsockname()[1]


def keygen(path, passphrase="", kind="ed25519"):
    size = ["-b", "2048"] if kind == "rsa" else []
    subprocess.run(["ssh-keygen", "-q", "-t", kind, *size, "-N", passphrase, "-C", os.path.basename(path), "-f", path],
                   check=True)


def main():
    d = os.path.abspath(sys.argv[1])
    private_opt = "--private-opt" in sys.argv[2:]
    listen = sys.argv[sys.argv.index("--listen") + 1] if "--listen" in sys.argv[2:] else "127.0.0.1"
    os.makedirs(os.path.join(d, "bin"), exist_ok=True)
    host_type = sys.argv[sys.argv.index("--host-key-type") + 1] if "--host-key-type" in sys.argv[2:] else "ed25519"
    for name, phrase in (("host_key", ""), ("client_key", ""), ("locked_key", "secret"), ("stranger_key", "")):
        if not os.path.exists(os.path.join(d, name)):
            keygen(os.path.join(d, name), phrase, host_type if name == "host_key" else "ed25519")
    with open(os.path.join(d, "authorized_keys"), "w") as f:
        for name in ("client_key", "locked_key"):
            f.write(open(os.path.join(d, name + ".pub")).read())
    docker = os.path.join(d, "bin", "docker")
    with open(docker, "w") as f:
        f.write(DOCKER.replace("DIR", repr(d)))
    os.chmod(docker, 0o755)
    if os.geteuid() == 0:
        # sshd's privilege separation needs its empty folder.
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    port = int(sys.argv[sys.argv.index("--port") + 1]) if "--port" in sys.argv[2:] else free_port(listen)
    config = os.path.join(d, "sshd_config")
    with open(config, "w") as f:
        f.write("\n".join([
            f"Port {port}",
            f"ListenAddress {listen}",
            f"HostKey {d}/host_key",
            f"PidFile {d}/sshd.pid",
            f"AuthorizedKeysFile {d}/authorized_keys",
            "StrictModes no",
            "UsePAM no",
            "PermitRootLogin yes",
            "PasswordAuthentication yes",
            "KbdInteractiveAuthentication no",
            "LogLevel DEBUG1",
            f"SetEnv PATH={d}/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "",
        ]))
    cmd = [SSHD, "-D", "-f", config, "-E", os.path.join(d, "sshd.log")]
    if private_opt:
        cmd = ["unshare", "-m", "--propagation", "private", "sh", "-c",
               'mount -t tmpfs tmpfs /opt && exec "$@"', "sh"] + cmd
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL)

    def stop(*_):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    deadline = time.monotonic() + 30
    while True:
        if proc.poll() is not None:
            log = open(os.path.join(d, "sshd.log")).read() if os.path.exists(os.path.join(d, "sshd.log")) else ""
            sys.exit(f"sshd exited ({proc.returncode}): {log}")
        try:
            socket.create_connection((listen, port), timeout=1).close()
            break
        except OSError:
            if time.monotonic() > deadline:
                stop()
            time.sleep(0.05)
    # The readiness probe is a connection in the log too: once its line is there, every
    # later "Connection from" is the tests' own.
    log_path = os.path.join(d, "sshd.log")
    while "Connection from" not in (open(log_path).read() if os.path.exists(log_path) else ""):
        if time.monotonic() > deadline:
            stop()
        time.sleep(0.05)
    print(json.dumps({"port": port, "pid": proc.pid, "dir": d}), flush=True)
    try:
        sys.stdin.read()
    finally:
        stop()


main()

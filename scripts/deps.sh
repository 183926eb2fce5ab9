#!/usr/bin/env bash
# Installs what building, testing and running kavra-deck needs on Debian 12.
# Quick when everything is present: one dpkg query, no network.
#   scripts/deps.sh          build + test dependencies (and front-end packages)
#   scripts/deps.sh bench    also the load and timing tools used under bench/
set -euo pipefail
cd "$(dirname "$0")/.."

pkgs=(
  # toolchain
  g++ cmake ninja-build ccache lld pkg-config make git curl
  # libraries
  libfmt-dev nlohmann-json3-dev libsimdjson-dev libtomlplusplus-dev libyaml-cpp-dev libyaml-dev
  libsqlite3-dev libboost1.81-dev libcurl4-openssl-dev libssl-dev libre2-dev
  libarchive-dev zlib1g-dev libzstd-dev libssh-dev libpugixml-dev libutf8proc-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsecret-1-dev libx11-dev libxtst-dev
  # screen capture writes PNG files
  libpng-dev
  # the system profile names the Windows time-zone key of the machine's zone
  libicu-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev jq
  # the skills tests serve git over HTTPS with a throw-away certificate
  openssl
  # the toast tests run a notification server of their own on a private session bus
  dbus-daemon
  # fuzzing (scripts/fuzz.sh): libFuzzer; clang 14 cannot compile libstdc++ 12's <expected>
  clang-19 libclang-rt-19-dev
  # the window's test runs under a virtual display; the web shell's in headless Chromium
  xvfb fonts-wqy-microhei chromium
  # the keep-awake test runs a private message bus
  dbus-daemon
  # the tunnel tests read the rendered Caddyfile with caddy and make SSH keys with ssh-keygen
  caddy openssh-client
  # the tunnel tests run stand-ins of frpc and tailscale in python3 and reach a private address in a network
  # namespace of their own (ip)
  python3 iproute2
  # the hub deployment tests log in to a private sshd of their own on loopback (never a service)
  openssh-server
  # the autostart entry's tests check it with desktop-file-validate
  desktop-file-utils
  # the download engine's daemon downloads through aria2c (a run-time dependency too)
  aria2
  # the terminal tests render the built-in terminal's output into screen rows with pyte
  python3-pyte
)
if [[ "${1:-}" == "bench" ]]; then
  pkgs+=(wrk hyperfine nginx-light python3-cryptography)
fi

missing=()
while read -r name status; do
  [[ "$status" == "installed" ]] || missing+=("$name")
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${pkgs[@]}" 2>/dev/null || true)
# dpkg-query prints nothing for packages it has never heard of.
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${db:Status-Status}' "$p" >/dev/null 2>&1 || missing+=("$p")
done
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u | sed '/^$/d')

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Front-end packages, from the lock file, only when they are not installed yet
# or the lock file changed since the last install.
if [[ -f frontend/package-lock.json ]]; then
  stamp=frontend/node_modules/.deck-lock-stamp
  if [[ ! -f "$stamp" ]] || ! cmp -s frontend/package-lock.json "$stamp"; then
    echo "deps: npm ci (frontend)"
    (cd frontend && npm ci --no-audit --no-fund --loglevel=error)
    cp frontend/package-lock.json "$stamp"
  fi
fi

# The browser test's packages (playwright-core drives Debian's chromium; it downloads no browser).
if [[ -f tests/e2e/browser/package-lock.json ]]; then
  stamp=tests/e2e/browser/node_modules/.deck-lock-stamp
  if [[ ! -f "$stamp" ]] || ! cmp -s tests/e2e/browser/package-lock.json "$stamp"; then
    echo "deps: npm ci (tests/e2e/browser)"
    (cd tests/e2e/browser && npm ci --no-audit --no-fund --loglevel=error)
    cp tests/e2e/browser/package-lock.json "$stamp"
  fi
fi

# The real OpenClaw and a Node.js it accepts, for the test that lets it check
# the files the program writes (about 840 MB, so only when asked for with
# KAVRA_E2E_OPENCLAW=1). Its install scripts are not run.
if [[ ${KAVRA_E2E_OPENCLAW:-} == 1 && -f tests/e2e/openclaw/package-lock.json ]]; then
  stamp=tests/e2e/openclaw/node_modules/.deck-lock-stamp
  if [[ ! -f "$stamp" ]] || ! cmp -s tests/e2e/openclaw/package-lock.json "$stamp"; then
    echo "deps: npm ci (tests/e2e/openclaw)"
    (cd tests/e2e/openclaw && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
    cp tests/e2e/openclaw/package-lock.json "$stamp"
  fi
fi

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

# npm packages of a folder, from its lock file, only when they are not installed
# yet or the lock file changed since the last install. A fresh clone (CI's) takes
# them from the copy an earlier install of the same lock file left in the build
# cache, which is a plain copy instead of npm's unpacking (a second against 15 on
# two cores). KAVRA_BUILD_CACHE moves that cache; an empty value turns it off.
build_cache=${KAVRA_BUILD_CACHE-${XDG_CACHE_HOME:-$HOME/.cache}/kavra-deck-build}
npm_install() {  # npm_install <folder> [npm ci flags...]
  local dir=$1
  shift
  local stamp=$dir/node_modules/.deck-lock-stamp kept=""
  if [[ -n "$build_cache" ]]; then
    kept=$build_cache/npm/${dir//\//_}-$(cat "$dir/package-lock.json" <(printf '%s\n' "$*" "$(node --version 2>/dev/null)") |
      sha256sum | cut -c1-32)
  fi
  if [[ -f "$stamp" ]] && cmp -s "$dir/package-lock.json" "$stamp"; then
    keep_copy "$dir" "$kept"
    return 0
  fi
  if [[ -n "$kept" && -f "$kept/node_modules/.deck-lock-stamp" ]] &&
    cmp -s "$dir/package-lock.json" "$kept/node_modules/.deck-lock-stamp"; then
    echo "deps: npm packages of $dir from the build cache"
    # Copied beside and renamed in: a copy cut short never carries a stamp.
    rm -rf "$dir/node_modules" "$dir/.node_modules.part"
    cp -a "$kept/node_modules" "$dir/.node_modules.part"
    mv -T "$dir/.node_modules.part" "$dir/node_modules"
    return 0
  fi
  echo "deps: npm ci ($dir)"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error "$@")
  cp "$dir/package-lock.json" "$stamp"
  keep_copy "$dir" "$kept"
}
# keep_copy <folder> <cache entry>: puts a copy of the folder's installed packages in the cache
# when it has none of them. Written beside its place and renamed in, so a run beside this one
# never takes half a copy; the tools' own caches inside node_modules stay out. Older copies of
# the folder's packages are let go.
keep_copy() {
  local dir=$1 kept=$2 part
  [[ -n "$kept" && ! -e "$kept" ]] || return 0
  # The cache only saves time: a folder that cannot be written is no error.
  mkdir -p "$build_cache/npm" 2>/dev/null || return 0
  part=$(mktemp -d "$build_cache/npm/.part.XXXXXX" 2>/dev/null) || return 0
  chmod 755 "$part"
  if cp -a "$dir/node_modules" "$part/node_modules" 2>/dev/null; then
    rm -rf "$part/node_modules/.vite" "$part/node_modules/.vite-temp" "$part/node_modules/.vitest"
    rm -rf "$build_cache/npm/${dir//\//_}-"*
    mv -T "$part" "$kept" 2>/dev/null || rm -rf "$part"
  else
    rm -rf "$part"
  fi
}

if [[ -f frontend/package-lock.json ]]; then npm_install frontend; fi
# The browser test's packages (playwright-core drives Debian's chromium; it downloads no browser).
if [[ -f tests/e2e/browser/package-lock.json ]]; then npm_install tests/e2e/browser; fi

# The real OpenClaw and a Node.js it accepts, for the test that lets it check
# the files the program writes (about 840 MB, so only when asked for with
# KAVRA_E2E_OPENCLAW=1). Its install scripts are not run.
if [[ ${KAVRA_E2E_OPENCLAW:-} == 1 && -f tests/e2e/openclaw/package-lock.json ]]; then
  build_cache="" npm_install tests/e2e/openclaw --ignore-scripts
fi

#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the application need,
# only those that are missing. Sourced by scripts/run and scripts/test.
set -euo pipefail

LUMETTO_PACKAGES=(
  cmake g++ make pkg-config ccache lld
  qtbase5-dev qtmultimedia5-dev libqt5multimedia5-plugins libqt5websockets5-dev
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libcpp-httplib-dev zlib1g-dev
  libgtest-dev libgmock-dev libdw-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  lsof ca-certificates
  # the playback symbols and emoji of the controls (⏮ ▶ ⏸ ⏭ 🎵 👤)
  fonts-dejavu-core fonts-symbola fonts-noto-color-emoji
  # a real X server for the tests that need more than one screen
  xvfb xauth
  # looking at the windows on that server as a person would: keys, clicks, screenshots
  xdotool x11-utils imagemagick
  # the end-to-end test reads that screen and closes windows through Xlib
  libx11-dev
  # the staged-install test validates the installed menu entry and metainfo,
  # and builds the Debian package: CPack computes its dependencies with
  # dpkg-shlibdeps from what `file` finds
  desktop-file-utils appstream dpkg-dev file
)

# Only scripts/package checks the package with lintian.
LUMETTO_PACKAGING_PACKAGES=(lintian)

# The fuzz targets (scripts/fuzz) are built with clang's libFuzzer.
LUMETTO_FUZZ_PACKAGES=(clang libclang-rt-14-dev)

# Installs the packages above that are missing, and any named as arguments.
lumetto_install_packages() {
  local missing=()
  local package
  for package in "${LUMETTO_PACKAGES[@]}" "$@"; do
    if ! dpkg -s "$package" >/dev/null 2>&1; then
      missing+=("$package")
    fi
  done
  # Node.js may come from elsewhere than Debian; only a missing npm asks for Debian's.
  if ! command -v npm >/dev/null 2>&1; then
    missing+=(nodejs npm)
  fi
  if [ "${#missing[@]}" -eq 0 ]; then
    return 0
  fi
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  echo "[deps] installing: ${missing[*]}"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The npm packages of package.json (test tools such as the Auth emulator).
lumetto_install_npm() {
  local root="$1"
  # A node_modules that links to an install shared by several clones is
  # left to that install: npm ci would empty the folder it points to.
  if [ -L "$root/node_modules" ]; then
    return 0
  fi
  if [ -f "$root/package.json" ]; then
    if [ ! -d "$root/node_modules" ] || [ "$root/package-lock.json" -nt "$root/node_modules" ]; then
      echo "[deps] npm ci"
      (cd "$root" && npm ci --no-audit --no-fund --loglevel=error)
      touch "$root/node_modules"
    fi
  fi
}

lumetto_jobs() {
  local cores
  cores=$(nproc 2>/dev/null || echo 2)
  echo "${LUMETTO_JOBS:-$cores}"
}

#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when one is
# missing. Sourced by ./run and ./test.
kestrove_packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qcoro-qt6-dev libssl-dev qtkeychain-qt6-dev
  libqt6svg6 # draws our own SVG symbols where the icon theme has none
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
  dbus gnome-keyring
  clang-14 libclang-rt-14-dev
  zlib1g-dev                   # unpacks update archives
  desktop-file-utils appstream # the install check validates the launcher and the metadata
)

kestrove_install_deps() {
  local missing=()
  for p in "${kestrove_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

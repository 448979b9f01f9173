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
# A router nobody here wrote, for the port mapper's interoperability test: it
# runs only inside network namespaces the test makes, never as a service here.
kestrove_router_packages=(miniupnpd miniupnpd-nftables miniupnpc nftables)

kestrove_missing() {
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

kestrove_install_deps() {
  local missing router
  mapfile -t missing < <(kestrove_missing "${kestrove_packages[@]}")
  mapfile -t router < <(kestrove_missing "${kestrove_router_packages[@]}")
  [ ${#missing[@]} -eq 0 ] && [ ${#router[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]} ${router[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
      return 1
  fi
  [ ${#router[@]} -eq 0 ] && return 0
  # The router daemon installs disabled (its debconf default), but a package it
  # needs would start a daemon of its own: no service may start on this
  # computer while these install. policy-rc.d is the Debian switch for that;
  # one already in place is left as it is.
  echo "miniupnpd miniupnpd/start_daemon boolean false" | $sudo debconf-set-selections
  local policy=/usr/sbin/policy-rc.d ours=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null && $sudo chmod 755 "$policy" && ours=1
  fi
  local status=0
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${router[@]}" || status=1
  [ -z "$ours" ] || $sudo rm -f "$policy"
  return "$status"
}

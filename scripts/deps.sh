#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when one is
# missing. Sourced by ./run and ./test.
kestrove_packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qcoro-qt6-dev libssl-dev qtkeychain-qt6-dev
  libqt6svg6 # draws our own SVG symbols where the icon theme has none
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
  dbus gnome-keyring
  clang-14 libclang-rt-14-dev clang-format-14 lld
  libarchive-dev               # reads update archives
  libcurl4-openssl-dev         # sends large cloud upload bodies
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
  local missing
  mapfile -t missing < <(kestrove_missing "${kestrove_packages[@]}")
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The router software, for ./test only: an installed copy of the application
# has no use for it. A computer that cannot have it still tests everything
# else; the interoperability test says why it skipped.
kestrove_install_router_deps() {
  local router
  mapfile -t router < <(kestrove_missing "${kestrove_router_packages[@]}")
  [ ${#router[@]} -eq 0 ] && return 0
  echo "Installing the router software for the interoperability test: ${router[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  # The router daemon installs disabled (its debconf default), but a package it
  # needs would start a daemon of its own: no service may start on this
  # computer while these install. policy-rc.d is the Debian switch for that;
  # one already in place is left as it is, ours goes however apt ends.
  (
    echo "miniupnpd miniupnpd/start_daemon boolean false" | $sudo debconf-set-selections
    policy=/usr/sbin/policy-rc.d
    if [ ! -e "$policy" ]; then
      trap '$sudo rm -f "$policy"' EXIT
      trap 'exit 130' INT TERM HUP
      printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null && $sudo chmod 755 "$policy" || exit 1
    fi
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
      $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${router[@]}"
  ) || echo "Couldn't install ${router[*]}: the router interoperability test will be skipped." >&2
  return 0
}

#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks that every file lies
# where the desktop looks for it; then makes the update archive with CPack,
# signs it with kestrove-sign, checks what the archive holds and that the
# updater's reader unpacks it to what tar unpacks.
#
#   check_install.sh BUILD_DIR CMAKE CPACK KESTROVE_SIGN UNPACK_ARCHIVE
set -euo pipefail
build="$1" cmake="$2" cpack="$3" sign="$4" unpack="$5"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
# A prefix with a space and shell characters in it: nothing may split or run it.
prefix="$tmp/my \"pre fix\" \$(false) \`x\` 100%"
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" || {
  cat "$tmp/install.log"
  fail "cmake --install"
}

expect=(
  lib/kestrove/bin/kestrove
  lib/kestrove/bin/kestrove-linkd
  lib/kestrove/share/kestrove/build.json
  "lib/kestrove/share/kestrove/Kestrove Help.pdf"
  bin/kestrove
  bin/kestrove-linkd
  share/applications/kestrove.desktop
  share/icons/hicolor/scalable/apps/kestrove.svg
  share/metainfo/app.kestrove.Kestrove.metainfo.xml
  share/doc/kestrove/guide.md
)
for size in 16 22 24 32 48 64 128 256 512; do
  expect+=("share/icons/hicolor/${size}x${size}/apps/kestrove.png")
done
for f in "${expect[@]}"; do
  [ -f "$prefix/$f" ] || fail "missing $f"
done
# The commands on the PATH are links into the installation the updater replaces.
[ -L "$prefix/bin/kestrove" ] || fail "bin/kestrove is not a link"
[ "$(readlink "$prefix/bin/kestrove")" = "../lib/kestrove/bin/kestrove" ] || fail "bin/kestrove leads elsewhere"
[ -x "$prefix/lib/kestrove/bin/kestrove" ] || fail "kestrove is not executable"
grep -q '"build": "' "$prefix/lib/kestrove/share/kestrove/build.json" || fail "build.json names no build"

desktop="$prefix/share/applications/kestrove.desktop"
# The Exec value quotes the path the way desktop entries want it: \ " ` $
# escaped inside the quotes, then every backslash doubled, % as %%.
exec_path="$prefix/bin/kestrove"
exec_path="${exec_path//\\/\\\\}"
exec_path="${exec_path//\"/\\\"}"
exec_path="${exec_path//\`/\\\`}"
exec_path="${exec_path//\$/\\\$}"
exec_path="${exec_path//\\/\\\\}"
exec_path="${exec_path//%/%%}"
grep -qxF "Exec=\"$exec_path\" %U" "$desktop" || fail "Exec line: $(grep ^Exec= "$desktop"), wanted $exec_path"
grep -qx 'MimeType=x-scheme-handler/kestrove;' "$desktop" || fail "no kestrove:// handler"
grep -qx 'Icon=kestrove' "$desktop" || fail "no icon name"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$desktop" || fail "desktop-file-validate"
else
  echo "desktop-file-validate is not installed: skipped"
fi
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net "$prefix/share/metainfo/app.kestrove.Kestrove.metainfo.xml" || fail "appstreamcli validate"
else
  echo "appstreamcli is not installed: skipped"
fi

# The update archive: exactly the installation under lib/kestrove.
(cd "$build" && "$cpack" --config CPackConfig.cmake -B "$tmp/update" >"$tmp/cpack.log") || {
  cat "$tmp/cpack.log"
  fail "cpack"
}
archive="$tmp/update/Kestrove.tar.gz"
[ -f "$archive" ] || fail "no Kestrove.tar.gz: $(ls "$tmp/update")"
tar -tzf "$archive" | sed 's|^\./||' >"$tmp/list"
grep -qx 'lib/kestrove/bin/kestrove' "$tmp/list" || fail "archive without lib/kestrove/bin/kestrove"
grep -qx 'lib/kestrove/share/kestrove/build.json' "$tmp/list" || fail "archive without build.json"
if grep -v -e '^lib/kestrove/' -e '^lib/$' -e '^lib/kestrove$' -e '^lib$' -e '^$' -e '^\./$' "$tmp/list"; then
  fail "archive holds files outside lib/kestrove"
fi

# The updater's reader takes every entry and makes the tree tar makes.
mkdir "$tmp/ours" "$tmp/tar"
"$unpack" "$archive" "$tmp/ours" || fail "the updater's reader refused the archive"
tar -xpzf "$archive" -C "$tmp/tar"
diff -r --no-dereference "$tmp/tar" "$tmp/ours" || fail "the updater's reader unpacked another tree than tar"
modes() { (cd "$1" && find . -type f -printf '%p %m\n' | sort); }
[ "$(modes "$tmp/ours")" = "$(modes "$tmp/tar")" ] || fail "file modes differ: $(diff <(modes "$tmp/tar") <(modes "$tmp/ours"))"
[ -x "$tmp/ours/lib/kestrove/bin/kestrove" ] || fail "kestrove unpacked without its execute bit"

# The release tool signs it; the signature holds for that key only.
public="$("$sign" keygen "$tmp/key")"
[ "$(stat -c %a "$tmp/key")" = 600 ] || fail "private key readable by others"
[ "$("$sign" public "$tmp/key")" = "$public" ] || fail "public key differs"
"$sign" sign "$tmp/key" "$archive"
"$sign" verify "$public" "$archive" >/dev/null || fail "signature does not verify"
other="$("$sign" keygen "$tmp/other")"
if "$sign" verify "$other" "$archive" 2>/dev/null; then fail "another key verifies"; fi
echo "installed tree and update archive: fine"

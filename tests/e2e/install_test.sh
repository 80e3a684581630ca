#!/bin/sh
# The application as a user installs it:
#   install_test.sh <build folder> <source folder> <node>
# 1. `cmake --install` into a fresh prefix: every file in its place, a valid launcher, and the
#    installed application run under Xvfb (install_e2e.mjs).
# 2. The Debian package from cpack: its files and maintainer scripts; when run as root, `dpkg -i`,
#    the application from /usr/bin, and `dpkg -r` leaving nothing of it behind.
set -eu
build=$1
src=$2
node=$3
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvane-install.XXXXXX")
installed_pkg=
cleanup() {
  [ -z "$installed_pkg" ] || dpkg -P orvane-updater >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM
fail() { echo "install test: $*" >&2; exit 1; }

run_installed() {
  sh "$here/run_app.sh" --time-limit 120 "$node" --experimental-websocket --no-warnings \
    "$here/install_e2e.mjs" "$1" "$src/firmwares" || fail "the application installed at $1 failed"
}

layout="bin/orvane-updater bin/orvane-espflash share/orvane-updater/index.html share/orvane-updater/app.js
  share/orvane-updater/public/app-icon.png share/orvane-updater/bin/linux-x64/bossac
  share/applications/orvane-updater.desktop
  share/icons/hicolor/256x256/apps/orvane-updater.png lib/udev/rules.d/70-orvane-updater.rules"

prefix="$tmp/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in $layout; do [ -e "$prefix/$f" ] || fail "not installed: $f"; done
[ ! -e "$prefix/bin/orvane-dev-root" ] || fail "the development marker was installed"
if command -v desktop-file-validate >/dev/null 2>&1; then
  desktop-file-validate "$prefix/share/applications/orvane-updater.desktop" ||
    fail "the launcher is not a valid desktop entry"
fi
# udev checks its own syntax where it can (systemd 253 and later).
if command -v udevadm >/dev/null 2>&1 && udevadm verify --help >/dev/null 2>&1; then
  udevadm verify "$prefix/lib/udev/rules.d/70-orvane-updater.rules" >/dev/null ||
    fail "udevadm refuses the rule"
fi
run_installed "$prefix/bin/orvane-updater"

(cd "$build" && cpack -G DEB -B "$tmp/pkg" >/dev/null) || fail "cpack failed"
deb=$(ls "$tmp"/pkg/orvane-updater_*.deb)
contents=$(dpkg-deb -c "$deb")
for f in $layout; do
  echo "$contents" | grep -q " \./usr/$f\$" || fail "the package lacks /usr/$f"
done
dpkg-deb -f "$deb" Depends | grep -q "libqt6webenginecore6" ||
  fail "the package does not declare its Qt dependencies"
dpkg-deb -e "$deb" "$tmp/control"
[ -x "$tmp/control/postinst" ] && [ -x "$tmp/control/postrm" ] || fail "maintainer scripts missing"

if [ "$(id -u)" = 0 ] && command -v dpkg >/dev/null 2>&1; then
  # Only an installed package is in the way: a removed one whose maintainer scripts dpkg still
  # keeps ("config-files") is not.
  case "$(dpkg-query -W -f='${Status}' orvane-updater 2>/dev/null)" in
  *" installed")
    echo "install test: orvane-updater is already installed on this machine; dpkg part skipped" >&2
    exit 0
    ;;
  esac
  installed_pkg=1
  dpkg -i "$deb" >/dev/null || fail "dpkg -i failed"
  run_installed /usr/bin/orvane-updater
  dpkg -r orvane-updater >/dev/null || fail "dpkg -r failed"
  installed_pkg=
  for f in $layout; do [ ! -e "/usr/$f" ] || fail "/usr/$f left behind by dpkg -r"; done
  # What dpkg keeps of a removed package goes too, so that the machine is as it was.
  dpkg -P orvane-updater >/dev/null || fail "dpkg -P failed"
  dpkg-query -W orvane-updater >/dev/null 2>&1 && fail "dpkg still knows the package after dpkg -P"
  :
fi

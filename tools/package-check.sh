#!/usr/bin/env bash
# Builds the Debian package and proves it: lintian (no errors), the menu
# entry's validity, then a real install with apt-get, the installed programs
# run against a simulated card named in a user's card list file, and the
# package removed again. Run as root (or with sudo available).
# BUILD_DIR names the build folder (default build-package).
set -euo pipefail
# A command that fails outside a test of our own still says where.
trap 'echo "FAILED: line $LINENO: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/.."

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
tools=(dpkg-dev lintian desktop-file-utils)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A Release build installed under /usr, as Debian lays packages out, with
# Debian's hardening flags (fortified functions, relocations bound read-only at
# start) as a Debian build sets them; CMake reads them at the first
# configuration of the build folder. Warnings do not stop a package build, as
# they would not stop a packager's: CI's Release stage is where they fail.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
export CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
export LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
build=${BUILD_DIR:-build-package}
BUILD_DIR=$build CMAKE_ARGS="-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DQF_BENCHMARKS=OFF -DQF_WERROR=OFF" \
  tools/setup.sh
rm -f "$build"/quillferflash_*.deb
(cd "$build" && cpack -G DEB)
debs=("$build"/quillferflash_*.deb)
deb=${debs[0]}
[ -f "$deb" ] || { echo "FAILED: cpack made no quillferflash_*.deb" >&2; exit 1; }
echo "--- $deb"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"

scratch=$(mktemp -d)
installed=""
cleanup() {
  if [ -n "$installed" ]; then
    echo "--- removing the package"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get purge -y -qq quillferflash || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

echo "--- lintian"
lintian --fail-on error --display-info "$deb"

echo "--- desktop-file-validate"
dpkg-deb -x "$deb" "$scratch/unpacked"
desktop-file-validate "$scratch/unpacked/usr/share/applications/quillferflash.desktop"

echo "--- installing $deb"
if dpkg-query -W -f='${Status}' quillferflash 2>/dev/null | grep -q "install ok installed"; then
  echo "(quillferflash was installed already: it is replaced now and removed at the end)"
fi
installed=yes
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$(realpath "$deb")"

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
for f in /usr/bin/quillferflash /usr/share/man/man1/quillferflash.1.gz \
         /usr/share/applications/quillferflash.desktop \
         /usr/share/icons/hicolor/scalable/apps/quillferflash.svg \
         /usr/share/quillferflash/99-quillfer.rules.in /usr/share/doc/quillferflash/README.md \
         /etc/nuvrax/cards; do
  [ -e "$f" ] || fail "the package did not install $f"
done
grep -qx /etc/nuvrax/cards /var/lib/dpkg/info/quillferflash.conffiles ||
  fail "/etc/nuvrax/cards is not a configuration file of the package"
if grep -v '^#' /etc/nuvrax/cards | grep '[^[:space:]]' > /dev/null; then
  fail "the example /etc/nuvrax/cards lists a card"
fi
# awk reads to the end: stopping early would end ldconfig with SIGPIPE, which
# pipefail would count as a failure.
library=$(ldconfig -p | awk '/libnuvrax\.so\.1 / && !found {print $NF; found = 1}')
[ -n "$library" ] || fail "the loader does not know libnuvrax.so.1"
echo "libnuvrax.so.1: $library"
programs=(/usr/bin/quillferflash)
[ -e /usr/bin/quillferflash-cli ] && programs+=(/usr/bin/quillferflash-cli)
for program in "${programs[@]}"; do
  # Whole outputs first: grep -q stops reading early, which pipefail would count.
  libraries=$(env -u LD_LIBRARY_PATH ldd "$program")
  echo "$program: $(grep -E 'libnuvrax|not found' <<< "$libraries")"
  if grep -q 'not found' <<< "$libraries"; then fail "$program misses a library"; fi
  grep -qF "libnuvrax.so.1 => $library" <<< "$libraries" ||
    fail "$program does not load the installed libnuvrax.so.1"
  dynamic=$(readelf -d "$program")
  if grep -Eq 'RPATH|RUNPATH' <<< "$dynamic"; then fail "$program carries a library path"; fi
done

# One simulated card in the user's card list, and a bad line that the library
# must name by file and line. The machine's example list lists nothing.
config="$scratch/config"
mkdir -p "$config/nuvrax"
printf '# the package check\nsim,Package check,0x2A,%s,untimed\nsim,Broken line,zz,x\n' \
  "$scratch/card.flash" > "$config/nuvrax/cards"
run() { env -u NUVRAX_CARDS -u LD_LIBRARY_PATH XDG_CONFIG_HOME="$config" HOME="$scratch" "$@"; }

echo "--- the installed window on the card list file"
# It reads its card list and the first card before its window shows; it is
# ended after that, as the window has no way to quit by itself.
status=0
run QT_QPA_PLATFORM=offscreen timeout 10 /usr/bin/quillferflash 2> "$scratch/window.err" || status=$?
cat "$scratch/window.err"
[ "$status" -eq 124 ] || fail "the installed window ended by itself (status $status)"
grep -qF "$config/nuvrax/cards:3: entry \"sim,Broken line,zz,x\"" "$scratch/window.err" ||
  fail "the window's library did not name the bad line of the card list file"
[ "$(stat -c %s "$scratch/card.flash")" -eq 65536 ] ||
  fail "the window's library did not open the card of the card list file"

echo "--- the installed command line's list"
[ -x /usr/bin/quillferflash-cli ] || fail "the package carries no /usr/bin/quillferflash-cli"
[ -e /usr/share/man/man1/quillferflash-cli.1.gz ] || fail "the package carries no manual page for quillferflash-cli"
# Without the bad line now, so that only list itself can name the file.
printf 'sim,Package check,0x2A,%s,untimed\n' "$scratch/card.flash" > "$config/nuvrax/cards"
run quillferflash-cli list > "$scratch/list.out" 2>&1 || fail "quillferflash-cli list failed: $(cat "$scratch/list.out")"
cat "$scratch/list.out"
grep -qF 'Package check[002A]' "$scratch/list.out" || fail "quillferflash-cli list does not show the card"
grep -qF "$config/nuvrax/cards" "$scratch/list.out" ||
  fail "quillferflash-cli list does not name the card list file it used"
echo "--- the package works"

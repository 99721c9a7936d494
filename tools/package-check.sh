#!/usr/bin/env bash
# Builds the Debian package and proves it: lintian (no errors or warnings,
# no note about hardening), the menu entry's validity, then a real install
# with apt-get, the private driver library and the programs' hardening, the
# installed programs run against a simulated card named in a user's card list
# file, the group quillfer and the machine's state folders, a user outside the
# group told which group to join, a save by a member of the group killed after
# the erase and finished by root; then the package purged after that use, which
# leaves neither of the machine's folders, and purged again after a killed save,
# which keeps that journal alone and names it; after each purge a build from
# the source tree runs with its own folders. Run as root (or with sudo
# available); the user made for the check is removed at the end.
# BUILD_DIR names the build folder (default build-package); see below.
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
# Debian's flags (tools/package-flags.sh). Given a BUILD_DIR that is configured
# so already (CI's Release stage, tools/release-build.sh), the package is made
# from it: it is only brought up to date. Any other folder named is refused
# rather than configured again, which would compile everything anew. Without
# BUILD_DIR, build-package/ is configured and built with only what the package
# holds (no tests, no benchmarks); warnings do not stop that build, as they
# would not stop a packager's: CI's Release stage is where they fail.
. tools/package-flags.sh
build=${BUILD_DIR:-build-package}
if [ -n "${BUILD_DIR:-}" ] && [ -f "$build/CMakeCache.txt" ]; then
  mismatch=$(package_tree_mismatch "$build")
  if [ -n "$mismatch" ]; then
    echo "FAILED: $build is not configured as the package is built:" >&2
    echo "$mismatch" >&2
    exit 1
  fi
  echo "--- making the package from $build"
  cmake --build "$build" -j "$(nproc)"
else
  BUILD_DIR=$build CMAKE_ARGS="$package_cmake_args -DQF_BENCHMARKS=OFF -DQF_TESTS=OFF -DQF_WERROR=OFF" \
    tools/setup.sh
fi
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
checker=""   # the unprivileged member of the group made for the two-user case
shared=""    # the folder of that case's card, shared by the member and root
cleanup() {
  if [ -n "$checker" ]; then $sudo userdel "$checker" 2>/dev/null || true; fi
  if [ -n "$installed" ]; then
    echo "--- removing the package"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get purge -y -qq quillferflash || true
    for folder in /var/lib/quillferflash /run/quillferflash; do
      [ ! -e "$folder" ] || echo "FAILED: the purge left $folder" >&2
    done
  fi
  if [ -n "$shared" ]; then $sudo rm -rf "$shared"; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

echo "--- lintian"
# No error and no warning; of the notes, none about hardening.
lintian --fail-on error,warning --display-info "$deb" | tee "$scratch/lintian.out"
if grep -q 'hardening-' "$scratch/lintian.out"; then fail "lintian finds the programs not hardened"; fi

echo "--- desktop-file-validate"
dpkg-deb -x "$deb" "$scratch/unpacked"
desktop-file-validate "$scratch/unpacked/usr/share/applications/quillferflash.desktop"

echo "--- installing $deb"
if dpkg-query -W -f='${Status}' quillferflash 2>/dev/null | grep -q "install ok installed"; then
  echo "(quillferflash was installed already: it is replaced now and removed at the end)"
fi
installed=yes
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$(realpath "$deb")"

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
# The driver library is private to the package: in its own folder, not in the
# loader's cache, found by the programs through a path relative to themselves.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
library=/usr/lib/$multiarch/quillferflash/libnuvrax.so.1
[ -e "$library" ] || fail "the package did not install $library"
# awk reads to the end: stopping early would end ldconfig with SIGPIPE, which
# pipefail would count as a failure.
cached=$(ldconfig -p | awk '/libnuvrax\.so/ {print $NF}')
[ -z "$cached" ] || fail "the loader's cache lists the private libnuvrax: $cached"
echo "libnuvrax.so.1: $library"
programs=(/usr/bin/quillferflash)
[ -e /usr/bin/quillferflash-cli ] && programs+=(/usr/bin/quillferflash-cli)
for program in "${programs[@]}"; do
  # Whole outputs first: grep -q stops reading early, which pipefail would count.
  libraries=$(env -u LD_LIBRARY_PATH ldd "$program")
  echo "$program: $(grep -E 'libnuvrax|not found' <<< "$libraries")"
  if grep -q 'not found' <<< "$libraries"; then fail "$program misses a library"; fi
  grep -qF "libnuvrax.so.1 => $(dirname "$program")/../lib/$multiarch/quillferflash/libnuvrax.so.1" <<< "$libraries" ||
    fail "$program does not load the installed libnuvrax.so.1"
  dynamic=$(readelf -d "$program")
  paths=$(grep -E 'RPATH|RUNPATH' <<< "$dynamic" || true)
  grep -qF "[\$ORIGIN/../lib/$multiarch/quillferflash]" <<< "$paths" && [ "$(wc -l <<< "$paths")" -eq 1 ] ||
    fail "$program carries another library path than its private folder: $paths"
  # Hardened as Debian builds its packages: read-only relocations bound at start.
  grep -q 'BIND_NOW' <<< "$dynamic" || fail "$program is not linked with -z now"
  headers=$(readelf -lW "$program")
  grep -q GNU_RELRO <<< "$headers" || fail "$program is not linked with -z relro"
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
grep -qF "State folder: /var/lib/quillferflash (the machine's" "$scratch/list.out" ||
  fail "quillferflash-cli list does not name the machine's state folder"
grep -qF "Lock folder: /run/quillferflash (the machine's" "$scratch/list.out" ||
  fail "quillferflash-cli list does not name the machine's lock folder"

echo "--- the machine's group and state folders"
getent group quillfer > /dev/null || fail "the package made no group quillfer"
[ -f /usr/lib/tmpfiles.d/quillferflash.conf ] || fail "the package did not install its tmpfiles.d entry"
[ -f /usr/lib/systemd/catalog/quillferflash.catalog ] || fail "the package did not install its journal message catalog"
# The lock folder is sticky: a member of the group cannot remove another's lock file.
for entry in /var/lib/quillferflash:2770 /run/quillferflash:3770; do
  folder=${entry%:*} mode=${entry##*:}
  [ -d "$folder" ] || fail "the package did not make $folder"
  owned=$(stat -c '%a %U:%G' "$folder")
  echo "$folder: $owned"
  [ "$owned" = "$mode root:quillfer" ] || fail "$folder is $owned, not $mode root:quillfer"
done

# The installed command line as a given user (root when none is given), with
# nothing of this script's environment but the card list in `$2/config`.
as_user() {
  local user=$1 home=$2
  shift 2
  if [ "$user" = root ]; then
    $sudo env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$home" XDG_CONFIG_HOME="$home/config" LC_ALL=C.UTF-8 "$@"
  else
    $sudo env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$home" XDG_CONFIG_HOME="$home/config" LC_ALL=C.UTF-8 \
      setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups -- "$@"
  fi
}
journals() { $sudo find /var/lib/quillferflash -maxdepth 1 -name '*.journal' | wc -l; }

echo "--- a user outside the group quillfer is told which group to join, and nothing is erased"
outside="$scratch/outside"
mkdir -p "$outside/config/nuvrax"
chmod 0755 "$scratch" "$outside"
printf 'sim,Outside,0x2C,%s,untimed\n' "$outside/card.flash" > "$outside/config/nuvrax/cards"
head -c 32768 /dev/urandom > "$outside/image.bin"
as_user root "$outside" quillferflash-cli read 0 "$outside/before.bin" > /dev/null
chmod 0666 "$outside/card.flash" "$outside/card.flash.registers"
cp "$outside/card.flash" "$scratch/outside.before"
status=0
as_user nobody "$outside" quillferflash-cli --yes write 0 "$outside/image.bin" > "$scratch/outside.out" 2>&1 || status=$?
cat "$scratch/outside.out"
[ "$status" -eq 3 ] || fail "a user outside the group wrote to the card (status $status)"
grep -qF "/run/quillferflash is not writable for this user" "$scratch/outside.out" ||
  fail "the user outside the group is not told which folder refuses them"
grep -qF "add the user to the group quillfer" "$scratch/outside.out" ||
  fail "the user outside the group is not told which group to join"
cmp -s "$outside/card.flash" "$scratch/outside.before" || fail "the card of the user outside the group changed"

echo "--- two users on one card: a save by a member of quillfer killed after the erase, finished by root"
checker="qfcheck$$"
$sudo useradd --no-create-home --no-user-group --groups quillfer --shell /usr/sbin/nologin "$checker"
# The card list, the image and the card's flash and register files: readable
# and writable by the member and root alike, in a folder of the group.
shared=$(mktemp -d)
$sudo chgrp quillfer "$shared"
$sudo chmod 2770 "$shared"
mkdir -p "$shared/config/nuvrax"
# A card in real time: the 2 s pause after the erase is the window to kill in.
printf 'sim,Two users,0x2B,%s\n' "$shared/card.flash" > "$shared/config/nuvrax/cards"
head -c 32768 /dev/urandom > "$shared/image.bin"
as_user root "$shared" quillferflash-cli read 0 "$shared/before.bin" > /dev/null
chmod 0660 "$shared/card.flash" "$shared/card.flash.registers"
chmod -R g+rwX "$shared"
tail -c 32768 "$shared/card.flash" > "$scratch/upper.before"
[ "$(journals)" -eq 0 ] || fail "a journal was waiting before the two-user case"

# A simple command, not a function: env and setpriv each run the next program
# in their own place, so that $! is the program itself (through sudo, it is
# found as the only process of the user made for this case).
$sudo env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$shared" XDG_CONFIG_HOME="$shared/config" LC_ALL=C.UTF-8 \
  setpriv --reuid="$checker" --regid="$(id -g "$checker")" --init-groups -- \
  quillferflash-cli --yes write 0 "$shared/image.bin" > "$scratch/member.out" 2>&1 &
member=$!
# The journal is written just before the erase; a second later the program is
# in the middle of the pause that follows it.
for _ in $(seq 200); do
  [ "$(journals)" -eq 0 ] || break
  kill -0 "$member" 2>/dev/null || break
  sleep 0.05
done
[ "$(journals)" -eq 1 ] || { cat "$scratch/member.out"; fail "the member's save wrote no journal in /var/lib/quillferflash"; }
sleep 1
program=$member
[ -z "$sudo" ] || program=$($sudo pgrep -u "$checker")
$sudo kill -KILL "$program" 2>/dev/null || fail "the member's save had ended before it was killed"
status=0
wait "$member" || status=$?
[ "$status" -eq 137 ] || fail "the member's save was not killed (status $status)"
cat "$scratch/member.out"
journal=$($sudo find /var/lib/quillferflash -maxdepth 1 -name '*.journal')
echo "journal: $(stat -c '%U:%G %a' "$journal") $journal"
[ "$(stat -c '%U:%G %a' "$journal")" = "$checker:quillfer 660" ] ||
  fail "the member's journal is not the group's to read: $(stat -c '%U:%G %a' "$journal")"
cmp -s "$shared/card.flash" <(head -c 65536 /dev/zero | tr '\0' '\377') ||
  fail "the card is not erased and empty: the save was not killed during the pause after the erase"

$sudo cp "$journal" "$shared/member.journal"
$sudo chmod 0640 "$shared/member.journal"

# Another user's journal is programmed only when the one who runs recover names
# its writer: without --written-by root is refused, with it the save is finished.
status=0
as_user root "$shared" quillferflash-cli --yes recover 0 > "$scratch/recover.out" 2>&1 || status=$?
cat "$scratch/recover.out"
[ "$status" -eq 3 ] || fail "root finished another user's journal without naming its writer (status $status)"
grep -qF "written by another user, $checker" "$scratch/recover.out" || fail "the refusal does not name the member"
grep -qF -- "--written-by $checker" "$scratch/recover.out" || fail "the refusal does not say how to take the journal over"
[ "$(journals)" -eq 1 ] || fail "the refused recover touched the member's journal"
status=0
as_user root "$shared" quillferflash-cli --yes recover --written-by "$checker" 0 > "$scratch/recover.out" 2>&1 || status=$?
cat "$scratch/recover.out"
[ "$status" -eq 0 ] || fail "root could not finish the member's save (status $status)"
[ "$(journals)" -eq 0 ] || fail "the member's journal is still there after root finished the save"
as_user root "$shared" quillferflash-cli verify 0 "$shared/image.bin" || fail "the card does not hold the member's image"
cmp -s <(tail -c 32768 "$shared/card.flash") "$scratch/upper.before" || fail "the card's upper half changed"

echo "--- a journal planted by a member, its upper half all zero bits, is never programmed by root"
# All bits clear agrees with any card's upper half; the journal is well formed.
$sudo env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin setpriv --reuid="$checker" --regid="$(id -g "$checker")" \
  --init-groups -- python3 -c '
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
head = 28 + struct.unpack_from("<I", data, 24)[0]  # the header, then the name
body = data[:head + 32768] + bytes(32768)
open(sys.argv[2], "wb").write(body + struct.pack("<I", zlib.crc32(body)))
' "$shared/member.journal" "$journal" || fail "the member could not plant a journal"
$sudo chmod 0660 "$journal"
status=0
as_user root "$shared" quillferflash-cli --yes write 0 "$shared/image.bin" > "$scratch/planted.out" 2>&1 || status=$?
cat "$scratch/planted.out"
[ "$status" -eq 3 ] || fail "root's write went ahead over a planted journal (status $status)"
grep -qF "written by another user, $checker" "$scratch/planted.out" || fail "the refusal does not name the member"
cmp -s <(tail -c 32768 "$shared/card.flash") "$scratch/upper.before" || fail "the planted journal reached the card"
$sudo rm -f "$journal"
# The build from the source tree that made the package, run after a purge:
# with the package's tmpfiles.d entry gone it keeps its state in the user's
# own folders, whatever the purge kept in /var/lib/quillferflash, and lists,
# writes and verifies a simulated card.
source_tree_runs() {
  local home="$scratch/source-tree-$1" cli
  cli=$(realpath "$build/cli/quillferflash-cli")
  mkdir -p "$home/config/nuvrax"
  chmod 0755 "$home"
  printf 'sim,Source tree,0x2D,%s,untimed\n' "$home/card.flash" > "$home/config/nuvrax/cards"
  head -c 32768 /dev/urandom > "$home/image.bin"
  as_user root "$home" "$cli" list > "$home/list.out" 2>&1 ||
    { cat "$home/list.out"; fail "the source tree's quillferflash-cli list failed $1"; }
  cat "$home/list.out"
  grep -qF "State folder: $home/.local/state/quillferflash" "$home/list.out" ||
    fail "the source tree's build does not keep its state in the user's folder $1"
  as_user root "$home" "$cli" --yes write 0 "$home/image.bin" > "$home/write.out" 2>&1 ||
    { cat "$home/write.out"; fail "the source tree's quillferflash-cli write failed $1"; }
  as_user root "$home" "$cli" verify 0 "$home/image.bin" ||
    fail "the card written by the source tree's build does not hold the image $1"
}
# Purges the package and shows what the purge printed; fails unless
# /run/quillferflash and the package's tmpfiles.d entry are gone.
purge() {
  installed=""
  DEBIAN_FRONTEND=noninteractive $sudo apt-get purge -y -qq quillferflash > "$scratch/purge.out" 2>&1 ||
    { cat "$scratch/purge.out"; fail "the purge failed"; }
  # apt-get runs dpkg on a terminal of its own, which ends each line with CR LF.
  sed -i 's/\r$//' "$scratch/purge.out"
  cat "$scratch/purge.out"
  [ ! -e /run/quillferflash ] || fail "the purge left /run/quillferflash"
  [ ! -e /usr/lib/tmpfiles.d/quillferflash.conf ] || fail "the purge left the package's tmpfiles.d entry"
}

echo "--- a purge after ordinary use leaves neither of the machine's folders"
[ "$(journals)" -eq 0 ] || fail "a journal was waiting before the ordinary purge"
# A finished save by root too: its history row and the image kept from before it.
as_user root "$shared" quillferflash-cli --yes --force write 0 "$shared/image.bin" > /dev/null ||
  fail "root could not write the card before the ordinary purge"
for used in /var/lib/quillferflash/history.sqlite /var/lib/quillferflash/previous-images; do
  $sudo test -e "$used" || fail "the use above left no $used to purge"
done
purge
[ ! -e /var/lib/quillferflash ] ||
  fail "the purge after ordinary use left /var/lib/quillferflash: $($sudo find /var/lib/quillferflash | tr '\n' ' ')"
if grep -qF "is kept" "$scratch/purge.out"; then fail "the purge after ordinary use said it kept something"; fi
source_tree_runs after-ordinary-purge

echo "--- a purge after a save killed after the erase keeps only that journal, and names it"
installed=yes
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$(realpath "$deb")"
# Use first (a history row and a kept image), then the journal of the
# member's save killed above, back under the name that save gave it.
as_user root "$shared" quillferflash-cli --yes --force write 0 "$shared/image.bin" > /dev/null ||
  fail "the reinstalled package could not write the card"
$sudo test -e /var/lib/quillferflash/history.sqlite || fail "the write after reinstalling kept no history"
$sudo cp "$shared/member.journal" "$journal"
purge
kept=$($sudo find /var/lib/quillferflash -mindepth 1)
[ "$kept" = "$journal" ] || fail "the purge kept other than the journal $journal: $(tr '\n' ' ' <<< "$kept")"
grep -qF "/var/lib/quillferflash is kept" "$scratch/purge.out" || fail "the purge did not say where the journal is kept"
grep -qxF "  $journal" "$scratch/purge.out" || fail "the purge did not name the kept journal"
if grep -qF "history" "$scratch/purge.out"; then fail "the purge named the history among the journals"; fi
source_tree_runs after-a-purge-that-kept-a-journal
$sudo rm -rf /var/lib/quillferflash
echo "--- the package works"

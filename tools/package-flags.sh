# Sourced by tools/release-build.sh and tools/package-check.sh: how the
# package's tree is configured, so that CI's Release build is the tree the
# package is made from and nothing is compiled twice for the same flags.
#
# Debian's flags (dpkg-buildflags with hardening=+all), as a Debian build sets
# them, less -g: CPack strips the programs, so the debugging information would
# only cost a third more compile time (the optimised code is the same). The
# build hardens itself as well (QF_HARDEN), whatever the flags.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
without_g() { local f out=(); for f in $1; do [ "$f" = -g ] || out+=("$f"); done; echo "${out[*]}"; }
export CXXFLAGS="$(without_g "$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)")"
export LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
package_cmake_args="-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr"

# package_tree_mismatch DIR: prints what in DIR's CMake cache differs from the
# configuration above (nothing when the package can be made from DIR). CMake
# reads CXXFLAGS and LDFLAGS only when it first configures a folder.
package_tree_mismatch() {
  local cache=$1/CMakeCache.txt
  [ -f "$cache" ] || { echo "$1 is not configured"; return; }
  local name want have
  while IFS='|' read -r name want; do
    have=$(sed -n "s/^$name:[A-Z]*=//p" "$cache")
    # CMake keeps the flags with a space or two more.
    [ "$(echo $have)" = "$(echo $want)" ] || echo "$name is '$have', not '$want'"
  done <<END
CMAKE_BUILD_TYPE|Release
CMAKE_INSTALL_PREFIX|/usr
CMAKE_CXX_FLAGS|$CXXFLAGS
CMAKE_EXE_LINKER_FLAGS|$LDFLAGS
CMAKE_SHARED_LINKER_FLAGS|$LDFLAGS
QF_HARDEN|ON
QF_SANITIZE|OFF
QF_FUZZ|OFF
END
}

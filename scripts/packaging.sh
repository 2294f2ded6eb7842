#!/usr/bin/env bash
# The packaged build, shared by scripts/package (the Debian package) and the
# staged-install test of scripts/test, so that the test runs what the package
# holds. Sourced; needs $root.

# Configures the packaged build in a folder: the installed layout under /usr,
# no tests, Debian's hardening flags when dpkg-buildflags is there.
lumetto_configure_packaged() { # dir, more cmake arguments...
  local dir="$1"
  shift
  local cxxflags="" ldflags=""
  if command -v dpkg-buildflags >/dev/null 2>&1; then
    cxxflags="$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)"
    cxxflags="$cxxflags $(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS)"
    ldflags="$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)"
  fi
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMETTO_PACKAGED=ON -DLUMETTO_BUILD_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" "$@" >/dev/null
}

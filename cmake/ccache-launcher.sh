#!/bin/sh
# Runs one compiler command through ccache, set up so that a clone of the
# repository at another path reuses what an earlier build put in the cache:
# paths under the source tree are hashed and compiled relative to the working
# folder, and the debug information names the source tree as ".".
# The cache is the user's (XDG cache folder) unless CCACHE_DIR names another.
# Usage: ccache-launcher.sh CCACHE SOURCE_DIR COMPILER ARGS...
ccache="$1"
source_dir="$2"
shift 2
: "${CCACHE_DIR:=${XDG_CACHE_HOME:-$HOME/.cache}/ccache}"
CCACHE_BASEDIR="$source_dir"
# The files generated during the build (moc output, build settings) and a
# fresh clone's sources are written moments before the compiles that read
# them, which ccache's guard against a header changing mid-compile would take
# for such a change and leave uncached.
CCACHE_SLOPPINESS="include_file_mtime,include_file_ctime"
export CCACHE_DIR CCACHE_BASEDIR CCACHE_SLOPPINESS
exec "$ccache" "$@"

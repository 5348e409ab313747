# shellcheck shell=bash
# Sourced by build.sh and test.sh once they have set root. The compiler
# cache, where ccache is installed (setup.sh dev and test install it): sources
# built once, in this checkout or another, are not compiled again.
# TV_CCACHE=0 builds without it. Sets tv_launcher, the value for
# CMAKE_CXX_COMPILER_LAUNCHER (empty: none, which also clears one that a build
# folder was configured with before).
tv_launcher=""
if [ "${TV_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null; then
  tv_launcher=ccache
  # Paths below the checkout are hashed relative to it, so checkouts share.
  export CCACHE_BASEDIR="${root:?}"
fi
export tv_launcher

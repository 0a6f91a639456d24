# Sourced by the build commands: ccache keys on paths relative to the checkout, so a fresh clone
# in another folder hits the cache that an earlier build filled.
if command -v ccache >/dev/null 2>&1; then
  # The checkout holding this script, also when sourced from a shell that has no $root.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
  # A cache of the project's own, so that the limit it needs is not set on the user's cache. A
  # user's own CCACHE_DIR is used as it is, limit and all.
  if [ -z "${CCACHE_DIR:-}" ]; then
    export CCACHE_DIR=${XDG_CACHE_HOME:-$HOME/.cache}/quillmere-ccache
    export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
  fi
fi

# Sourced by the build commands: ccache keys on paths relative to the checkout, so a fresh clone
# in another folder hits the cache that an earlier build filled.
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
fi

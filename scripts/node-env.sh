# Sourced by the build commands: puts the Node.js that scripts/setup-deps.sh fetched first on PATH
# when the system's own is older than the project needs.
QUILLMERE_NODE_DIR=${XDG_CACHE_HOME:-$HOME/.cache}/quillmere/node-20.20.2

quillmere_node_is_new_enough() {
  node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 20 ? 0 : 1)' 2>/dev/null
}

quillmere_node_use_own() {
  case ":$PATH:" in *":$QUILLMERE_NODE_DIR/bin:"*) ;; *) export PATH=$QUILLMERE_NODE_DIR/bin:$PATH ;; esac
}

if ! quillmere_node_is_new_enough && [ -x "$QUILLMERE_NODE_DIR/bin/node" ]; then
  quillmere_node_use_own
fi

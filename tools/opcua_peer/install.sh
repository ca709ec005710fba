#!/usr/bin/env bash
# Installs the peer client (node-opcua-client, pinned in package.json) into a
# folder of the build tree: tools/opcua_peer/install.sh <build dir>. Never
# into the product. Without npm or the registry the peer tests skip.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
target="${1:?build dir}/opcua_peer"
mkdir -p "$target"
cp "$here/package.json" "$target/package.json"
if [ -d "$target/node_modules/node-opcua-client" ]; then
  exit 0
fi
if ! command -v npm >/dev/null; then
  echo "npm not found: the OPC UA peer tests will be skipped" >&2
  exit 0
fi
(cd "$target" && npm install --no-audit --no-fund --loglevel=error) ||
  echo "npm install failed: the OPC UA peer tests will be skipped" >&2

#!/usr/bin/env bash
# Installs the reference filesystem MCP server from npm into a test folder
# and bundles it, with esbuild from npm, into one file that needs no
# node_modules: DIR/server-filesystem.mjs. Idempotent.
set -euo pipefail
dir=$1
out=$dir/server-filesystem.mjs
[ -s "$out" ] && exit 0
mkdir -p "$dir"
cd "$dir"
npm install --no-audit --no-fund --silent --prefix "$dir" \
  @modelcontextprotocol/server-filesystem esbuild >/dev/null
"$dir/node_modules/.bin/esbuild" \
  "$dir/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js" \
  --bundle --platform=node --format=esm --log-level=error --outfile="$out.tmp" \
  --banner:js="import{createRequire}from'module';const require=createRequire(import.meta.url);"
mv "$out.tmp" "$out"

#!/bin/sh
# Runs the page's link with the linker's --trace, keeping its list of every
# input it took, one per line ("archive(member)" for a library member), in
# the file given first: the release's third-party notices are made from it
# (tools/packaging/third-party-notices.sh). Emscripten's JavaScript
# optimizer loads Debian's acorn, which a Node.js from outside Debian does
# not look for in Debian's folder.
trace=$1
shift
NODE_PATH=/usr/share/nodejs "$@" >"$trace.partial" && mv "$trace.partial" "$trace"

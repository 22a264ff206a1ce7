# The browser page's build: Debian's Emscripten (package emscripten).
include(/usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake)

# Its JavaScript optimizer loads Debian's acorn, which a Node.js from outside
# Debian does not look for in Debian's folder.
set(CMAKE_CXX_LINKER_LAUNCHER "${CMAKE_COMMAND};-E;env;NODE_PATH=/usr/share/nodejs")

#!/usr/bin/env bash
# Installs what is missing, builds, and shows what the build produced.
set -euo pipefail
cd "$(dirname "$0")"
. tools/deps.sh
qvx_install_deps netcat-openbsd  # nc, to try the echo server
qvx_install_npm
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
echo "== built:"
find build -maxdepth 1 -type f \( -perm -u+x -o -name '*.a' -o -name '*.node' \) -printf '  %P\n' | sort
echo "== try the socket layer: build/echo_server [port]   (then: printf hello | nc -q1 127.0.0.1 7007)"
echo "== try the RTMP server: build/rtmp_server [port] [media folder]   (port 1935, folder ./video)"
echo "   publish: ffmpeg -re -i in.flv -c copy -f flv rtmp://127.0.0.1:1935/live/x"
echo "   play:    ffplay rtmp://127.0.0.1:1935/live/x   or   rtmpdump -r rtmp://127.0.0.1:1935/vod/movie -o out.flv"

#!/usr/bin/env bash
# Installs what is missing (apt-get: as root or through sudo), builds everything (module, examples, index
# tool, every test and benchmark), shows what the build produced, and ends by starting the example RTMP
# server in JavaScript. To only build: npm ci && cmake -S . -B build -G Ninja && cmake --build build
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
echo "   publish: ffmpeg -re -i video/sample.flv -c copy -f flv rtmp://127.0.0.1:1935/live/x"
echo "   play:    ffplay rtmp://127.0.0.1:1935/live/x   or   rtmpdump -r rtmp://127.0.0.1:1935/vod/sample -o out.flv"

# The example server in JavaScript (examples/server.js), in the foreground: Ctrl-C stops it.
if ! ls video/*.flv >/dev/null 2>&1; then
  mkdir -p video
  ffmpeg -v error -f lavfi -i testsrc=size=640x360:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 \
    -t 10 -c:v libx264 -g 50 -pix_fmt yuv420p -c:a aac -f flv video/sample.flv </dev/null
fi
port="${PORT:-1935}"
echo "== RTMP server (examples/server.js) on port $port, files from ./video; Ctrl-C stops it; log in log/qvxjs.log"
echo "   publish: ffmpeg -re -i video/sample.flv -c copy -f flv rtmp://127.0.0.1:$port/live/stream"
echo "   play:    ffplay rtmp://127.0.0.1:$port/live/stream"
echo "   VOD:     ffplay rtmp://127.0.0.1:$port/vod/sample.flv   (rtmpdump -r ... -o out.flv, ffprobe ...)"
exec env PORT="$port" node examples/server.js

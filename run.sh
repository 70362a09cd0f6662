#!/usr/bin/env bash
# Installs what the build needs and is missing (apt-get: as root or through sudo), builds everything
# (module, examples, index tool, tests and benchmarks) quietly, and ends by starting the example RTMP
# server in JavaScript. PORT, HOST and MEDIA are the server's (see README.md) and the hints use them.
# To only build: npm ci && cmake -S . -B build -G Ninja && cmake --build build
set -euo pipefail
cd "$(dirname "$0")"
. tools/deps.sh

# The server's settings are checked as the server checks them (examples/settings.js), before anything
# is built, made or printed with them: a bad one ends here with one line that names it, and status 2.
# The check answers the port as a number.
port=""
check_settings() {
  port=$(node examples/settings.js --check run.sh) || exit $?
}
command -v node >/dev/null && check_settings

# A package that cannot be installed need not stop the build: what is already there may do, and the
# build's own errors say what is missing.
qvx_install_build_deps || echo "== going on with the build anyway" >&2
[ -n "$port" ] || check_settings
qvx_install_npm

mkdir -p build
jobs=$(nproc)
if ! cmake -S . -B build -G Ninja >build/configure.log 2>&1; then
  cat build/configure.log >&2
  echo "== cmake failed (this output is in build/configure.log)" >&2
  exit 1
fi

# Ninja's "[n/N] ..." lines become one line that counts up, on a terminal; the whole output is kept.
progress() {
  if [ -t 1 ]; then
    local line
    while IFS= read -r line; do
      case $line in \[*/*\]*) printf '\r== building %s' "${line%%]*}]" ;; esac
    done
    printf '\r\033[K'
  else
    cat >/dev/null
  fi
}
echo "== building with $jobs jobs (output in build/build.log)"
if ! cmake --build build -j "$jobs" 2>&1 | tee build/build.log | progress; then
  # The compilers' messages without ninja's progress lines.
  grep -v -E '^\[[0-9]+/[0-9]+\] ' build/build.log >&2 || true
  echo "== the build failed (all of its output: build/build.log)" >&2
  exit 1
fi
if [ ! -f build/qvxjs.node ]; then
  grep -i 'qvxjs.node' build/configure.log >&2 || true
  echo "== build/qvxjs.node was not built: the example server needs it" >&2
  exit 1
fi
tests=$(find build -maxdepth 1 -type f -perm -u+x -name '*Test' | wc -l)
echo "== built build/qvxjs.node, build/QVXIndexMaker, the C++ examples and $tests test programs"

# The example server in JavaScript (examples/server.js), in the foreground: Ctrl-C stops it. The settings
# were checked above (IPv4 only).
host="${HOST:-0.0.0.0}"
media="${MEDIA:-video}"
case $host in
  0.0.0.0) url_host=127.0.0.1 ;;
  *) url_host=$host ;;
esac
sample=$(cd "$media" 2>/dev/null && ls -- *.flv 2>/dev/null | head -n 1 || true)
if [ -z "$sample" ] && command -v ffmpeg >/dev/null; then
  mkdir -p "$media"
  if ffmpeg -v error -f lavfi -i testsrc=size=640x360:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 \
       -t 10 -c:v libx264 -g 50 -pix_fmt yuv420p -c:a aac -f flv "$media/sample.flv" </dev/null; then
    sample=sample.flv
  fi
fi
# PORT=0: the system picks the port when the server starts, and the server prints it.
shown_port=$port
[ "$port" = 0 ] && shown_port=PORT
rtmp="rtmp://$url_host:$shown_port"
if [ "$port" = 0 ]; then
  echo "== RTMP server (examples/server.js) on $host, a free port that its first line names (PORT below), files from $media; Ctrl-C stops it; log in log/qvxjs.log"
else
  echo "== RTMP server (examples/server.js) on $host port $port, files from $media; Ctrl-C stops it; log in log/qvxjs.log"
fi
echo "   publish: ffmpeg -re -i ${sample:+$media/}${sample:-movie.flv} -c copy -f flv $rtmp/live/stream"
echo "   play:    ffplay $rtmp/live/stream"
if [ -n "$sample" ]; then
  echo "   VOD:     ffplay $rtmp/vod/$sample   (or rtmpdump -r $rtmp/vod/$sample -o out.flv)"
fi
echo "   indexes: build/QVXIndexMaker (a window), or build/QVXIndexMaker -f movie.flv"
exec env PORT="$port" HOST="$host" MEDIA="$media" node examples/server.js

# Installs what the build and the tests need and this machine lacks.
# Sourced by run.sh and test.sh; runs as root on CI (sudo elsewhere when available).

# What the build needs: compilers, CMake and Ninja, OpenSSL, GTK 3 for the index tool's window (and a
# font for its Chinese texts), GoogleTest and Google Benchmark for the tests and benchmarks, and ffmpeg,
# which makes the sample video. Node.js and its headers are looked for separately (below).
QVX_BUILD_PACKAGES="cmake ninja-build g++ pkg-config libssl-dev libgtk-3-dev fonts-wqy-microhei
                    libgtest-dev libgmock-dev libbenchmark-dev ffmpeg"
# What the tests add: the real peers, a display for the tool's window, clang for the fuzz targets.
QVX_TEST_PACKAGES="clang libclang-rt-14-dev rtmpdump nginx libnginx-mod-rtmp
                   python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
                   gstreamer1.0-plugins-bad
                   xvfb xauth"

# Installs those of the given packages that are missing, and Node.js when there is none. Prints one
# line when it installs anything; apt-get's own output is shown only when it fails. 1 on a failure.
qvx_install_packages() {
  local missing=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  # node and npm may come from another packaging of Node.js than Debian's: look for the commands, and
  # for the headers the module is built against (Debian's are in libnode-dev).
  command -v node >/dev/null || missing="$missing nodejs"
  command -v npm >/dev/null || missing="$missing npm"
  [ -f /usr/include/node/node_api.h ] || missing="$missing libnode-dev"
  [ -z "$missing" ] && return 0
  echo "== installing:$missing"
  local sudo="" log
  [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null && sudo="sudo"
  log=$(mktemp "${TMPDIR:-/tmp}/qvx-apt.XXXXXX")
  if { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq \
         --no-install-recommends $missing; } >"$log" 2>&1; then
    rm -f "$log"
    return 0
  fi
  tail -n 20 "$log" >&2
  echo "== apt-get failed (all of its output: $log)" >&2
  return 1
}

# Everything, for test.sh.
qvx_install_deps() {
  qvx_install_packages $QVX_BUILD_PACKAGES $QVX_TEST_PACKAGES "$@"
}

# What the build needs, for run.sh.
qvx_install_build_deps() {
  qvx_install_packages $QVX_BUILD_PACKAGES "$@"
}

# node-addon-api, pinned by package-lock.json, for building the Node.js module. Quiet unless it fails.
qvx_install_npm() {
  [ -f node_modules/node-addon-api/napi.h ] && return 0
  local log
  log=$(mktemp "${TMPDIR:-/tmp}/qvx-npm.XXXXXX")
  if npm ci --ignore-scripts --no-audit --no-fund >"$log" 2>&1; then
    rm -f "$log"
    return 0
  fi
  cat "$log" >&2
  rm -f "$log"
  return 1
}

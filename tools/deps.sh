# Installs what the build and the tests need and this machine lacks.
# Sourced by run.sh and test.sh; runs as root on CI (sudo elsewhere when available).
qvx_install_deps() {
  local pkgs="cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
              libssl-dev pkg-config ffmpeg rtmpdump nginx libnginx-mod-rtmp
              python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
              libgtk-3-dev xvfb xauth fonts-wqy-microhei $*"
  local missing=""
  for p in $pkgs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  # node and npm may come from another packaging of Node.js than Debian's: look for the commands.
  command -v node >/dev/null || missing="$missing nodejs"
  command -v npm >/dev/null || missing="$missing npm"
  [ -z "$missing" ] && return 0
  echo "installing:$missing"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
}

# node-addon-api, pinned by package-lock.json, for building the Node.js module.
qvx_install_npm() {
  [ -f node_modules/node-addon-api/napi.h ] && return 0
  npm ci --ignore-scripts --no-audit --no-fund
}

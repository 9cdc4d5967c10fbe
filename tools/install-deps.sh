#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Quick when all are present: apt-get update runs only when something is missing.
set -euo pipefail

packages=(
  # build
  cmake g++ ninja-build ccache pkg-config git lld
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev clang-format-14 clang-16 libclang-rt-16-dev
  # App and host
  qt6-base-dev qt6-declarative-dev qt6-svg-dev qt6-5compat-dev qt6-webengine-dev qt6-webchannel-dev
  qt6-shadertools-dev
  qt6-image-formats-plugins qcoro-qt6-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtquick-templates qml6-module-qtqml-workerscript
  qml6-module-qt5compat-graphicaleffects qml6-module-qtquick-shapes
  libmpv-dev libsqlite3-dev libssl-dev libqrencode-dev nlohmann-json3-dev libminizip-dev
  fonts-noto-cjk
  # crash kit
  libunwind-dev
  # Meshload
  libevent-dev libmbedtls-dev libtinyxml2-dev zlib1g-dev librust-blake3-dev
  # test equipment: the home router of the gateway port-mapping tests
  miniupnpd-nftables nftables
  # test equipment: the CDN of the swarm rig (bench/swarm, meshload_swarm_netns)
  nginx-light
  # test equipment: a delay on a namespace's link (this kernel has no netem)
  vde2
  # test equipment
  python3 openssl curl b3sum sox libsox-fmt-mp3 xvfb xauth iproute2 nftables sqlite3 mpv
  openbox xdotool x11-utils dbus dbus-bin dbus-daemon ffmpeg
  # the installed program: its icons (made from the SVG at build time), the
  # Debian package (cpack with dpkg-shlibdeps) and the checks of what it
  # installs
  librsvg2-bin dpkg-dev file desktop-file-utils appstream lintian playerctl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

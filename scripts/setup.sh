#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tool need, when they are missing.
# Runs apt-get as root; as another user it says what to install and stops.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  openjdk-17-jdk-headless junit4
  libsndfile1-dev libsoxr-dev libsamplerate0-dev libcli11-dev libcairo2-dev help2man groff-base
  clang libclang-rt-14-dev
  sox python3-numpy python3-pytest python3-venv python3-pip python3-setuptools python3-wheel espeak-ng opus-tools
  g++-aarch64-linux-gnu qemu-user
  portaudio19-dev libasound2-dev pulseaudio pulseaudio-utils libasound2-plugins
  emscripten chromium xvfb fonts-dejavu-core
)
# Node.js and npm for web/, from Debian unless a Node.js (with its npm) is installed already.
command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them as root: apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

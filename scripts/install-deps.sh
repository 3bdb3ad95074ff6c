#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages the build and the tests need and
# that are not installed yet.
set -euo pipefail

packages=(
    g++ cmake ninja-build pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev
    libcli11-dev nlohmann-json3-dev libsoxr-dev libpulse-dev
    pulseaudio pulseaudio-utils sox socat espeak-ng time
    zsh fish
    clang-14 libclang-rt-14-dev clang-tidy-14 clang-format-14
    pipewire pipewire-pulse wireplumber
)

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
done

if ((${#missing[@]})); then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

#!/usr/bin/env bash
# Installs what the panel needs to build, run and test, from Debian's packages only,
# and unpacks Dear ImGui's Debian source package into a cache folder that git ignores.
# Safe to run again: installed packages are skipped and the unpacked source is reused.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
deps="$top/.deps"

packages=(
    build-essential cmake pkg-config dpkg-dev
    libsdl2-dev libcurl4-openssl-dev nlohmann-json3-dev libgtk-3-dev libfontconfig-dev
    libcpp-httplib-dev libgtest-dev
    fonts-dejavu-core fonts-symbola
    xvfb xauth xdotool imagemagick x11-utils x11-apps procps systemd dbus-x11 desktop-file-utils zenity
)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    as_root apt-get update -q
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Dear ImGui from Debian's source package: the prebuilt library uses 16-bit characters and
# cannot draw the emoji above U+FFFF that the labels use.
if [ ! -f "$deps/imgui/imgui.cpp" ]; then
    work="$deps/apt"
    rm -rf "$work" "$deps/imgui"
    mkdir -p "$work/lists/partial" "$work/archives/partial" "$work/src"
    # deb-src entries made from the system's own first stanza, so no host name is written here.
    sources=/etc/apt/sources.list.d/debian.sources
    if [ -f "$sources" ]; then
        awk 'BEGIN{RS=""; ORS="\n\n"} NR==1' "$sources" | sed 's/^Types: deb$/Types: deb-src/' >"$work/deb-src.sources"
    else
        grep -E '^deb ' /etc/apt/sources.list | head -1 | sed 's/^deb /deb-src /' >"$work/deb-src.list"
    fi
    opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$work"
          -o "Dir::State::Lists=$work/lists" -o "Dir::Cache::Archives=$work/archives"
          -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root")
    apt-get "${opts[@]}" update -q
    (cd "$work/src" && apt-get "${opts[@]}" source --download-only imgui)
    dsc=$(ls "$work/src"/imgui_*.dsc | head -1)
    dpkg-source --no-check -x "$dsc" "$deps/imgui-unpacked" >/dev/null
    mv "$deps/imgui-unpacked" "$deps/imgui"
    rm -rf "$work"
fi
echo "setup: ready ($(sed -n 's/^#define IMGUI_VERSION  *"\(.*\)"/\1/p' "$deps/imgui/imgui.h"))"

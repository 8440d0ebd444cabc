#!/usr/bin/env bash
# Installs what the panel needs to build and run (with --test: to test it too), from Debian's packages only,
# and unpacks Dear ImGui's Debian source package into a cache folder that git ignores.
# Safe to run again: installed packages are skipped and the unpacked source is reused.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
deps="$top/.deps"

# What building and running the panel need (`make run`); librsvg2-bin rasterises the window's icon at build time.
packages=(
    build-essential cmake pkg-config dpkg-dev
    libsdl2-dev nlohmann-json3-dev libgtk-3-dev libfontconfig-dev libx11-dev libwayland-dev
    wayland-protocols libwayland-bin libatk1.0-dev libatk-bridge2.0-dev libsystemd-dev libgnutls28-dev
    fonts-dejavu-core fonts-symbola libdecor-0-plugin-1-cairo systemd librsvg2-bin
)
# What the tests, the benchmarks and the pictures add (`make test`, `make bench`, `make screenshots`):
# a test framework, an HTTP server library (the stand-in driver's), X and Wayland servers, a window manager, input
# and screenshot tools, the accessibility bus, package checks, and a Chinese font (the glyphs added to the atlas from
# installed fonts), and openssl (a self-signed certificate and a TLS server for the cloud link's test).
test_packages=(
    libgtest-dev libcpp-httplib-dev
    xvfb xauth xdotool imagemagick x11-utils x11-apps x11-xserver-utils procps dbus dbus-x11 desktop-file-utils zenity
    weston sway metacity dunst at-spi2-core python3-pyatspi locales util-linux iproute2 lintian stress-ng fonts-wqy-microhei appstream openssl
)
case "${1:-}" in
"") ;;
--test) packages+=("${test_packages[@]}") ;;
*)
    echo "usage: $0 [--test]" >&2
    exit 2
    ;;
esac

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
# cannot draw the emoji above U+FFFF that the labels use. One version for every host: the source
# package of Debian 13 (trixie), whatever release this machine runs.
imgui_version=1.90.1+ds-1
imgui_suite=trixie
if [ ! -f "$deps/imgui/imgui.cpp" ] || [ "$(cat "$deps/imgui/.panel-version" 2>/dev/null)" != "$imgui_version" ]; then
    work="$deps/apt"
    rm -rf "$work" "$deps/imgui"
    mkdir -p "$work/lists/partial" "$work/archives/partial" "$work/src"
    # deb-src entries made from the system's own first stanza, so no host name is written here.
    sources=/etc/apt/sources.list.d/debian.sources
    if [ -f "$sources" ]; then
        awk 'BEGIN{RS=""; ORS="\n\n"} NR==1' "$sources" |
            sed -e 's/^Types: .*/Types: deb-src/' -e "s/^Suites: .*/Suites: $imgui_suite/" >"$work/deb-src.sources"
    else
        grep -E '^deb ' /etc/apt/sources.list | head -1 |
            awk -v suite="$imgui_suite" '{ $1 = "deb-src"; for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i ~ /:\/\//) { $(i + 1) = suite; break } print }' >"$work/deb-src.list"
    fi
    opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$work"
          -o "Dir::State::Lists=$work/lists" -o "Dir::Cache::Archives=$work/archives"
          -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root")
    apt-get "${opts[@]}" update -q
    (cd "$work/src" && apt-get "${opts[@]}" source --download-only "imgui=$imgui_version")
    dsc=$(ls "$work/src"/imgui_*.dsc | head -1)
    dpkg-source --no-check -x "$dsc" "$deps/imgui-unpacked" >/dev/null
    echo "$imgui_version" >"$deps/imgui-unpacked/.panel-version"
    mv "$deps/imgui-unpacked" "$deps/imgui"
    rm -rf "$work"
fi
echo "setup: ready ($(sed -n 's/^#define IMGUI_VERSION  *"\(.*\)"/\1/p' "$deps/imgui/imgui.h"))"

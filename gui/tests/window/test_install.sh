#!/usr/bin/env bash
# Installing like any desktop program: the install rules and the Debian package put the program, its desktop
# entry, its icon and its manual page where the freedesktop and Debian conventions say, the package passes
# lintian, and the installed program opens its window.
source "$WINDOW_LIB"
require_tools cmake cpack dpkg-deb dpkg-parsechangelog desktop-file-validate lintian readelf appstreamcli
[ "$(id -u)" = 0 ] && require_tools unshare
start_xvfb
use_scratch_home

# make install's rules, into a scratch prefix.
prefix="$SCRATCH/prefix"
cmake --install "$BUILD_DIR" --prefix "$prefix" >"$SCRATCH/install.log" || fail "install: $(cat "$SCRATCH/install.log")"
for f in bin/vexora-panel share/applications/vexora-panel.desktop share/icons/hicolor/scalable/apps/vexora-panel.svg \
    share/man/man1/vexora-panel.1.gz share/doc/vexora-panel/copyright share/doc/vexora-panel/changelog.Debian.gz; do
    [ -f "$prefix/$f" ] || fail "install did not put $f"
done
[ -x "$prefix/bin/vexora-panel" ] || fail "installed program is not executable"
desktop-file-validate "$prefix/share/applications/vexora-panel.desktop" || fail "desktop entry rejected"
grep -qx "Name=Vexora Driver" "$prefix/share/applications/vexora-panel.desktop" || fail "desktop entry name"
grep -qx "Terminal=false" "$prefix/share/applications/vexora-panel.desktop" || fail "desktop entry terminal"

# Installing into a prefix that cannot be written fails, naming the problem. Root writes through any permission
# bits, so as root the prefix is a read-only mount in a private mount namespace; the build folder stays readable
# whatever the modes of the folders above it.
mkdir -p "$SCRATCH/locked/p"
if [ "$(id -u)" = 0 ]; then
    locked_install() {
        unshare -m --propagation private sh -c 'mount -t tmpfs -o ro tmpfs "$1" && cmake --install "$2" --prefix "$1/usr"' \
            sh "$SCRATCH/locked/p" "$BUILD_DIR"
    }
else
    chmod 555 "$SCRATCH/locked/p"
    locked_install() { cmake --install "$BUILD_DIR" --prefix "$SCRATCH/locked/p/usr"; }
fi
if locked_install >"$SCRATCH/locked.log" 2>&1; then
    fail "install into a read-only prefix reported success"
fi
grep -qi "read-only file system\|permission denied\|cannot create\|failed" "$SCRATCH/locked.log" ||
    fail "no clear error: $(cat "$SCRATCH/locked.log")"
chmod 755 "$SCRATCH/locked/p"

# The Debian package: built with CPack, dependencies computed from the binary plus the run-time packages. Built
# under a strict umask, which must not leak into the package's modes.
(umask 077 && cd "$SCRATCH" && cpack -G DEB --config "$BUILD_DIR/CPackConfig.cmake" -B "$SCRATCH/deb" \
    >"$SCRATCH/cpack.log" 2>&1) || fail "cpack: $(tail -5 "$SCRATCH/cpack.log")"
deb=$(ls "$SCRATCH"/deb/vexora-panel_*.deb | head -1)
[ -f "$deb" ] || fail "no package"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in fonts-dejavu-core fonts-symbola libdecor-0-plugin-1-cairo libsdl2-2.0-0 libgtk-3-0; do
    grep -qE "(^|, )$dep( |,|$)" <<<"$depends" || fail "package does not depend on $dep: $depends"
done
[ "$(dpkg-deb -f "$deb" Priority)" = optional ] || fail "priority: $(dpkg-deb -f "$deb" Priority)"
[ -n "$(dpkg-deb -f "$deb" Section)" ] || fail "no section"
maintainer=$(dpkg-deb -f "$deb" Maintainer)
grep -qE '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$' <<<"$maintainer" || fail "maintainer: $maintainer"
[ "$(dpkg-deb -f "$deb" Description | sed 1d | grep -cv '^ \.$')" -ge 3 ] || fail "no extended description"

# Modes and owners: directories and the program 0755, every other file 0644, all root's.
while read -r mode owner _ _ _ path _; do
    case "$path" in
    */) want=drwxr-xr-x ;;
    ./usr/bin/vexora-panel) want=-rwxr-xr-x ;;
    *) want=-rw-r--r-- ;;
    esac
    [ "$mode" = "$want" ] || fail "$path has mode $mode, not $want"
    [ "$owner" = root/root ] || fail "$path belongs to $owner"
done < <(dpkg-deb --fsys-tarfile "$deb" | tar -tvf -)

root="$SCRATCH/root"
dpkg-deb -x "$deb" "$root"
[ -f "$root/usr/share/applications/vexora-panel.desktop" ] || fail "package lacks the desktop entry"
desktop-file-validate "$root/usr/share/applications/vexora-panel.desktop" || fail "packaged desktop entry rejected"
[ -f "$root/usr/share/icons/hicolor/scalable/apps/vexora-panel.svg" ] || fail "package lacks the icon"
# The AppStream description software centres list the program by, naming its desktop entry.
metainfo="$root/usr/share/metainfo/invalid.vexora.Panel.metainfo.xml"
[ -f "$metainfo" ] || fail "package lacks the AppStream metainfo"
appstreamcli validate --no-net "$metainfo" >"$SCRATCH/appstream.log" 2>&1 ||
    fail "AppStream metainfo rejected: $(cat "$SCRATCH/appstream.log")"
grep -q '<launchable type="desktop-id">vexora-panel.desktop</launchable>' "$metainfo" ||
    fail "the metainfo does not name the desktop entry"
# Every ELF file (the program, the accessibility module) stripped.
elf_count=0
while IFS= read -r -d '' file; do
    [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
    elf_count=$((elf_count + 1))
    sections=$(readelf -S "$file") || fail "${file#"$root"} is not readable ELF"
    grep -q '\.symtab' <<<"$sections" && fail "${file#"$root"} is not stripped"
done < <(find "$root" -type f -print0)
[ "$elf_count" -ge 2 ] || fail "the package holds $elf_count ELF files, not the program and its module"

# The manual page tells what the program reads and writes and how it ends.
man_page=$(gzip -dc "$root/usr/share/man/man1/vexora-panel.1.gz") || fail "manual page missing or not gzip"
for word in '^\.TH VEXORA\\-PANEL 1' '^\.SH ENVIRONMENT' '^\.SH FILES' '^\.SH "EXIT STATUS"' '^\.B GUI_DETACHED' \
    '^\.B XDG_CONFIG_HOME' '^\.B HOME' 'config\.json' '\.env' 'driver\.log' 'norvik\\-driver' 'systemd/user' \
    'vexora\\-driver\.service' '^\.B 0' '^\.B 1'; do
    grep -q -- "$word" <<<"$man_page" || fail "the manual page lacks $word"
done
# The changelog names the package's version; the copyright file is machine-readable.
changelog_version=$(gzip -dc "$root/usr/share/doc/vexora-panel/changelog.Debian.gz" | dpkg-parsechangelog -l - -S Version) \
    || fail "changelog unreadable"
[ "$changelog_version" = "$(dpkg-deb -f "$deb" Version)" ] || fail "changelog version $changelog_version"
head -1 "$root/usr/share/doc/vexora-panel/copyright" |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' || fail "copyright format"
grep -qx 'Files: \*' "$root/usr/share/doc/vexora-panel/copyright" || fail "copyright lacks the project's own files"

# Debian's package checker finds no error and no warning.
lintian_rc=0
lintian "$deb" >"$SCRATCH/lintian.log" 2>"$SCRATCH/lintian.err" || lintian_rc=$?
if grep -E '^[EW]: ' "$SCRATCH/lintian.log" >&2; then fail "lintian reports the lines above"; fi
[ "$lintian_rc" -eq 0 ] || fail "lintian failed ($lintian_rc): $(cat "$SCRATCH/lintian.err")"

# The installed program opens its window.
GUI_DETACHED=1 "$root/usr/bin/vexora-panel" >/dev/null 2>&1 &
pid=$!
window=$(wait_window "Vexora Driver") || fail "the packaged program opened no window"
[ "$(xdotool getwindowpid "$window")" = "$pid" ] || fail "the window is not the packaged program's"
close_window "$window"
wait "$pid" || fail "the packaged program did not exit 0"
echo "install: ok"

#!/usr/bin/env bash
# Installing like any desktop program: the install rules and the Debian package put the program, its desktop
# entry and its icon where the freedesktop conventions say, and the installed program opens its window.
source "$WINDOW_LIB"
start_xvfb
use_scratch_home

# make install's rules, into a scratch prefix.
prefix="$SCRATCH/prefix"
cmake --install "$BUILD_DIR" --prefix "$prefix" >"$SCRATCH/install.log" || fail "install: $(cat "$SCRATCH/install.log")"
for f in bin/vexora-panel share/applications/vexora-panel.desktop share/icons/hicolor/scalable/apps/vexora-panel.svg; do
    [ -f "$prefix/$f" ] || fail "install did not put $f"
done
[ -x "$prefix/bin/vexora-panel" ] || fail "installed program is not executable"
desktop-file-validate "$prefix/share/applications/vexora-panel.desktop" || fail "desktop entry rejected"
grep -qx "Name=Vexora Driver" "$prefix/share/applications/vexora-panel.desktop" || fail "desktop entry name"
grep -qx "Terminal=false" "$prefix/share/applications/vexora-panel.desktop" || fail "desktop entry terminal"

# Installing into a prefix without write permission fails, naming the problem (as an unprivileged user:
# root writes anywhere).
if id nobody >/dev/null 2>&1; then
    mkdir -p "$SCRATCH/locked"
    chmod 755 "$SCRATCH" "$SCRATCH/locked"
    if setpriv --reuid=nobody --regid=nogroup --clear-groups cmake --install "$BUILD_DIR" --prefix "$SCRATCH/locked/p" \
        >"$SCRATCH/locked.log" 2>&1; then
        fail "install into a read-only prefix reported success"
    fi
    grep -qi "permission denied\|cannot create\|failed" "$SCRATCH/locked.log" || fail "no clear error: $(cat "$SCRATCH/locked.log")"
fi

# The Debian package: built with CPack, dependencies computed from the binary plus the run-time fonts.
(cd "$SCRATCH" && cpack -G DEB --config "$BUILD_DIR/CPackConfig.cmake" -B "$SCRATCH/deb" >"$SCRATCH/cpack.log" 2>&1) \
    || fail "cpack: $(tail -5 "$SCRATCH/cpack.log")"
deb=$(ls "$SCRATCH"/deb/vexora-panel_*.deb | head -1)
[ -f "$deb" ] || fail "no package"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in fonts-dejavu-core fonts-symbola libsdl2-2.0-0 libcurl4 libgtk-3-0; do
    echo "$depends" | grep -q "$dep" || fail "package does not depend on $dep: $depends"
done
root="$SCRATCH/root"
dpkg-deb -x "$deb" "$root"
[ -f "$root/usr/share/applications/vexora-panel.desktop" ] || fail "package lacks the desktop entry"
[ -f "$root/usr/share/icons/hicolor/scalable/apps/vexora-panel.svg" ] || fail "package lacks the icon"

# The installed program opens its window.
GUI_DETACHED=1 "$root/usr/bin/vexora-panel" >/dev/null 2>&1 &
pid=$!
window=$(wait_window "Vexora Driver") || fail "the packaged program opened no window"
[ "$(xdotool getwindowpid "$window")" = "$pid" ] || fail "the window is not the packaged program's"
close_window "$window"
wait "$pid" || fail "the packaged program did not exit 0"
echo "install: ok"

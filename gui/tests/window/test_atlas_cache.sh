#!/usr/bin/env bash
# The font atlas kept in the cache folder: a later start draws from it the same letters as a start that built it,
# and a cache file cut short, made for another program, or a cache folder that cannot be written never keeps the
# window from opening and drawing them.
source "$WINDOW_LIB"
require_tools compare
start_xvfb
use_scratch_home
cache="$HOME/.cache/vexora-panel/atlas"

# One start: the window drawn, the brand's letters (the top bar's left end) cropped into $SCRATCH/NAME.png.
start_and_shoot() {
    local name=$1 window pid
    "$PANEL_BIN" >"$SCRATCH/$name.out" 2>&1 &
    window=$(wait_window "Vexora Driver") || fail "$name: no window"
    pid=$(xdotool getwindowpid "$window")
    wait_drawn "$window"
    screenshot "atlas_cache_$name" "$window"
    convert "$SHOT_DIR/atlas_cache_$name.png" -crop 110x22+0+1 +repage "$SCRATCH/$name.png"
    close_window "$window"
    wait_until "$PATIENCE" eval '! kill -0 "$pid" 2>/dev/null' || fail "$name: the panel did not end after closing"
}
# The brand's pixels are those of the first start, and drawn (some in the accent colour).
same_letters() {
    local name=$1 differing
    differing=$(compare -metric AE "$SCRATCH/built.png" "$SCRATCH/$name.png" null: 2>&1 || true)
    [ "$differing" = 0 ] || fail "$name: the brand differs from a built atlas's in $differing pixels"
}

export GUI_DETACHED=1
start_and_shoot built
[ -s "$cache" ] || fail "no cache file after the first start"
accent=$(convert "$SCRATCH/built.png" -format %c histogram:info:- | grep -c "(74,80,214)" || true)
[ "$accent" -ge 1 ] || fail "the brand is not drawn in the accent colour"
written=$(stat -c %Y.%i "$cache")

start_and_shoot from_cache
same_letters from_cache
[ "$(stat -c %Y.%i "$cache")" = "$written" ] || fail "a start that could use the cache file replaced it"

# A file cut short, and one made by another program (its first bytes changed): built again and replaced.
for spoil in cut other_program; do
    case $spoil in
    cut) truncate -s 1000 "$cache" ;;
    other_program) printf 'XXXXXXXX' | dd of="$cache" conv=notrunc status=none ;;
    esac
    start_and_shoot "$spoil"
    same_letters "$spoil"
    wait_until "$PATIENCE" test "$(stat -c %s "$cache")" -gt 100000 || fail "$spoil: the cache file was not written again"
done

# A cache folder that cannot be made (a file in its place): the window opens and draws all the same, and says
# nothing of it.
export XDG_CACHE_HOME="$SCRATCH/not-a-folder"
echo "a file" >"$XDG_CACHE_HOME"
start_and_shoot unwritable
same_letters unwritable
[ ! -s "$SCRATCH/unwritable.out" ] || fail "the start without a cache folder printed: $(cat "$SCRATCH/unwritable.out")"
echo "PASS"

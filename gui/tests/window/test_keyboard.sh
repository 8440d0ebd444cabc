#!/usr/bin/env bash
# The panel from the keyboard, with real key presses: pages switch with Ctrl+Tab, Ctrl+PageDown, Ctrl+Shift+Tab
# and Alt+1..3, Escape leaves a text field keeping what was typed, so that a save stores it, and Ctrl+Q with an
# unsaved edit asks first.
source "$WINDOW_LIB"
start_xvfb
use_scratch_home
use_controls

config="$HOME/.config/norvik-driver"
"$PANEL_BIN" >"$SCRATCH/panel.out" 2>&1 &
window=$(wait_window "Vexora Driver") || fail "no window"
wait_drawn "$window"
park # the pointer over the window: its keys go there

# Presses the keys until the condition holds: a key can go unseen by a window that is still starting.
press_until() {
    local keys=$1 name=$2 end=$((SECONDS + PATIENCE))
    shift 2
    while [ "$SECONDS" -lt "$end" ]; do
        xdotool key --clearmodifiers "$keys"
        wait_until 3 "$@" && return 0
    done
    fail "$keys did not show the $name"
}
for keys_page in "ctrl+Tab Paramètres" "ctrl+Next Service" "ctrl+shift+Tab Paramètres" "alt+1 Tableau de bord" \
    "alt+3 Service" "alt+2 Paramètres"; do
    press_until "${keys_page%% *}" "page ${keys_page#* }" on_page "${keys_page#* }"
done

# After a page switch from the keyboard the page's first control has the focus, never the tab left in the top bar.
# How long the focus took to show over AT-SPI (polled, so an upper bound) is printed as a figure.
for keys_control in "alt+1|button|Démarrer" "alt+2|text|Binaire driver" "ctrl+Next|button|Actualiser le statut" \
    "ctrl+Prior|text|Binaire driver"; do
    IFS='|' read -r keys role name <<<"$keys_control"
    start=$(date +%s%N)
    xdotool key --clearmodifiers "$keys"
    wait_until "$PATIENCE" has_state focused --in page "$role" "$name" ||
        fail "after $keys the focus is not on $name: $(controls names tab)"
    echo "figure: $keys, focus on \"$name\" seen within $((($(date +%s%N) - start) / 1000000)) ms"
done

# The port field: select its text, type a new port, then Escape: the text stays, and 💾 saves it.
focus_field --in page text "Port"
xdotool key --clearmodifiers ctrl+a
xdotool type --delay 30 "38999"
xdotool key --clearmodifiers Escape
click_control --in page button "Enregistrer"
wait_until "$PATIENCE" test -f "$config/config.json" || fail "nothing saved"
grep -q '"driver_port": 38999' "$config/config.json" || fail "Escape lost the typed port: $(cat "$config/config.json")"
# An unsaved edit, then Ctrl+Q: the panel asks first (the window dims behind the question) and stays; Escape
# answers "Annuler".
focus_field --in page text "Port"
xdotool key --clearmodifiers ctrl+a
xdotool type --delay 30 "38998"
# The question dims the window behind it: the top bar's white is gone while it shows (a look; the pixel is the
# top bar's empty middle).
top_white() { shoot top && is_pixel 420 4 "255,255,255"; }
top_dimmed() { shoot top && ! is_pixel 420 4 "255,255,255"; }
press_until ctrl+q question top_dimmed
kill -0 "$(xdotool getwindowpid "$window")" 2>/dev/null || fail "the panel closed with unsaved edits"
press_until Escape form top_white
wait_field_text "38998" --in page text "Port"
grep -q '"driver_port": 38999' "$config/config.json" || fail "the question saved without being asked to"
# The question again: its default button "Enregistrer" answers Enter, however it opened; the edit is saved and the
# window closes.
panel_pid=$(xdotool getwindowpid "$window")
press_until ctrl+q question top_dimmed
shoot close_question
xdotool key --clearmodifiers Return
wait "$panel_pid" || fail "the panel did not exit 0 after \"Enregistrer\""
grep -q '"driver_port": 38998' "$config/config.json" || fail "Enter did not save: $(cat "$config/config.json")"

# A session that ends (SIGTERM) with an unsaved edit: the panel closes without asking and without saving, and says
# on standard error that the edits were not saved.
"$PANEL_BIN" >"$SCRATCH/panel2.out" 2>"$SCRATCH/panel2.err" &
panel_pid=$!
window=$(wait_window "Vexora Driver") || fail "no second window"
wait_drawn "$window"
press_until alt+2 "page Paramètres" on_page "Paramètres"
focus_field --in page text "Port"
xdotool key --clearmodifiers ctrl+a
xdotool type --delay 30 "38997"
wait_field_text "38997" --in page text "Port"
kill -TERM "$panel_pid"
wait "$panel_pid" || fail "SIGTERM: the panel did not exit 0"
grep -q "n'ont pas été enregistrés" "$SCRATCH/panel2.err" || fail "SIGTERM: nothing said of the unsaved edits: $(cat "$SCRATCH/panel2.err")"
grep -q '"driver_port": 38998' "$config/config.json" || fail "SIGTERM saved the edits: $(cat "$config/config.json")"
echo "keyboard: ok"

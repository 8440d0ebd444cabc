#!/usr/bin/env bash
# The real program under Xvfb when no open-file dialog can be had: no desktop portal on the session bus, and a GTK
# that lacks a function the dialog needs (a stand-in libgtk-3.so.0 found first through LD_LIBRARY_PATH). "📂" then
# says so in the red message bar, with the missing function, and the path field keeps its text.
source "$WINDOW_LIB"
start_xvfb
use_scratch_home
use_controls

lacking="$SCRATCH/gtk-lacking"
mkdir -p "$lacking"
cp "$GTK_LACKING" "$lacking/libgtk-3.so.0"
write_config driver_binary=/opt/vexora/vexora-driver

LD_LIBRARY_PATH="$lacking" "$PANEL_BIN" >"$SCRATCH/panel.out" 2>&1 &
panel=$!
window=$(wait_window "Vexora Driver") || fail "no window; the panel wrote: $(cat "$SCRATCH/panel.out")"
wait_drawn "$window"

open_page "Paramètres"
click_control button "Parcourir…"
want="sélecteur de fichiers indisponible : fonction g_main_context_iteration absente de libgtk-3.so.0"
# The message bar is an alert named by its message.
message_name() {
    PYTHONPATH="$WINDOW_TOOLS" /usr/bin/python3 -c '
import panel_tree as tree
bar = tree.notification(tree.wait_application())
print(bar.name if bar is not None else "")'
}
said() { [ "$(message_name 2>/dev/null)" = "$want" ]; }
wait_until "$PATIENCE" said || fail "the message bar says \"$(message_name 2>&1)\"; the panel wrote: $(cat "$SCRATCH/panel.out")"
# Red: the error's fill across the bar.
read -r bar_x bar_y bar_w bar_h < <(controls --in message part)
park
shoot no_file_dialog
[ "$(count_colour "${bar_w}x${bar_h}+${bar_x}+${bar_y}" "255,243,243")" -gt 1000 ] ||
    fail "the message bar is not red (see no_file_dialog.png)"
wait_field_text /opt/vexora/vexora-driver --in page text "Binaire driver"
kill -0 "$panel" 2>/dev/null || fail "the panel ended"

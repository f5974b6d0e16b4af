#!/bin/bash
# The real program under Xvfb, driven by keyboard as a person would: open a
# noisy recording, wait for the cleaned preview, listen to the original,
# export under a new name, a name with another format's extension and an
# existing name through the real save panel, hand a second file over, quit;
# a recording in a read-only folder; then SIGTERM in the middle of an
# export; on a fresh profile, the Example tried and played with Space. Run
# by CTest through xvfb-run; exits 77 (skipped) when the build has no fast
# model pack.
#   xvfb_smoke.sh <brindlecove binary> <fast pack> <scratch folder> [fresh | managed | installed <build folder>]
set -u
program=$1 pack=$2 scratch=$3
# The walk reads the window at fixed places of a fixed screen: a scale the
# user's environment sets would move every place.
unset QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS QT_ENABLE_HIGHDPI_SCALING QT_USE_PHYSICAL_DPI QT_FONT_DPI
# Tesseract's OpenMP threads spin against each other and every other busy
# core: on a loaded machine one small crop took minutes instead of a second.
export OMP_THREAD_LIMIT=1
[ -f "$pack" ] || { echo "no fast model pack: skipped"; exit 77; }
for tool in xdotool ffmpeg ffprobe espeak-ng sox; do
    command -v "$tool" >/dev/null || { echo "missing test tool: $tool"; exit 1; }
done

# A failure keeps a screenshot of what the window showed, once shots are taken.
fail() {
    echo "FAIL: $*"
    [ -n "${box:-}" ] && [ -d "$box/shots" ] && [ -n "${DISPLAY:-}" ] && shot failed 2>/dev/null
    [ -n "${app:-}" ] && kill -KILL "$app" 2>/dev/null
    exit 1
}

# "installed": the copy is installed first (beside the scratch folder, which
# is emptied below), then, where a private mount namespace can be had (as
# root), the walk runs again in one where the checkout's virtual
# environment is an empty folder: the installed copy must not need it.
if [ "${4:-}" = installed ] && [ -z "${BRINDLECOVE_WALK_PREFIX:-}" ]; then
    prefix=$scratch-prefix
    rm -rf "$prefix"
    cmake --install "$5" --prefix "$prefix" > "$scratch-install.log" 2>&1 || fail "cmake --install failed"
    export BRINDLECOVE_WALK_PREFIX=$prefix
    venv=$(realpath "$(cd "$(dirname "$0")/../../.." && pwd)/.venv" 2>/dev/null)
    if [ -n "$venv" ] && [ -d "$venv" ] && unshare -m true 2>/dev/null; then
        mkdir -p "$scratch-empty"
        export BRINDLECOVE_WALK_HIDDEN=$venv
        exec unshare -m bash -c 'mount --bind "$1" "$2" || exit 1; shift 2; exec "$@"' \
            bash "$scratch-empty" "$venv" "$0" "$@"
    fi
fi
rm -rf "$scratch"; mkdir -p "$scratch"
box=$scratch/box
for folder in config cache data runtime tmp media shots; do mkdir -p "$box/$folder"; done
chmod 700 "$box/runtime"
export XDG_CONFIG_HOME=$box/config XDG_CACHE_HOME=$box/cache XDG_DATA_HOME=$box/data XDG_RUNTIME_DIR=$box/runtime
export TMPDIR=$box/tmp HOME=$box/data BRINDLECOVE_AUDIO_OUTPUT=null
mkdir -p "$XDG_CONFIG_HOME/brindlecove"
# Studio has no weights in a build; the fast model is the stored default.
echo '{"defaultCleanupModel":"fast"}' > "$XDG_CONFIG_HOME/brindlecove/preferences.json"

# A folder this user cannot write to, also as root (who ignores its mode);
# unlocked on every way out, so the next run can empty the scratch folder.
lock_folder() { chmod 555 "$1"; chattr +i "$1" 2>/dev/null || true; }
unlock_folder() { chattr -i "$1" 2>/dev/null; chmod 755 "$1" 2>/dev/null; true; }

# A noisy speech recording of the given length in seconds.
make_recording() {
    local seconds=$1 out=$2 text="The quick brown fox jumps over the lazy dog near the river bank today."
    espeak-ng -w "$scratch/speech.wav" "$text $text $text $text $text $text" || fail "espeak-ng"
    sox "$scratch/speech.wav" -r 48000 -c 1 "$scratch/speech48.wav" repeat 40 trim 0 "$seconds" || fail "sox speech"
    sox -n -r 48000 -c 1 "$scratch/noise.wav" synth "$seconds" whitenoise vol 0.05 || fail "sox noise"
    sox -m "$scratch/speech48.wav" "$scratch/noise.wav" "$out" || fail "sox mix"
}
# Long enough that the cleaning banner is still up when a screenshot lands,
# and that the export SIGTERM interrupts is still running when it arrives.
make_recording 300 "$box/media/noisy.wav"
make_recording 600 "$box/media/long.wav"
cp "$box/media/noisy.wav" "$box/media/second.wav"

step=0
shot() { # name [size]
    step=$((step + 1))
    ffmpeg -loglevel error -y -f x11grab -video_size "${2:-1280x800}" -i "$DISPLAY" -frames:v 1 \
        "$box/shots/$(printf %02d $step)-$1.png"
}
latest_shot() { ls "$box/shots"/*.png | tail -1; }
# Pixels of a shot's region as "r g b" lines.
pixels() { # shot x y w h
    ffmpeg -loglevel error -i "$1" -vf "crop=$4:$5:$2:$3,format=rgb24" -f rawvideo - | od -An -tu1 -v |
        tr -s ' ' '\n' | grep -v '^$' | paste -d' ' - - -
}
# The processing banner's blue bar over the detail column.
banner_shown() {
    ffmpeg -loglevel error -y -f x11grab -video_size 1280x800 -i "$DISPLAY" -frames:v 1 "$scratch/poll.png"
    [ "$(pixels "$scratch/poll.png" 230 100 550 30 | awk '$3 > 150 && $3 - $1 > 80 { n++ } END { print n + 0 }')" -gt 500 ]
}
# Standard deviation of grey in a region: a drawn waveform is far from flat.
spread() {
    pixels "$1" "$2" "$3" "$4" "$5" | awk '{ g = ($1 + $2 + $3) / 3; s += g; q += g * g; n++ }
        END { m = s / n; printf "%d\n", sqrt(q / n - m * m) }'
}
wait_for() { # seconds, command...
    local limit=$(( $1 * 4 )); shift
    for _ in $(seq "$limit"); do "$@" && return 0; sleep 0.25; done
    return 1
}
# Gone twice a second apart: between cleaning and polishing the banner's bar
# starts again from empty, which one look would take for no banner.
preview_done() { ! banner_shown && sleep 1 && ! banner_shown; }
window_named() { xdotool search --name "$1" 2>/dev/null | head -1; }
has_window() { [ -n "$(window_named "$1")" ]; }
work_folders() { find "$TMPDIR" -maxdepth 1 \( -name 'VeskMedia-*' -o -name 'VeskClean-*' -o -name 'VeskExport-*' \) | wc -l; }
# An export has finished once its file reads, its work folders are gone and
# no processing sheet is left: until then the window takes no new sheet, so
# a Ctrl+E sent sooner is ignored.
export_finished() {
    ffprobe -v error "$1" >/dev/null 2>&1 && ! ls "$TMPDIR" | grep -q -e VeskClean- -e VeskExport- &&
        ! xdotool search --name '^Processing$' >/dev/null 2>&1
}
seconds_of() { ffprobe -v error -show_entries stream=duration_ts,sample_rate -of csv=p=0 "$1" 2>/dev/null; }
focus() { xdotool windowfocus --sync "$1" 2>/dev/null; xdotool windowactivate "$1" 2>/dev/null; true; }
# The visible export sheet or save panel, newest first.
key_to_window() { local id; id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | sort -n | tail -1); [ -n "$id" ] && focus "$id"; xdotool key "$2"; }
# Ctrl+E, Return on the export sheet, then NAME typed into the save panel;
# a second argument names a screenshot taken of the sheet, a third one of the
# named panel before it is confirmed.
export_by_keys() {
    xdotool key ctrl+e
    wait_for 10 has_window "Export Cleaned Recording" || fail "Ctrl+E opened no export sheet"
    sleep 0.5; [ -n "${2:-}" ] && shot "$2"
    key_to_window "Export Cleaned Recording" Return
    wait_for 10 sh -c "[ \$(xdotool search --name 'Export Cleaned Recording' | wc -l) -ge 2 ]" ||
        fail "Return opened no save panel"
    sleep 0.5
    xdotool key ctrl+a; xdotool type --delay 20 "$1"; [ -n "${3:-}" ] && shot "$3"
    xdotool key Return
}

# Shift+Ctrl+E, Return on the batch sheet, FOLDER typed into the folder
# panel; the processing sheet then opens.
batch_by_keys() {
    xdotool key ctrl+shift+e
    wait_for 10 has_window '^Batch Export$' || fail "Shift+Ctrl+E opened no batch sheet"
    sleep 0.5
    key_to_window '^Batch Export$' Return
    wait_for 10 has_window "Choose Output Folder" || fail "Return opened no folder panel"
    sleep 0.5
    xdotool type --delay 20 "$1"; xdotool key Return
    wait_for 10 has_window '^Processing$' || fail "the processing sheet never opened during the batch"
}

# --- Fresh profile: the first run of a new user (mode "fresh", or
# "installed <build folder>" for a copy installed into a temporary prefix).
# Empty XDG folders and nothing preset: the first open of a noisy recording
# must reach a cleaned preview whose status names the loudness, and export
# the source's length. ---
# The status line's text, read off the screen.
status_text() { # shot
    ffmpeg -loglevel error -y -i "$1" -vf "crop=560:30:225:693,scale=1680:90,format=gray" "$scratch/status.png"
    tesseract "$scratch/status.png" - 2>/dev/null | tr '\n' ' '
}
# The status line says the given words now.
status_says() {
    ffmpeg -loglevel error -y -f x11grab -video_size 1280x800 -i "$DISPLAY" -frames:v 1 "$scratch/poll.png"
    status_text "$scratch/poll.png" | grep -q "$1"
}
# A noisy recording of SECONDS made at FILE and the program opened on it
# from its folder: sets app and main (the caller's, when it has them local).
launch_on_recording() { # program seconds file log label
    local name; name=$(basename "$3")
    make_recording "$2" "$3"
    cd "$(dirname "$3")"
    "$1" "$3" > "$4" 2>&1 &
    app=$!
    wait_for 30 has_window "$name" || fail "$5: no window titled $name"
    main=$(window_named "$name")
}
# The first key a new user presses: on an empty profile, "Try an Example"
# clicked, the status invites Space, and Space plays the Example (the
# status then leaves the invitation out) rather than pressing a button the
# empty page hid, such as the panel "Open Audio or Video".
example_walk() { # program
    local walked=$1 profile=$scratch/example said
    rm -rf "$profile"
    for folder in config cache data runtime tmp; do mkdir -p "$profile/$folder"; done
    chmod 700 "$profile/runtime"
    export XDG_CONFIG_HOME=$profile/config XDG_CACHE_HOME=$profile/cache XDG_DATA_HOME=$profile/data
    export XDG_RUNTIME_DIR=$profile/runtime TMPDIR=$profile/tmp HOME=$profile/data
    cd "$profile"
    "$walked" > "$scratch/example.log" 2>&1 &
    app=$!
    wait_for 30 has_window '^Brindlecove$' || fail "example: no window"
    sleep 1; shot example-empty
    # The empty page's link, where the 1080×730 window at the screen's
    # corner shows it.
    xdotool mousemove 646 441 click 1
    wait_for 120 status_says "Space" || fail "example: the status never invited Space"
    sleep 0.5; shot example-ready
    xdotool key space
    sleep 1.5; shot example-space
    has_window "Open Audio or Video" && fail "example: Space opened the panel instead of playing"
    said=$(status_text "$(latest_shot)")
    echo "example, Space pressed: $said"
    echo "$said" | grep -q "Space" && fail "example: Space did not play the Example: $said"
    xdotool key space ctrl+q
    wait_for 30 sh -c "! kill -0 $app 2>/dev/null" || fail "example: Ctrl+Q did not quit"
    wait "$app" || fail "example: quit with status $?"
    app=
    echo "PASS the Example plays on Space"
}
fresh=$scratch/fresh
fresh_profile_walk() { # program
    local walked=$1
    example_walk "$walked"
    rm -rf "$fresh"
    for folder in config cache data runtime tmp media; do mkdir -p "$fresh/$folder"; done
    chmod 700 "$fresh/runtime"
    export XDG_CONFIG_HOME=$fresh/config XDG_CACHE_HOME=$fresh/cache XDG_DATA_HOME=$fresh/data
    export XDG_RUNTIME_DIR=$fresh/runtime TMPDIR=$fresh/tmp HOME=$fresh/data
    launch_on_recording "$walked" 120 "$fresh/media/first.wav" "$scratch/fresh.log" "fresh profile"
    wait_for 20 banner_shown || fail "fresh profile: the cleaning banner never showed"
    step=$((step + 1)); local preparing=$box/shots/$(printf %02d $step)-fresh-preparing.png
    cp "$scratch/poll.png" "$preparing"
    wait_for 120 preview_done || fail "fresh profile: the cleaned preview never finished"
    sleep 0.5
    shot fresh-preview
    local preview; preview=$(latest_shot)
    [ "$(pixels "$preview" 240 165 530 115 | md5sum)" != "$(pixels "$preparing" 240 165 530 115 | md5sum)" ] ||
        fail "fresh profile: the waveform band did not change after preparing"
    local said; said=$(status_text "$preview")
    echo "fresh profile status: $said"
    echo "$said" | grep -q "LUFS" || fail "fresh profile: the status names no loudness: $said"
    focus "$main"
    export_by_keys first-cleaned
    local exported=$fresh/media/first-cleaned.wav
    wait_for 60 export_finished "$exported" ||
        fail "fresh profile: no export at $exported"
    sleep 0.5; shot fresh-exported
    [ "$(seconds_of "$exported")" = "$(seconds_of "$fresh/media/first.wav")" ] ||
        fail "fresh profile: export length $(seconds_of "$exported") differs from the source's"
    focus "$(window_named first.wav)"
    xdotool key ctrl+q
    wait_for 30 sh -c "! kill -0 $app 2>/dev/null" || fail "fresh profile: Ctrl+Q did not quit"
    wait "$app"; local status=$?
    app=
    [ "$status" -eq 0 ] || fail "fresh profile: quit with status $status"
    echo "PASS fresh profile (shots in $box/shots)"
}
# --- Under a window manager (openbox, when installed): the window keeps
# its least size, maximizes and comes back, and each dialog of the export
# opens whole on the window, takes the keyboard and answers Escape. ---
# "X Y W H" of a window as placed on the screen.
placed() { local X= Y= WIDTH= HEIGHT= SCREEN= WINDOW=; eval "$(xdotool getwindowgeometry --shell "$1")"; echo "$X $Y $WIDTH $HEIGHT"; }
# The dialog lies wholly on the main window.
on_window() { # dialog main
    local d m; read -r -a d <<< "$(placed "$1")"; read -r -a m <<< "$(placed "$2")"
    [ "${d[0]}" -ge "${m[0]}" ] && [ "${d[1]}" -ge "${m[1]}" ] &&
        [ $((d[0] + d[2])) -le $((m[0] + m[2])) ] && [ $((d[1] + d[3])) -le $((m[1] + m[3])) ]
}
focused_name() { xdotool getwindowfocus getwindowname 2>/dev/null; }
window_manager_walk() {
    command -v openbox >/dev/null || { echo "no openbox: skipped"; exit 77; }
    # Openbox's own settings but for one key that maximizes and restores:
    # xdotool has no word for it, and the title bar's place is the frame's.
    cat > "$scratch/rc.xml" <<'RC'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <keyboard><keybind key="W-Up"><action name="ToggleMaximize"/></keybind></keyboard>
</openbox_config>
RC
    openbox --config-file "$scratch/rc.xml" > "$scratch/openbox.log" 2>&1 &
    wm=$!
    trap 'kill "$wm" 2>/dev/null' EXIT
    local main size
    launch_on_recording "$program" 60 "$box/media/managed.wav" "$scratch/program.log" managed
    wait_for 120 sh -c "! ls '$TMPDIR' | grep -q VeskClean-" || fail "managed: the preview never finished"
    xdotool windowsize --sync "$main" 600 400 2>/dev/null || xdotool windowsize "$main" 600 400
    sleep 1
    size=$(placed "$main" | cut -d' ' -f3-)
    echo "asked for 600×400, given $size"
    [ "${size% *}" -ge 868 ] && [ "${size#* }" -ge 560 ] || fail "managed: the window went below its least size: $size"
    shot managed-least 1600x1000
    focus "$main"
    xdotool key super+Up; sleep 1.5
    size=$(placed "$main" | cut -d' ' -f3-)
    [ "${size% *}" -gt 1400 ] || fail "managed: the window did not maximize ($size)"
    shot managed-maximized 1600x1000
    xdotool key super+Up; sleep 1.5
    size=$(placed "$main" | cut -d' ' -f3-)
    [ "$size" = "868 560" ] || fail "managed: restored, the window is $size, not 868 560"
    # Ctrl+E does nothing while the preview is still polishing.
    sheet_up() { xdotool search --onlyvisible --name "Export Cleaned Recording" >/dev/null 2>&1; }
    ask_export() { sheet_up || { focus "$main"; xdotool key ctrl+e; sleep 1; sheet_up; }; }
    wait_for 120 ask_export || fail "managed: Ctrl+E opened no export sheet"
    sleep 0.7; shot managed-export-sheet 1600x1000
    local sheet; sheet=$(xdotool search --onlyvisible --name "Export Cleaned Recording" | head -1)
    on_window "$sheet" "$main" || fail "managed: the export sheet ($(placed "$sheet")) is off the window ($(placed "$main"))"
    [ "$(focused_name)" = "Export Cleaned Recording" ] || fail "managed: the export sheet does not have the keyboard"
    xdotool key Escape
    wait_for 10 sh -c "! xdotool search --onlyvisible --name 'Export Cleaned Recording' >/dev/null 2>&1" ||
        fail "managed: Escape left the export sheet open"
    focus "$main"
    xdotool key ctrl+e
    wait_for 10 sheet_up || fail "managed: Ctrl+E opened no export sheet again"
    sleep 0.5; xdotool key Return
    wait_for 10 sh -c "[ \$(xdotool search --onlyvisible --name 'Export Cleaned Recording' | wc -l) -ge 2 ]" ||
        fail "managed: Return opened no save panel"
    sleep 0.7; shot managed-save-panel 1600x1000
    local panel; panel=$(xdotool search --onlyvisible --name "Export Cleaned Recording" | sort -n | tail -1)
    on_window "$panel" "$main" || fail "managed: the save panel ($(placed "$panel")) is off the window ($(placed "$main"))"
    xdotool key ctrl+a; xdotool type --delay 20 managed-out; xdotool key Return
    wait_for 60 export_finished "$box/media/managed-out.wav" || fail "managed: no export at managed-out.wav"
    [ "$(seconds_of "$box/media/managed-out.wav")" = "$(seconds_of "$box/media/managed.wav")" ] ||
        fail "managed: the export's length differs from the source's"
    sleep 0.5; shot managed-exported 1600x1000
    focus "$main"
    xdotool key ctrl+q
    wait_for 30 sh -c "! kill -0 $app 2>/dev/null" || fail "managed: Ctrl+Q did not quit"
    wait "$app"; app=
    echo "PASS under openbox (shots in $box/shots)"
}
case "${4:-}" in
managed)
    window_manager_walk; exit 0 ;;
fresh)
    command -v tesseract >/dev/null || fail "missing test tool: tesseract"
    fresh_profile_walk "$program"; exit 0 ;;
installed)
    command -v tesseract >/dev/null || fail "missing test tool: tesseract"
    prefix=$BRINDLECOVE_WALK_PREFIX
    if [ -n "${BRINDLECOVE_WALK_HIDDEN:-}" ]; then
        [ -z "$(ls -A "$BRINDLECOVE_WALK_HIDDEN")" ] || fail "$BRINDLECOVE_WALK_HIDDEN is not hidden"
        echo "installed copy walked with $BRINDLECOVE_WALK_HIDDEN hidden"
    fi
    [ -f "$prefix/share/brindlecove/Models/fast.pack" ] || fail "the install has no fast pack"
    fresh_profile_walk "$prefix/bin/brindlecove"
    # The installed copy reads its own resources: without its pack it cannot
    # clean, though the build tree still has one.
    rm "$prefix/share/brindlecove/Models/fast.pack"
    "$prefix/bin/brindlecove" "$fresh/media/first.wav" >> "$scratch/fresh.log" 2>&1 &
    app=$!
    wait_for 30 has_window first.wav || fail "installed, no pack: no window"
    wait_for 60 status_says "clean it"
    shot installed-without-pack
    said=$(status_text "$(latest_shot)")
    echo "installed, no pack: $said"
    echo "$said" | grep -q "Fast couldn" || fail "installed, no pack: the status does not name Fast: $said"
    kill -TERM "$app"; wait "$app"; app=
    exit 0 ;;
esac

# --- Walk: open, preview, Original, export, hand over, quit. ---
cd "$box/media"
"$program" "$box/media/noisy.wav" > "$scratch/program.log" 2>&1 &
app=$!
wait_for 30 has_window noisy.wav || fail "no window titled noisy.wav"
main=$(window_named noisy.wav)
shot opened
# The frame in which the banner was seen is the preparing shot: a fresh grab
# may already show the finished preview.
wait_for 20 banner_shown || fail "the cleaning banner never showed"
step=$((step + 1)); preparing=$box/shots/$(printf %02d $step)-preparing.png
cp "$scratch/poll.png" "$preparing"
wait_for 120 preview_done ||
    fail "the cleaned preview never finished"
sleep 0.5
shot preview
band=$(spread "$(latest_shot)" 240 165 530 115)
[ "$band" -gt 8 ] || fail "the waveform band is uniform (spread $band)"
[ "$(pixels "$(latest_shot)" 240 165 530 115 | md5sum)" != "$(pixels "$preparing" 240 165 530 115 | md5sum)" ] ||
    fail "the waveform band did not change after preparing"
focus "$main"
# Playing, the ready line's invitation to press Space is left out; paused
# again, it is back.
if command -v tesseract >/dev/null; then
    xdotool key space; sleep 1; shot playing
    said=$(status_text "$(latest_shot)")
    echo "$said" | grep -q "Space" && fail "the status invites pressing Space while playing: $said"
    xdotool key space
    wait_for 5 status_says "Space" || fail "paused, the status no longer invites pressing Space"
fi
xdotool key ctrl+b; sleep 0.5; shot original
export_by_keys walked export-sheet named
exported=$box/media/walked.wav
wait_for 60 export_finished "$exported" ||
    fail "no export at $exported"
sleep 0.5; shot exported
[ "$(seconds_of "$exported")" = "$(seconds_of "$box/media/noisy.wav")" ] ||
    fail "export length $(seconds_of "$exported") differs from the source's $(seconds_of "$box/media/noisy.wav")"

# A name typed with another format's extension is refused once, naming the
# name the chosen format (WAV) would write, which the panel then shows: a
# second Return writes it. An existing name is refused over the save panel,
# which stays.
focus "$main"
export_by_keys episode12.mp3 "" typed-mp3
wait_for 10 has_window "a WAV file name" || fail "episode12.mp3 was not refused with the name it would be saved as"
sleep 0.5; shot typed-mp3-refused
key_to_window "a WAV file name" Return
wait_for 10 sh -c "! xdotool search --name 'a WAV file name' >/dev/null 2>&1" || fail "the rename refusal did not close"
[ ! -e "$box/media/episode12.wav" ] || fail "episode12.wav was written before it was confirmed"
sleep 0.5; shot typed-mp3-shown
key_to_window "Export Cleaned Recording" Return
wait_for 60 export_finished "$box/media/episode12.wav" || fail "episode12.mp3 was not written as episode12.wav"
[ ! -e "$box/media/episode12.mp3" ] || fail "an .mp3 name was written as typed"
sleep 0.5; shot typed-mp3-written
focus "$main"
export_by_keys walked
wait_for 10 has_window "already exists" || fail "an existing name was not refused in the save panel"
sleep 0.5; shot existing-name-refused
key_to_window "already exists" Return
wait_for 10 sh -c "! xdotool search --name 'already exists' >/dev/null 2>&1" || fail "the refusal did not close"
[ "$(xdotool search --name 'Export Cleaned Recording' | wc -l)" -ge 2 ] || fail "the save panel closed after the refusal"
key_to_window "Export Cleaned Recording" ctrl+a; xdotool type --delay 20 "walked-again"; xdotool key Return
wait_for 60 export_finished "$box/media/walked-again.wav" || fail "no export under the second name"
sleep 0.5; shot existing-name-renamed

"$program" second.wav || fail "the second launch did not exit 0"
wait_for 20 has_window second.wav || fail "the window was not retitled for the handed-over file"
shot handed-over
wait_for 60 preview_done
focus "$(window_named second.wav)"
xdotool key ctrl+q
wait_for 30 sh -c "! kill -0 $app 2>/dev/null" || fail "Ctrl+Q did not quit"
wait "$app"; status=$?
app=
[ "$status" -eq 0 ] || fail "quit with status $status"
[ "$(work_folders)" -eq 0 ] || fail "work folders left after Ctrl+Q: $(ls "$TMPDIR")"

# --- A recording in a folder this user cannot write to: the save panel
# starts elsewhere (no export happened yet in this run: the home folder, as
# the profile has no Music folder) and refuses the read-only folder. ---
ro=$box/readonly
unlock_folder "$ro"; rm -rf "$ro"  # left locked by a killed run
mkdir -p "$ro"; cp "$box/media/noisy.wav" "$ro/locked.wav"; lock_folder "$ro"
trap 'unlock_folder "$ro"' EXIT
"$program" "$ro/locked.wav" >> "$scratch/program.log" 2>&1 &
app=$!
wait_for 30 has_window locked.wav || fail "no window titled locked.wav"
wait_for 20 banner_shown
wait_for 120 preview_done || fail "the read-only folder's preview never finished"
focus "$(window_named locked.wav)"
export_by_keys from-readonly "" readonly-panel
wait_for 60 export_finished "$HOME/from-readonly.wav" ||
    fail "the save panel did not start in the home folder: $(ls "$ro" "$HOME" | tr '\n' ' ')"
focus "$(window_named locked.wav)"
export_by_keys "$ro/typed-there"
wait_for 10 has_window "be written to" || fail "the read-only folder was not refused in the save panel"
sleep 0.5; shot readonly-refused
key_to_window "be written to" Return
sleep 0.5; key_to_window "Export Cleaned Recording" Escape
sleep 0.5; key_to_window "Export Cleaned Recording" Escape
[ -z "$(ls -A "$ro" | grep -v -x locked.wav)" ] || fail "something was written into the read-only folder"
focus "$(window_named locked.wav)"
xdotool key ctrl+q
wait_for 30 sh -c "! kill -0 $app 2>/dev/null" || fail "Ctrl+Q did not quit after the read-only folder"
wait "$app"; app=
unlock_folder "$ro"

# --- SIGTERM in the middle of an export. ---
"$program" "$box/media/long.wav" >> "$scratch/program.log" 2>&1 &
app=$!
wait_for 30 has_window long.wav || fail "no window titled long.wav"
wait_for 20 banner_shown
wait_for 300 preview_done ||
    fail "the long preview never finished"
focus "$(window_named long.wav)"
export_by_keys interrupted
wait_for 30 sh -c "ls '$TMPDIR' | grep -q -e VeskClean- -e VeskExport-" || fail "the export never started"
# At once: a screenshot first could let a fast machine finish the export.
kill -TERM "$app"
wait_for 30 sh -c "! kill -0 $app 2>/dev/null" || fail "SIGTERM did not end the program"
wait "$app"; status=$?
app=
[ "$status" -eq 0 ] || fail "SIGTERM exit status $status"
[ "$(work_folders)" -eq 0 ] || fail "work folders left after SIGTERM: $(ls "$TMPDIR")"
leftovers=$(ls -A "$box/media" | grep -v -x -e noisy.wav -e long.wav -e second.wav -e walked.wav -e episode12.wav \
    -e walked-again.wav)
[ -z "$leftovers" ] || fail "partial output left after SIGTERM: $leftovers"
# --- By hand: export progress, the queue beside the player, Ctrl+Q, Keep
# Working, Ctrl+Q again and File ▸ Quit over the processing sheet. ---
hands_walk() {
    # Blue (the bar's fill) in a window: "count leftmost rightmost" columns.
    blue_span() { # window id
        local X= Y= WIDTH= HEIGHT= SCREEN= WINDOW=
        eval "$(xdotool getwindowgeometry --shell "$1" 2>/dev/null)" && [ -n "$WIDTH" ] || return 1
        ffmpeg -loglevel error -y -f x11grab -video_size 1280x800 -i "$DISPLAY" -frames:v 1 "$scratch/bar.png"
        pixels "$scratch/bar.png" "$X" "$Y" "$WIDTH" "$HEIGHT" |
            awk -v w="$WIDTH" '$3 > 150 && $3 - $1 > 80 { x = (NR - 1) % w; n++; if (l == "" || x < l) l = x; if (x > r) r = x }
                END { printf "%d %d %d\n", n + 0, l + 0, r + 0 }'
    }
    # Long enough that the batch still cleans while the quit is asked three times.
    make_recording 900 "$box/media/q2.wav"
    mkdir -p "$box/out"
    "$program" "$box/media/long.wav" "$box/media/q2.wav" >> "$scratch/program.log" 2>&1 &
    app=$!
    wait_for 30 has_window long.wav || fail "no window titled long.wav"
    wait_for 20 banner_shown
    wait_for 300 preview_done || fail "the long preview never finished"
    xdotool mousemove 1270 790
    sleep 0.5; shot hands-before-export
    # Play and loop, as drawn before any export (the rows may move left by a
    # scroll bar's width once the column scrolls, and up by the few pixels
    # it scrolls to keep the player in view).
    ffmpeg -loglevel error -y -i "$(latest_shot)" -vf "crop=160:50:620:372,format=rgb24" -f rawvideo "$scratch/player.rgb"
    player_shown() {
        ffmpeg -loglevel error -y -i "$1" -vf "crop=184:58:596:364,format=rgb24" -f rawvideo "$scratch/shown.rgb"
        python3 - "$scratch/player.rgb" "$scratch/shown.rgb" <<'PY'
import sys
player, shown = (open(name, "rb").read() for name in sys.argv[1:3])
row, wide = 160 * 3, 184 * 3
def at(dx, dy):
    return all(player[r * row:(r + 1) * row] == shown[(8 - dy + r) * wide + (24 - dx) * 3:][:row] for r in range(50))
sys.exit(0 if any(at(dx, dy) for dx in range(25) for dy in range(9)) else 1)
PY
    }

    # A ten-minute export whose cleaning is kept: its sheet's bar fills from the left.
    focus "$(window_named long.wav)"
    export_by_keys progress
    wait_for 10 has_window '^Processing$' || fail "the processing sheet never opened during the export"
    local sheet spans=() span
    sheet=$(window_named '^Processing$')
    for _ in $(seq 40); do
        span=$(blue_span "$sheet") || break
        spans+=("$span")
        if [ ${#spans[@]} -eq 2 ]; then
            step=$((step + 1)); cp "$scratch/bar.png" "$box/shots/$(printf %02d $step)-hands-export-progress.png"
        fi
        [ -f "$box/media/progress.wav" ] && break
        sleep 0.2
    done
    echo "export bar samples (count left right): ${spans[*]}" | tr -s ' '
    printf '%s\n' "${spans[@]}" | awk '$1 > 0 { if (l == "") { l = $2; r = $3 } else if ($2 == l && $3 >= r + 10) ok = 1 }
        END { exit ok ? 0 : 1 }' || fail "the export's bar never filled from the left"
    wait_for 60 sh -c "ffprobe -v error '$box/media/progress.wav' >/dev/null 2>&1" || fail "no export at progress.wav"
    wait_for 10 sh -c "! xdotool search --name '^Processing$' >/dev/null 2>&1"
    sleep 0.5; shot hands-queue-beside-player
    player_shown "$(latest_shot)" || fail "the queue panel hid the Play button"

    # A batch that must clean its recording: Ctrl+Q over the processing sheet.
    focus "$(window_named long.wav)"
    batch_by_keys "$box/out/"
    # At once: the export runs while the quit is asked.
    key_to_window '^Processing$' ctrl+q
    wait_for 10 has_window "Work is still in progress" || fail "Ctrl+Q over the processing sheet asked nothing"
    sleep 0.5; shot hands-quit-question
    local focused; focused=$(xdotool getwindowfocus getwindowname 2>/dev/null)
    [ "$focused" = "Work is still in progress" ] || fail "the quit question is not the active window ($focused)"
    # "Keep Working" is the default (Return). Then Ctrl+Q again where the
    # keyboard went, with the processing sheet still up.
    xdotool key Return
    wait_for 10 sh -c "! xdotool search --name 'Work is still in progress' >/dev/null 2>&1" || fail "Keep Working did not close the question"
    has_window '^Processing$' || fail "the processing sheet went with Keep Working"
    sleep 0.5; shot hands-kept-working
    xdotool key ctrl+q
    wait_for 10 has_window "Work is still in progress" || fail "Ctrl+Q after Keep Working asked nothing"
    sleep 0.5; shot hands-quit-question-again
    xdotool key Return
    wait_for 10 sh -c "! xdotool search --name 'Work is still in progress' >/dev/null 2>&1" || fail "Keep Working did not close the question"
    # File ▸ Quit with the mouse on the main window's menu bar, the sheet up.
    local X Y WIDTH HEIGHT SCREEN WINDOW
    eval "$(xdotool getwindowgeometry --shell "$(window_named long.wav | head -1)")"
    xdotool mousemove $((X + 22)) $((Y + 12)) click 1
    sleep 0.7; shot hands-file-menu
    # Quit is the File menu's last item.
    xdotool key Up Return
    wait_for 10 has_window "Work is still in progress" || fail "File ▸ Quit over the processing sheet asked nothing"
    sleep 0.5; shot hands-file-quit-question
    # The next button is "Cancel Work and Quit".
    xdotool key Tab space
    wait_for 30 sh -c "! kill -0 $app 2>/dev/null" || fail "Cancel Work and Quit did not quit"
    wait "$app"; status=$?
    app=
    [ "$status" -eq 0 ] || fail "Cancel Work and Quit exit status $status"
    [ "$(work_folders)" -eq 0 ] || fail "work folders left after Cancel Work and Quit: $(ls "$TMPDIR")"
    [ -z "$(ls -A "$box/out")" ] || fail "partial batch output left: $(ls -A "$box/out")"
}
hands_walk

# --- The smallest window and a large one during a batch of seven: the
# queue panel at the sidebar's foot, the picture, Listen, Play and the
# scrub bar in view, read off the screen; a panel the user collapsed stays
# collapsed through the next export. ---
# Words tesseract finds in a shot's region, as "word top left" lines.
words_at() { # shot x y w h
    ffmpeg -loglevel error -y -i "$1" -vf "crop=$4:$5:$2:$3,scale=iw*3:ih*3,format=gray" "$scratch/words.png"
    tesseract "$scratch/words.png" - tsv 2>/dev/null |
        awk -F'\t' -v x0="$2" -v y0="$3" 'NR > 1 && $12 ~ /[A-Za-z]/ { print $12, int($8 / 3) + y0, int($7 / 3) + x0 }'
}
# The test picture's red and yellow bars in a region: no part of the
# window is drawn in those colours.
picture_pixels() { # shot x y w h
    pixels "$@" | awk '$1 > 150 && $3 < 80 { n++ } END { print n + 0 }'
}
# The queue header's "top left" in the sidebar column, the job rows under
# it, and the player row, checked in a shot of a window WIDTH×HEIGHT.
queue_beside_player() { # shot width height label
    local seen exports top left polish listen
    # The sidebar and the detail column read apart: tesseract reads each
    # column's rows more surely than the whole window at once.
    seen=$(words_at "$1" 0 0 200 "$3"; words_at "$1" 190 0 $(($2 - 490)) "$3")
    echo "$4 words: $(echo "$seen" | awk '{ printf "%s@%s,%s ", $1, $3, $2 }')"
    # The panel's header, not the menu of that name: in the sidebar.
    exports=$(echo "$seen" | awk '$1 ~ /^Exports/ && $2 > 100 && $3 < 180 { print $2, $3; exit }')
    [ -n "$exports" ] || fail "$4: no queue panel header at the sidebar's foot"
    top=${exports% *} left=${exports#* }
    # "Listen to", not the inspector's "Listen above"; Play shares the
    # "Voice polish" row under it.
    listen=$(echo "$seen" | awk 'word == "Listen" && $1 == "to" { print at; exit } { word = $1; at = $2 " " $3 }')
    [ -n "$listen" ] || fail "$4: the Listen row is out of view"
    polish=$(echo "$seen" | awk -v top="${listen% *}" 'word == "Voice" && $1 ~ /^polish/ && $2 >= top { print $2; exit } { word = $1 }')
    [ -n "$polish" ] || fail "$4: the row of Play is out of view"
    [ "$(picture_pixels "$1" "${listen#* }" 40 350 $((${listen% *} - 40)))" -gt 2000 ] ||
        fail "$4: the picture is out of view above the Listen row"
    queue_header="$top $left" queue_words=$seen
}
small_window_walk() {
    command -v tesseract >/dev/null || fail "missing test tool: tesseract"
    mkdir -p "$box/seven" "$box/out7"
    local files=() i
    for i in 1 2 3 4 5 6 7; do
        make_recording 40 "$box/seven/take$i.wav"
        files+=("$box/seven/take$i.wav")
    done
    # The first is a video, so the preview has a picture to keep in view.
    ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=10 -i "$box/seven/take1.wav" -shortest \
        -c:v libx264 -pix_fmt yuv420p -c:a aac "$box/seven/take1.mp4" || fail "ffmpeg test video"
    files[0]=$box/seven/take1.mp4
    "$program" "${files[@]}" >> "$scratch/program.log" 2>&1 &
    app=$!
    wait_for 30 has_window take1.mp4 || fail "small window: no window titled take1.mp4"
    local main; main=$(window_named take1.mp4)
    xdotool windowmove "$main" 0 0 2>/dev/null
    xdotool windowsize --sync "$main" 868 560 2>/dev/null || xdotool windowsize "$main" 868 560
    sleep 1
    wait_for 120 sh -c "! ls '$TMPDIR' | grep -q VeskClean-" || fail "small window: the preview never finished"
    sleep 1
    focus "$main"
    batch_by_keys "$box/out7/"
    sleep 0.5
    key_to_window '^Processing$' Escape
    wait_for 10 sh -c "! xdotool search --name '^Processing$' >/dev/null 2>&1" || fail "small window: Escape kept the sheet"
    sleep 1.5
    shot small-window-batch
    local queue_header queue_words
    queue_beside_player "$(latest_shot)" 868 560 "small window"
    local exports=${queue_header% *} left=${queue_header#* }
    # A row is its name (which OCR may read "take1" as "takel", or find
    # elided) or its state word, under the header.
    echo "$queue_words" | awk -v top="$exports" '($1 ~ /^take([0-9l]|\.\.\.|…)/ || $1 ~ /^(Complete|Queued|Preparing|Cleaning|Polishing|Saving)/) && $2 > top && $3 < 180 { found = 1 } END { exit found ? 0 : 1 }' ||
        fail "small window: the queue panel shows no job row"
    # The panel's top edge, dragged by the pointer, gives the recordings
    # above it the room (they are at their least already at this size).
    local edge=$((exports - 18))
    xdotool mousemove 100 "$edge" mousedown 1; sleep 0.2
    xdotool mousemove 100 $((edge + 30)); sleep 0.2
    xdotool mousemove 100 $((edge + 70)); sleep 0.2
    # The pointer leaves the sidebar, so that it covers none of its words.
    xdotool mouseup 1 mousemove 700 300; sleep 0.5
    shot small-window-dragged
    # Read in the sidebar's column alone, as above: over the whole window
    # tesseract may miss the header beside the detail column's lines.
    local moved; moved=$(words_at "$(latest_shot)" 0 0 200 560 | awk '$1 ~ /^Exports/ && $2 > 100 && $3 < 180 { print $2; exit }')
    echo "queue header before and after the drag: $exports $moved"
    [ -n "$moved" ] && [ "$moved" -ge $((exports + 50)) ] || fail "small window: dragging the panel's top edge did not resize it"

    xdotool windowsize --sync "$main" 1400 900 2>/dev/null || xdotool windowsize "$main" 1400 900
    sleep 1.5
    shot large-window-batch 1400x900
    queue_beside_player "$(latest_shot)" 1400 900 "large window"
    exports=${queue_header% *} left=${queue_header#* }
    # Collapsed by its disclosure button, left of the header; the next
    # export goes where the batch went.
    xdotool mousemove $((left - 12)) $((exports + 6)) click 1; sleep 0.5
    shot large-window-collapsed 1400x900
    echo "$(words_at "$(latest_shot)" 0 0 1400 900 | awk '$3 < 180')" | awk -v top="$exports" '$1 ~ /^take[0-9]/ && $2 > top { found = 1 } END { exit found ? 1 : 0 }' ||
        fail "large window: the collapse button left the job rows shown"
    wait_for 240 sh -c "[ \$(ls '$box/out7' | wc -l) -ge 7 ] && ! ls '$TMPDIR' | grep -q -e VeskClean- -e VeskExport- &&
        ! xdotool search --name '^Processing\$' >/dev/null 2>&1" || fail "large window: the batch never finished"
    focus "$main"
    export_by_keys after-collapse
    after_collapse_written() {
        local f; for f in "$box/out7"/after-collapse.*; do [ -e "$f" ] && export_finished "$f" && return 0; done; return 1
    }
    wait_for 120 after_collapse_written ||
        fail "large window: no export after the collapse: $(ls "$box/out7" | tr '\n' ' ')"
    sleep 1
    shot large-window-after-export 1400x900
    local after; after=$(words_at "$(latest_shot)" 0 0 1400 900 | awk '$3 < 180')
    echo "after the export: $(echo "$after" | awk '{ printf "%s@%s ", $1, $2 }')"
    echo "$after" | grep -q '^Exports ' || fail "large window: the queue header went with the export"
    echo "$after" | awk -v top="$exports" '$1 ~ /^(take[0-9]|after-collapse)/ && $2 > top { found = 1 } END { exit found ? 1 : 0 }' ||
        fail "large window: the collapsed panel opened itself at the next export"
    kill -TERM "$app"
    wait_for 30 sh -c "! kill -0 $app 2>/dev/null" || fail "small window: SIGTERM did not end the program"
    wait "$app"; app=
}
small_window_walk

echo "PASS (shots in $box/shots)"

#!/bin/sh
# The whole polished export with the ceiling check after the codec against
# the same export without it, on 10 minutes of stereo onsets and on a
# minute of stereo speech (espeak-ng voices mixed by sox), as M4A, as a copy
# of an MPEG-4 movie and as a copy of a Matroska movie.
#
# Usage: [REPEATS=n] ceiling_table.sh <build dir> <scratch dir> [cpu list, default 2-7]
# Prints one line per source and format: the export's seconds with and
# without the check (the fastest of n runs each, 3 by default), and their ratio.
set -eu
build=$1
scratch=$2
cpus=${3:-2-7}
bench="$(cd "$build" && pwd)/bench/processing_export_bench"
mkdir -p "$scratch"
cd "$scratch"

if [ ! -f onsets.wav ]; then
    "$bench" onsets onsets.caf 600
    ffmpeg -nostdin -v error -y -i onsets.caf -c:a pcm_f32le onsets.wav
fi
if [ ! -f speech.wav ]; then
    text="Six sick slick slim sycamore saplings stood silently by the stream. She sells sea shells by the sea shore,
and the shells she sells are surely seashells. Fresh fried fish, fish fresh fried, fried fish fresh. Statistics show
that specific physical phenomena exhibit surprisingly sophisticated characteristics. Around the rugged rocks the
ragged rascal ran, chasing thistles and thorns through the thick thicket."
    for voice in en-us en+f3 en+m3 en-gb; do espeak-ng -v "$voice" -s 160 -w "voice-$voice.wav" "$text"; done
    sox -R voice-en-us.wav voice-en+f3.wav voice-en+m3.wav voice-en-gb.wav -r 48000 -c 1 voices.wav rate 48000 repeat 2 trim 0 60
    sox -R voices.wav left.wav
    sox -R voices.wav right.wav delay 0.01 trim 0 60
    sox -R -M left.wav right.wav -e floating-point -b 32 speech.wav highpass 60 gain -n -3
fi
for source in onsets speech; do
    [ -f "$source.mp4" ] || ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x90:rate=25 -i "$source.wav" -shortest \
        -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -b:a 320k "$source.mp4"
    [ -f "$source.mkv" ] || ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x90:rate=25 -i "$source.wav" -shortest \
        -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a libopus -b:a 256k "$source.mkv"
done

# The fastest of `repeats` runs of each, taken in turns, so that a load
# that comes and goes weighs on both alike.
repeats=${REPEATS:-3}
seconds() { taskset -c "$cpus" "$bench" "$1" "$2" polish "$3" | sed -n 's/^export_s: //p'; }
least() { if [ -z "$1" ] || [ "$(echo "$2 < $1" | bc -l)" = 1 ]; then echo "$2"; else echo "$1"; fi; }
for source in onsets speech; do
    for kind in m4a mp4 mkv; do
        if [ "$kind" = m4a ]; then file="$source.wav"; format=m4a; else file="$source.$kind"; format=video; fi
        on=""
        off=""
        run=0
        while [ "$run" -lt "$repeats" ]; do
            on=$(least "$on" "$(seconds "$file" "$format" check)")
            off=$(least "$off" "$(seconds "$file" "$format" nocheck)")
            run=$((run + 1))
        done
        echo "$source $kind cpus=$cpus check_s=$on nocheck_s=$off ratio=$(echo "$on / $off" | bc -l | cut -c1-5)"
    done
done

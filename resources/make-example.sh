#!/bin/sh
# Makes the example recording: synthetic speech with a light hiss and hum,
# 48 kHz mono WAV, so "Try an Example" has something to clean.
set -eu
out="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
espeak-ng -v en-us -s 150 -p 45 -w "$work/speech.wav" \
  "Hello, and welcome to Brindlecove. This is an example recording with a little background noise. \
Choose a cleanup model, press space to listen, and switch between the original and the cleaned sound. \
When you like what you hear, export it."
sox "$work/speech.wav" -r 48000 -c 1 -b 16 "$work/speech48.wav" pad 0.4 0.6
seconds="$(soxi -D "$work/speech48.wav")"
sox -n -r 48000 -c 1 -b 16 "$work/noise.wav" synth "$seconds" pinknoise vol 0.05 synth "$seconds" sine mix 100 vol 0.5
sox -m "$work/speech48.wav" "$work/noise.wav" -b 16 "$work/example.wav"
mv "$work/example.wav" "$out"

#!/usr/bin/env bash
# make-audio.sh FILE [SECONDS] [FREQUENCY]
#
# Writes a short stereo 44.1 kHz sine tone (1 s, 440 Hz by default) with sox;
# the format follows FILE's extension (.mp3 needs libsox-fmt-mp3, .flac, .wav,
# .ogg). Meant for fixtures made at test time.
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: make-audio.sh FILE [SECONDS] [FREQUENCY]" >&2
  exit 2
fi
file=$1
seconds=${2:-1}
frequency=${3:-440}
if ! [[ $seconds =~ ^[0-9]+(\.[0-9]+)?$ && $frequency =~ ^[0-9]+$ ]]; then
  echo "make-audio.sh: SECONDS must be a number and FREQUENCY an integer" >&2
  exit 2
fi
bits=(-b 16)
case ${file,,} in
  *.mp3|*.ogg) bits=() ;;  # lossy encoders choose their own sample format
esac
# -D: no dither, so that the same arguments give the same samples.
sox -D -n -r 44100 -c 2 "${bits[@]}" -- "$file" synth "$seconds" sine "$frequency" vol 0.5

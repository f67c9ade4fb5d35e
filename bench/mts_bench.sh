#!/usr/bin/env bash
# The MtsRepair edition on a card image holding ten camcorder clips written interleaved
# (64-256 KiB at a time) between random filler, against reading the same image with
# `dd iflag=direct` and against PhotoRec (Debian package testdisk) on it. Prints the wall
# times, the ratio to dd and, for both, the clips that come back byte-identical and the
# ones that decode without error. Run by hand; needs ffmpeg.
#
# Usage: bench/mts_bench.sh [SALVOR_BINARY]   (default build/release/bin/salvor)
# Environment: IMAGE_SIZE in MiB (2048), SEED (1).
set -euo pipefail

SALVOR=$(realpath "${1:-build/release/bin/salvor}")
IMAGE_MIB=${IMAGE_SIZE:-2048}
SEED=${SEED:-1}
die() {
  echo "mts_bench: $*" >&2
  exit 1
}
[[ -x $SALVOR ]] || die "salvor binary not found: $SALVOR"
command -v ffmpeg >/dev/null || die "ffmpeg is missing"
command -v photorec >/dev/null || die "photorec is missing (apt-get install testdisk)"

WORK=$(mktemp -d /tmp/mts_bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
for i in $(seq 1 10); do
  ffmpeg -v error -y -f lavfi -i "testsrc=size=320x240:rate=25:duration=$((4 + i % 4))" \
    -f lavfi -i "sine=frequency=$((200 * i)):duration=$((4 + i % 4))" \
    -c:v libx264 -preset veryfast -b:v 1500k -pix_fmt yuv420p -c:a ac3 -b:a 128k \
    -mpegts_m2ts_mode 1 -muxrate $((4000 + 300 * i))k "$WORK/clip$i.m2ts"
done
python3 - "$WORK" "$IMAGE_MIB" "$SEED" <<'PY'
import os, random, sys
work, mib, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
clips = [open(os.path.join(work, f"clip{i}.m2ts"), "rb").read() for i in range(1, 11)]
size = mib * 1024 * 1024
with open(os.path.join(work, "image.img"), "wb") as out:
    # Random filler first and last; the clips interleaved in the middle of the card.
    at = 0
    start = (size // 3) // 32768 * 32768
    while at < start:
        n = min(8 << 20, start - at)
        out.write(rng.randbytes(n))
        at += n
    done = [0] * len(clips)
    while any(d < len(c) for d, c in zip(done, clips)):
        for i, c in enumerate(clips):
            if done[i] == len(c):
                continue
            piece = min(len(c) - done[i], rng.randint(2, 8) * 32768)
            chunk = c[done[i]:done[i] + piece]
            out.write(chunk + rng.randbytes((-len(chunk)) % 32768))
            done[i] += piece
            at += len(chunk) + (-len(chunk)) % 32768
    while at < size:
        n = min(8 << 20, size - at)
        out.write(rng.randbytes(n))
        at += n
PY
IMAGE=$WORK/image.img
sha256sum "$WORK"/clip*.m2ts | cut -d' ' -f1 > "$WORK/want"

count() {  # folder, extension pattern -> "identical playable of placed"
  local ident=0 play=0 placed=0 f
  while IFS= read -r f; do
    placed=$((placed + 1))
    grep -q "$(sha256sum "$f" | cut -d' ' -f1)" "$WORK/want" && ident=$((ident + 1))
    [[ -z $(ffmpeg -nostdin -v error -i "$f" -f null - 2>&1) ]] && play=$((play + 1))
  done < <(find "$1" -type f -regex "$2")
  echo "$ident identical, $play playable, of $placed files"
}

sync
start=$(date +%s.%N)
dd if="$IMAGE" of=/dev/null bs=8M iflag=direct status=none
dd_time=$(echo "$(date +%s.%N) - $start" | bc)
mkdir "$WORK/out"
start=$(date +%s.%N)
"$SALVOR" --edition MtsRepair recover --mode usb --to "$WORK/out" "$IMAGE" >/dev/null 2>&1
salvor_time=$(echo "$(date +%s.%N) - $start" | bc)
start=$(date +%s.%N)
photorec /log /d "$WORK/pr" /cmd "$IMAGE" search >/dev/null 2>&1 || true
photorec_time=$(echo "$(date +%s.%N) - $start" | bc)

echo "image: ${IMAGE_MIB} MiB, 10 clips interleaved"
printf 'dd:       %.1f s\n' "$dd_time"
printf 'salvor:   %.1f s (%.2f x dd)  %s\n' "$salvor_time" "$(echo "$salvor_time / $dd_time" | bc -l)" \
  "$(count "$WORK/out" '.*\.mts')"
printf 'photorec: %.1f s  %s\n' "$photorec_time" "$(count "$WORK" '.*/pr\.[0-9]*/.*\.\(ts\|m2ts\|mts\)')"

#!/usr/bin/env bash
# MP4/MOV reassembly on a camera card: a 2 GiB exFAT image (32 KiB clusters, free space
# filled with random bytes) on which ten H.264 + AAC clips (MP4 and MOV, moov at the end
# and at the start) are written round-robin in 64-256 KiB pieces, then quick-formatted.
# Times `salvor --edition MovRepair recover --mode usb` against reading the same image with
# `dd iflag=direct` and against PhotoRec (Debian package testdisk), and counts for both the
# clips rebuilt byte-identical and the files that decode without an error. All three read
# the card uncached: dd and Salvor read unbuffered (O_DIRECT), and the page cache is dropped
# before PhotoRec, which reads through it. Run by hand, as root (losetup, exfat-fuse,
# drop_caches), with ffmpeg installed. Single runs on a shared machine are noisy: pair
# several runs of dd and Salvor for a ratio to quote.
#
# Usage: bench/video_bench.sh [SALVOR_BINARY]   (default build/release/bin/salvor)
# Environment: IMAGE_MIB (2048), CLIP_SECONDS (20); KEEP=DIR makes the card in DIR (or
# reuses the card already there) and keeps it, for repeated runs; CARD_ONLY=1 only makes
# the card; PHOTOREC=0 leaves PhotoRec out.
set -euo pipefail

SALVOR=$(realpath "${1:-build/release/bin/salvor}")
IMAGE_MIB=${IMAGE_MIB:-2048}
CLIP_SECONDS=${CLIP_SECONDS:-20}

die() {
  echo "video_bench: $*" >&2
  exit 1
}
[[ -x $SALVOR ]] || die "salvor binary not found: $SALVOR"
for tool in ffmpeg photorec mkfs.exfat mount.exfat-fuse losetup python3; do
  command -v $tool >/dev/null || die "$tool is missing"
done
[[ $(id -u) -eq 0 ]] || die "run as root (losetup, FUSE)"

if [[ -n ${KEEP:-} ]]; then
  WORK=$(realpath -m "$KEEP")
  mkdir -p "$WORK"
else
  WORK=$(mktemp -d /tmp/video_bench.XXXXXX)
fi
LOOP=
cleanup() {
  mountpoint -q "$WORK/mnt" 2>/dev/null && umount "$WORK/mnt"
  [[ -n $LOOP ]] && losetup -d "$LOOP" 2>/dev/null
  if [[ -n ${KEEP:-} ]]; then
    rm -rf "$WORK/salvor" "$WORK/photorec" "$WORK/mnt"
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT
IMAGE=$WORK/card.img
mkdir -p "$WORK/clips" "$WORK/mnt"
if [[ ! -f $WORK/card.ready ]]; then

# Ten clips of distinct content, size and layout.
for i in $(seq 0 9); do
  ext=mp4
  ((i % 2)) && ext=mov
  flags=""
  ((i % 4 >= 2)) && flags="-movflags +faststart"
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=640x360:rate=25:duration=$CLIP_SECONDS" \
    -f lavfi -i "sine=frequency=$((300 + 40 * i)):duration=$CLIP_SECONDS" -c:v libx264 \
    -preset veryfast -b:v $((1500 + 200 * i))k -g 25 -pix_fmt yuv420p -c:a aac -b:a 96k \
    $flags "$WORK/clips/CLIP$i.$ext"
done

head -c $((IMAGE_MIB << 20)) /dev/urandom >"$IMAGE"
mkfs.exfat -c 32K -L CARD "$IMAGE" >/dev/null
LOOP=$(losetup -f --show "$IMAGE")
mount.exfat-fuse "$LOOP" "$WORK/mnt" >/dev/null 2>&1
python3 - "$WORK/clips" "$WORK/mnt" <<'PY'
import os, random, sys
src, mnt = sys.argv[1], sys.argv[2]
names = sorted(os.listdir(src))
datas = [open(os.path.join(src, n), 'rb').read() for n in names]
outs = [open(os.path.join(mnt, n), 'wb') for n in names]
pos = [0] * len(names)
rng = random.Random(1)
while any(p < len(d) for p, d in zip(pos, datas)):
    for k, (f, d) in enumerate(zip(outs, datas)):
        if pos[k] < len(d):
            n = rng.choice((65536, 131072, 196608, 262144))
            f.write(d[pos[k]:pos[k] + n]); f.flush(); os.fsync(f.fileno())
            pos[k] += n
for f in outs:
    f.close()
PY
umount "$WORK/mnt"
losetup -d "$LOOP"
LOOP=
mkfs.exfat -c 32K -L NEW "$IMAGE" >/dev/null
sync
touch "$WORK/card.ready"
fi
[[ -n ${CARD_ONLY:-} ]] && exit 0

seconds() { python3 -c 'import time; print(time.monotonic())'; }
elapsed() { python3 -c "print(f'{$2 - $1:.2f}')"; }

t0=$(seconds)
dd if="$IMAGE" of=/dev/null bs=8M iflag=direct status=none
t1=$(seconds)
mkdir -p "$WORK/salvor"
"$SALVOR" --edition MovRepair recover --mode usb --to "$WORK/salvor" "$IMAGE" >/dev/null 2>&1 || true
t2=$(seconds)
mkdir -p "$WORK/photorec"
sync
echo 3 >/proc/sys/vm/drop_caches
t2p=$(seconds)
if [[ ${PHOTOREC:-1} != 0 ]]; then
  (cd "$WORK" && photorec /log /d "$WORK/photorec/r" /cmd "$IMAGE" search >/dev/null 2>&1) || true
fi
t3=$(seconds)

count() {  # folder: files, identical, playable
  python3 - "$1" "$WORK/clips" <<'PY'
import hashlib, os, subprocess, sys
want = {hashlib.sha256(open(os.path.join(sys.argv[2], n), 'rb').read()).hexdigest()
        for n in os.listdir(sys.argv[2])}
files = identical = playable = 0
for root, _, names in os.walk(sys.argv[1]):
    for n in names:
        if not n.lower().endswith(('.mp4', '.mov')):
            continue
        p = os.path.join(root, n)
        files += 1
        identical += hashlib.sha256(open(p, 'rb').read()).hexdigest() in want
        r = subprocess.run(['ffmpeg', '-v', 'error', '-i', p, '-f', 'null', '-'],
                           capture_output=True, text=True)
        playable += not r.stderr.strip()
print(f'{files} files, {identical} identical, {playable} playable')
PY
}
dd_s=$(elapsed "$t0" "$t1")
salvor_s=$(elapsed "$t1" "$t2")
photorec_s=$(elapsed "$t2p" "$t3")
echo "image: ${IMAGE_MIB} MiB exFAT card, 10 clips ($(du -sh "$WORK/clips" | cut -f1))"
echo "dd iflag=direct:  ${dd_s} s"
echo "salvor MovRepair: ${salvor_s} s ($(python3 -c "print(f'{$salvor_s / $dd_s:.2f}')")x dd)  $(count "$WORK/salvor")"
echo "photorec:         ${photorec_s} s  $(count "$WORK/photorec")"

#!/usr/bin/env bash
# MFT walk of `salvor fs-list` against The Sleuth Kit's `fls -r -p` on one large NTFS image; run by hand, as root.
#
# Usage: bench/ntfs_walk_bench.sh [SALVOR_BINARY]   (default build/release/bin/salvor)
# Environment: FILE_COUNT (200000), FILES_PER_DIR (100), IMAGE_SIZE (2G), RUNS (3),
#              CREATE_BUDGET_S (0 = none: stop creating files after this many seconds).
# Everything lives in a temporary folder that is removed on exit, mounted or not.
set -euo pipefail

SALVOR=${1:-build/release/bin/salvor}
FILE_COUNT=${FILE_COUNT:-200000}
FILES_PER_DIR=${FILES_PER_DIR:-100}
IMAGE_SIZE=${IMAGE_SIZE:-2G}
RUNS=${RUNS:-3}
CREATE_BUDGET_S=${CREATE_BUDGET_S:-0}

die() {
  echo "ntfs_walk_bench: $*" >&2
  exit 1
}

[[ $(id -u) -eq 0 ]] || die "must run as root (mounts an NTFS image with ntfs-3g)"
[[ -x $SALVOR ]] || die "salvor binary not found or not executable: $SALVOR"
SALVOR=$(realpath "$SALVOR")
for tool in mkntfs ntfs-3g python3; do
  command -v "$tool" >/dev/null || die "$tool is missing (Debian: ntfs-3g, python3)"
done
if ! command -v fls >/dev/null; then
  echo "fls not found: installing sleuthkit" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q sleuthkit >/dev/null 2>&1 ||
    die "could not install sleuthkit (try apt-get update first)"
fi

WORK=$(mktemp -d /tmp/ntfs_walk_bench.XXXXXX)
MNT=$WORK/mnt
IMAGE=$WORK/ntfs.img
MOUNTED=0

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [[ $MOUNTED -eq 1 ]]; then
    umount "$MNT" 2>/dev/null || umount -l "$MNT" 2>/dev/null || true
  fi
  # ntfs-3g on a regular file may still attach a loop device on some setups.
  local dev
  for dev in $(losetup -j "$IMAGE" -O NAME -n 2>/dev/null || true); do
    losetup -d "$dev" 2>/dev/null || true
  done
  rm -rf -- "$WORK"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.1f}')" "$1" "$2"; }

# --- Image ---------------------------------------------------------------------------------
t0=$(now)
truncate -s "$IMAGE_SIZE" "$IMAGE"
# mkntfs warns about the missing disk geometry of a plain file; keep that out unless it fails.
mkntfs -F -f -q -L bench "$IMAGE" >"$WORK/mkntfs.log" 2>&1 || {
  cat "$WORK/mkntfs.log" >&2
  die "mkntfs failed"
}
mkdir "$MNT"
ntfs-3g "$IMAGE" "$MNT"
MOUNTED=1

# Tiny files stay resident in their MFT records, so the image stays small and the walk is
# dominated by record parsing rather than data reads.
CREATED=$(python3 - "$MNT" "$FILE_COUNT" "$FILES_PER_DIR" "$CREATE_BUDGET_S" <<'EOF'
import os, sys, time
root, total, per_dir, budget = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
start = time.monotonic()
made = 0
d = 0
while made < total:
    if budget > 0 and time.monotonic() - start > budget:
        break
    folder = os.path.join(root, f"d{d // 100:03d}", f"d{d:05d}")
    os.makedirs(folder)
    for i in range(min(per_dir, total - made)):
        with open(os.path.join(folder, f"file_{i:04d}.txt"), "wb") as f:
            f.write(b"salvor bench %d/%d\n" % (d, i))
        made += 1
    d += 1
print(made)
EOF
)
sync
umount "$MNT"
MOUNTED=0
t1=$(now)
CREATE_S=$(elapsed "$t0" "$t1")
echo "image: $IMAGE_SIZE NTFS, $CREATED files created in ${CREATE_S} s"

# Sanity: both tools must see the volume before their times mean anything.
SALVOR_LINES=$("$SALVOR" fs-list "$IMAGE" | wc -l)
FLS_LINES=$(fls -r -p "$IMAGE" | wc -l)
echo "entries listed: salvor $SALVOR_LINES, fls $FLS_LINES"

# --- Timing (best of RUNS, warm cache for both) -------------------------------------------
best_time() { # best_time LABEL CMD...
  local label=$1
  shift
  if command -v hyperfine >/dev/null; then
    local json=$WORK/$label.json
    hyperfine -N --warmup 1 --runs "$RUNS" --export-json "$json" --output=null \
      "$(printf '%q ' "$@")" >/dev/null
    python3 -c "import json,sys; print(f\"{min(json.load(open(sys.argv[1]))['results'][0]['times']):.3f}\")" "$json"
  else
    "$@" >/dev/null # warm-up
    local best="" t r
    for ((r = 0; r < RUNS; r++)); do
      /usr/bin/time -f %e -o "$WORK/time.txt" "$@" >/dev/null 2>&1
      t=$(tail -n 1 "$WORK/time.txt")
      if [[ -z $best ]] || python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) < float(sys.argv[2]) else 1)" "$t" "$best"; then
        best=$t
      fi
    done
    echo "$best"
  fi
}

SALVOR_S=$(best_time salvor "$SALVOR" fs-list "$IMAGE")
FLS_S=$(best_time fls fls -r -p "$IMAGE")
RATIO=$(python3 -c "import sys; s=float(sys.argv[1]); print(f'{float(sys.argv[2]) / s:.2f}' if s > 0 else 'inf')" "$SALVOR_S" "$FLS_S")

echo "salvor fs-list: ${SALVOR_S} s (best of $RUNS)"
echo "fls -r -p:      ${FLS_S} s (best of $RUNS)"
echo "ratio fls/salvor: $RATIO (above 1: salvor is faster)"

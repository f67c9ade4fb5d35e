#!/usr/bin/env bash
# Deep scan with carving of an image filled with real sample files, against reading the
# same image with `dd iflag=direct` and against PhotoRec (Debian package testdisk) on it.
# Prints the wall times (the scan alone, and the recovery that also writes every carved
# file), the ratio to dd and, for both carvers, recall (files that come
# back byte-identical / files placed) and false positives (carved files at no placed
# file's start). Run by hand.
#
# Usage: bench/carve_bench.sh [SALVOR_BINARY]   (default build/release/bin/salvor)
# Environment: IMAGE_SIZE in MiB (2048), SEED (1), SAMPLES (../shared/corpus/samples).
set -euo pipefail

SALVOR=$(realpath "${1:-build/release/bin/salvor}")
IMAGE_MIB=${IMAGE_SIZE:-2048}
SEED=${SEED:-1}
SAMPLES=$(realpath "${SAMPLES:-$(dirname "$0")/../../shared/corpus/samples}")

die() {
  echo "carve_bench: $*" >&2
  exit 1
}
[[ -x $SALVOR ]] || die "salvor binary not found: $SALVOR"
[[ -d $SAMPLES ]] || die "samples folder not found: $SAMPLES"
command -v photorec >/dev/null || die "photorec is missing (apt-get install testdisk)"

WORK=$(mktemp -d /tmp/carve_bench.XXXXXX)
[[ -n ${KEEP:-} ]] && echo "work folder kept: $WORK" || trap 'rm -rf "$WORK"' EXIT
IMAGE=$WORK/image.img

# The image: sample files (and copies cut or padded at their ends, which keep their
# structure) at sector-aligned places, with zeros, text or random bytes between them.
python3 - "$SAMPLES" "$IMAGE" "$IMAGE_MIB" "$SEED" "$WORK/placed.json" <<'PY'
import hashlib, json, os, random, sys
samples, image, mib, seed, manifest = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
rng = random.Random(seed)
files = []
for name in sorted(os.listdir(samples)):
    path = os.path.join(samples, name)
    if os.path.isfile(path) and not name.endswith((".md", "SUMS")) and os.path.getsize(path) > 0:
        files.append((name, open(path, "rb").read()))
size = mib * 1024 * 1024
text = (b"the quick brown fox jumps over the lazy dog; " * 200)[:8192]
placed = []
with open(image, "wb") as out:
    at = 0
    while True:
        gap = rng.choice([0, 1, 8, 64, 512]) * 512
        kind = rng.choice(["zero", "text", "random"])
        name, data = rng.choice(files)
        if at + gap + len(data) + 512 > size:
            break
        if kind == "zero":
            out.write(b"\0" * gap)
        elif kind == "text":
            out.write((text * (gap // len(text) + 1))[:gap])
        else:
            out.write(rng.randbytes(gap))
        at += gap
        out.write(data)
        placed.append({"name": name, "offset": at, "size": len(data),
                       "sha256": hashlib.sha256(data).hexdigest()})
        at += len(data)
        pad = (-at) % 512
        out.write(b"\0" * pad)
        at += pad
    out.write(b"\0" * (size - at))
json.dump(placed, open(manifest, "w"))
print(f"image: {mib} MiB, {len(placed)} files placed")
PY

sync
echo 3 >/proc/sys/vm/drop_caches 2>/dev/null || true
now() { date +%s.%N; }
t0=$(now)
dd if="$IMAGE" of=/dev/null bs=8M iflag=direct status=none
t_dd=$(echo "$(now) - $t0" | bc)

t0=$(now)
"$SALVOR" scan --mode deep "$IMAGE" >/dev/null 2>&1 || true
t_scan=$(echo "$(now) - $t0" | bc)

mkdir -p "$WORK/salvor"
t0=$(now)
"$SALVOR" recover --mode deep --to "$WORK/salvor" "$IMAGE" >/dev/null 2>&1 || true
t_salvor=$(echo "$(now) - $t0" | bc)

mkdir -p "$WORK/photorec"
t0=$(now)
(cd "$WORK" && photorec /log /d "$WORK/photorec/out" /cmd "$IMAGE" search >/dev/null 2>&1) || true
t_photorec=$(echo "$(now) - $t0" | bc)

python3 - "$WORK" "$t_dd" "$t_scan" "$t_salvor" "$t_photorec" <<'PY'
import hashlib, json, os, re, sys
work, t_dd, t_scan, t_salvor, t_photorec = sys.argv[1], *map(float, sys.argv[2:])
placed = json.load(open(os.path.join(work, "placed.json")))
by_offset = {p["offset"]: p for p in placed}

def carved(root, pattern, scale):
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            m = re.search(pattern, name)
            if m:
                found[int(m.group(1), scale) * 512] = os.path.join(folder, name)
    return found

placed_by_type = {}
for p in placed:
    ext = p["name"].rsplit(".", 1)[-1]
    placed_by_type[ext] = placed_by_type.get(ext, 0) + 1

def score(found):
    whole = 0
    by_type = {}
    for offset, path in found.items():
        p = by_offset.get(offset)
        if p and os.path.getsize(path) == p["size"]:
            same = hashlib.sha256(open(path, "rb").read()).hexdigest() == p["sha256"]
            whole += same
            if same:
                ext = p["name"].rsplit(".", 1)[-1]
                by_type[ext] = by_type.get(ext, 0) + 1
    false = sum(1 for offset in found if offset not in by_offset)
    return whole, false, len(found), by_type

salvor = carved(os.path.join(work, "salvor"), r"(?:^|__)([0-9a-f]+)\.[^.]+$", 16)
photorec = carved(work, r"^[ft](\d+)(?:_[^.]*)?\.[^.]+$", 10)
print(f"dd iflag=direct: {t_dd:.2f} s")
print(f"salvor scan --mode deep (no files written): {t_scan:.2f} s ({t_scan / t_dd:.2f}x dd)")
per_type = []
for name, found, t in (("salvor", salvor, t_salvor), ("photorec", photorec, t_photorec)):
    whole, false, total, by_type = score(found)
    per_type.append((name, by_type))
    print(f"{name}: {t:.2f} s ({t / t_dd:.2f}x dd), {whole}/{len(placed)} byte-identical "
          f"({100.0 * whole / len(placed):.1f}%), {total} files carved, {false} false positives")
print("byte-identical by sample type (placed: " + ", ".join(n for n, _ in per_type) + ")")
for ext in sorted(placed_by_type):
    print(f"  {ext:6} {placed_by_type[ext]:5}: " + "  ".join(f"{t.get(ext, 0):5}" for _, t in per_type))
PY

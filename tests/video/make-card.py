#!/usr/bin/env python3
"""Writes clips interleaved onto a fresh card image, then loses them.

make-card.py fat32 IMAGE PIECE CLIP...   FAT32 (512-byte clusters, mtools): each clip is cut
    into PIECE-byte files copied round-robin, so every clip's data interleaves with the
    others'; then every file is deleted.
make-card.py exfat IMAGE PIECE CLIP...   exFAT (32 KiB clusters) mounted with exfat-fuse:
    the clips are appended round-robin, PIECE bytes at a time; then the volume is
    quick-formatted with mkfs.exfat.
"""
import os, subprocess, sys, tempfile

def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

def main():
    kind, image, piece = sys.argv[1], sys.argv[2], int(sys.argv[3])
    clips = sys.argv[4:]
    datas = [open(c, 'rb').read() for c in clips]
    with open(image, 'wb') as f:
        f.truncate(64 << 20)
    if kind == 'fat32':
        run('mkfs.fat', '-F', '32', '-s', '1', '-n', 'CARD', image)
        target = image + '@@0'
        order = []
        for k in range(max((len(d) + piece - 1) // piece for d in datas)):
            for c, d in enumerate(datas):
                if k * piece < len(d):
                    order.append((c, k))
        with tempfile.TemporaryDirectory() as tmp:
            for c, k in order:
                name = 'C%dP%03d.BIN' % (c, k)
                path = os.path.join(tmp, name)
                with open(path, 'wb') as f:
                    f.write(datas[c][k * piece:(k + 1) * piece])
                run('mcopy', '-i', target, path, '::' + name)
            for c, k in order:
                run('mdel', '-i', target, '::C%dP%03d.BIN' % (c, k))
    elif kind == 'exfat':
        run('mkfs.exfat', '-c', '32K', '-L', 'CARD', image)
        loop = subprocess.run(['losetup', '-f', '--show', image], check=True,
                              capture_output=True, text=True).stdout.strip()
        with tempfile.TemporaryDirectory() as mnt:
            try:
                run('mount.exfat-fuse', loop, mnt)
                os.makedirs(os.path.join(mnt, 'DCIM'))
                outs = [open(os.path.join(mnt, 'DCIM', os.path.basename(c)), 'wb') for c in clips]
                done = False
                k = 0
                while not done:
                    done = True
                    for f, d in zip(outs, datas):
                        if k * piece < len(d):
                            f.write(d[k * piece:(k + 1) * piece])
                            f.flush()
                            os.fsync(f.fileno())
                            done = False
                    k += 1
                for f in outs:
                    f.close()
                run('umount', mnt)
            finally:
                run('losetup', '-d', loop)
        run('mkfs.exfat', '-c', '32K', '-L', 'NEW', image)
    else:
        sys.exit('unknown kind ' + kind)

if __name__ == '__main__':
    main()

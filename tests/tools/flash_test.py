#!/usr/bin/python3
"""tools/device/flash against stand-ins for the device's USB bootloader drive.

usage: flash_test.py drives TOOL   folders as drives, findmnt and blkid faked on PATH
       flash_test.py fat TOOL      a FAT disk image made with mkfs.fat and mtools,
                                   mounted (kernel loop mount as root, else fusefat)

Exit 0 passed, 1 failed, 77 skipped (fat: no way to mount the image here).
"""
import json
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

LABEL = "CRP DISABLD"
FLASH = 256 * 1024
# What firmware.bin holds before a run: the device's file is as large as its flash.
OLD = bytes((i * 37 + 11) & 0xFF for i in range(FLASH))
TOOL = None


def image(size=1024, checksum_fix=0, crp=None):
    """A raw image of size bytes whose first eight words sum to checksum_fix."""
    head = [0x10008000, 0x000000C1, 0x000000C5, 0x000000C7, 0, 0, 0]
    head.append((checksum_fix - sum(head)) & 0xFFFFFFFF)
    data = bytearray(struct.pack("<8I", *head)) + bytes((i * 13 + 5) & 0xFF for i in range(32, size))
    data = data[:size]
    if crp is not None:
        struct.pack_into("<I", data, 0x2FC, crp)
    return bytes(data)


# Runs the tool with os.pwrite standing in for a drive that misbehaves, as
# $FLASH_FAULT says: "stalls" takes the first 100 bytes, then nothing more;
# "marks read-only" makes the file read-only as it takes the bytes; "pauses"
# is a slow drive: at the write of offset $FLASH_PAUSE_AT it says so on the
# descriptor $FLASH_TOLD and takes the block only once a byte arrives on
# $FLASH_GO (the test sends a signal in between).
SHIM = r"""
import os, runpy, sys
fault, real = os.environ["FLASH_FAULT"], os.pwrite
def pwrite(fd, data, offset):
    if fault == "stalls":
        return real(fd, data[:100], offset) if offset == 0 else 0
    if fault == "pauses":
        if offset == int(os.environ["FLASH_PAUSE_AT"]):
            os.write(int(os.environ["FLASH_TOLD"]), b"mid-write\n")
            os.read(int(os.environ["FLASH_GO"]), 1)
        return real(fd, data, offset)
    n = real(fd, data, offset)
    os.fchmod(fd, 0o444)
    return n
os.pwrite = pwrite
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def run_flash(args, env=None, fault=None):
    argv = [TOOL] + args
    if fault:
        argv = ["/usr/bin/python3", "-c", SHIM] + argv
        env = dict(env or os.environ, FLASH_FAULT=fault)
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                          env=env, timeout=60, check=False)
    return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")


class Checks(unittest.TestCase):
    def assert_one_line(self, rc, out, err, want_rc, pattern):
        """Exit status want_rc and one line matching pattern, on stdout after a success, else on stderr."""
        self.assertEqual(rc, want_rc, "stdout %r, stderr %r" % (out, err))
        line, other = (out, err) if want_rc == 0 else (err, out)
        self.assertEqual(other, "")
        self.assertTrue(line.endswith("\n") and line.count("\n") == 1, "not one line: %r" % line)
        self.assertRegex(line, pattern)

    def assert_written(self, content, data):
        """content is OLD with data over its start: nothing cut, nothing appended."""
        self.assertEqual(len(content), FLASH)
        self.assertTrue(content[:len(data)] == data, "the image is not at the start of firmware.bin")
        self.assertTrue(content[len(data):] == OLD[len(data):], "firmware.bin's bytes past the image changed")


# Each case: the image, the drives that the fake findmnt reports (a folder
# each, holding firmware.bin as OLD, mode 0644, unless the setup changes it),
# whether the tool gets --mount with the first drive's folder, what blkid
# finds, and the outcome: exit status, the one line, the drive written (None:
# nothing anywhere may change). The file written keeps its inode and its mode.
GOOD = dict(label=LABEL, options="rw,nosuid,nodev", source="/dev/sdx")
OTHER = dict(label="DATA", options="rw", source="/dev/sdy")
CASES = [
    # name, image, drives, --mount, blkid, setup, rc, line, written
    ("found by label", image(), [OTHER, GOOD], False, "", None, 0,
     r"^flash: wrote .*image\.bin \(1024 bytes, boot checksum good\) over .*/d1/firmware\.bin in place and synced", 1),
    ("named with --mount", image(), [GOOD], True, "", None, 0, r"^flash: wrote .* over .*/d0/firmware\.bin", 0),
    ("one drive mounted at two folders", image(), [GOOD, GOOD], False, "", None, 0, r"over .*/d0/firmware\.bin", 0),
    ("image as large as the flash", image(FLASH), [GOOD], True, "", None, 0, r"\(262144 bytes", 0),
    ("wrong checksum", image(checksum_fix=1), [GOOD], False, "", None, 2,
     r"^flash: .*image\.bin: wrong boot checksum: the first eight words sum to 0x00000001, not 0", None),
    ("oversize", image(FLASH + 4), [GOOD], False, "", None, 2,
     r"^flash: .*: 262148 bytes, larger than the 262144-byte flash$", None),
    ("empty image", b"", [GOOD], False, "", None, 2, r"^flash: .*: the image is empty$", None),
    ("shorter than the vector table", image(28), [GOOD], False, "", None, 2,
     r"^flash: .*: 28 bytes, shorter than the 32-byte vector table head$", None),
    ("the ELF instead of the raw image", b"\x7fELF\x01\x01\x01" + image()[7:], [GOOD], False, "", None, 2,
     r"^flash: .*: an ELF file, not a raw flash image", None),
    ("a code-read-protection lock at 0x2FC", image(crp=0x4E697370), [GOOD], False, "", None, 2,
     r"^flash: .*: the word at 0x2FC is 0x4E697370 \(NO_ISP\), which would lock the chip$", None),
    ("missing drive", image(), [OTHER], False, "", None, 2,
     r"^flash: no drive labelled \"CRP DISABLD\" is mounted: enter ISP mode: switch the device off, hold Flash and "
     r"switch it on, with USB connected$", None),
    ("drive attached, not mounted", image(), [], False, "/dev/sdz\n", None, 2,
     r"^flash: no drive labelled \"CRP DISABLD\" is mounted; /dev/sdz has that label: mount it", None),
    ("read-only drive", image(), [dict(GOOD, options="ro,nosuid,nodev")], False, "", None, 2,
     r"^flash: .*/d0: the drive is mounted read-only$", None),
    ("two drives", image(), [GOOD, dict(GOOD, source="/dev/sdw")], False, "", None, 2,
     r"^flash: 2 drives labelled \"CRP DISABLD\" are mounted \(.*/d0, .*/d1\): unplug all but one", None),
    ("no firmware.bin on the drive", image(), [GOOD], False, "", "remove", 2,
     r"^flash: .*/d0: no firmware\.bin on the drive", None),
    ("firmware.bin a symbolic link", image(), [GOOD], True, "", "symlink", 2,
     r"^flash: .*/d0/firmware\.bin: a symbolic link, not the drive's own file$", None),
    ("firmware.bin smaller than the image", image(), [GOOD], False, "", "small", 2,
     r"^flash: .*/firmware\.bin: 512 bytes, smaller than the 1024-byte image", None),
    ("--mount folder missing", image(), [], True, "", "no folder", 2, r"^flash: .*/d0: no such folder$", None),
    ("image missing, a line break in its name", image(), [GOOD], False, "", "odd image name", 2,
     r"^flash: .*/odd\\x0aname\.bin: No such file or directory$", None),
    ("image a FIFO with no writer", image(), [GOOD], False, "", "fifo image", 2,
     r"^flash: .*/fifo\.bin: not a regular file$", None),
    # firmware.bin that is not the drive's own file, an image on the drive.
    ("firmware.bin a hard link", image(), [GOOD], True, "", "hard link", 2,
     r"^flash: .*/d0/firmware\.bin: the file has 2 names \(a hard link\), not the drive's own file$", None),
    ("the image is the drive's firmware.bin", image(), [GOOD], True, "", "image is firmware.bin", 2,
     r"^flash: .*/d0/firmware\.bin: the image is the drive's own firmware\.bin: copy it off the drive", None),
    ("the image a second name of the drive's firmware.bin", image(), [GOOD], False, "", "image links firmware.bin", 2,
     r"^flash: .*/image\.bin: the image is the drive's own firmware\.bin", None),
    ("the image on the drive", image(), [GOOD], True, "", "image on drive", 2,
     r"^flash: .*/d0/image\.bin: the image lies on the drive .*/d0: copy it off the drive and flash the copy$", None),
    ("the image on the drive through a link", image(), [GOOD], True, "", "link to image on drive", 2,
     r"^flash: .*/via-link\.bin: the image lies on the drive .*/d0: copy it off", None),
    # A write that stops making progress, the mode kept.
    ("a write that makes no progress", image(), [GOOD], True, "", "pwrite stalls", 1,
     r"^flash: .*/d0/firmware\.bin: writing made no progress after 100 of 1024 bytes: the flash may hold a partial "
     r"image; enter ISP mode again and rerun$", 0),
    ("mode 0600 kept", image(), [GOOD], True, "", "mode 0600", 0, r"^flash: wrote ", 0),
    ("set-user-ID mode kept", image(), [GOOD], True, "", "mode 4755", 0, r"^flash: wrote ", 0),
    ("mode kept where the write changes it", image(), [GOOD], True, "", "pwrite marks read-only", 0,
     r"^flash: wrote ", 0),
]


class DriveCases(Checks):
    def test_cases(self):
        for name, data, drives, use_mount, blkid, setup, want_rc, pattern, written in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                self.run_case(work, data, drives, use_mount, blkid, setup, want_rc, pattern, written)

    def run_case(self, work, data, drives, use_mount, blkid, setup, want_rc, pattern, written):
        setup = setup or ""
        bin_dir = os.path.join(work, "bin")
        os.mkdir(bin_dir)
        fake(bin_dir, "findmnt", 'cat "$FAKE_FINDMNT"')
        fake(bin_dir, "blkid", 'printf %s "$FAKE_BLKID"; [ -n "$FAKE_BLKID" ] || exit 2')
        fake_unmounters(bin_dir)
        folders = [os.path.join(work, "d%d" % i) for i in range(max(len(drives), 1))]
        mounts = [dict(target="/", source="/dev/vda1", label=None, options="rw")]
        # A drive listed twice with one source is one drive in two folders.
        for folder, drive in zip(folders, drives):
            mounts.append(dict(drive, target=folder))
        outside = os.path.join(work, "outside.bin")
        with open(outside, "wb") as f:
            f.write(OLD)
        for folder in folders:
            if setup == "no folder":
                continue
            os.mkdir(folder)
            path = os.path.join(folder, "firmware.bin")
            if setup == "symlink":
                os.symlink(outside, path)
            elif setup != "remove":
                with open(path, "wb") as f:
                    f.write(OLD[:512] if setup == "small" else data if setup in ("image is firmware.bin", "image links firmware.bin") else OLD)
                os.chmod(path, int(setup[5:], 8) if setup.startswith("mode ") else 0o644)
        with open(os.path.join(work, "findmnt.json"), "w") as f:
            json.dump(dict(filesystems=mounts), f)
        image_path = os.path.join(work, "image.bin")
        with open(image_path, "wb") as f:
            f.write(data)
        drive_file = os.path.join(folders[0], "firmware.bin")
        if setup == "odd image name":
            image_path = os.path.join(work, "odd\nname.bin")
        elif setup == "fifo image":
            image_path = os.path.join(work, "fifo.bin")
            os.mkfifo(image_path)
        elif setup == "hard link":
            os.link(drive_file, os.path.join(work, "second-name.bin"))
        elif setup == "image is firmware.bin":
            image_path = drive_file
        elif setup == "image links firmware.bin":
            os.remove(image_path)
            os.link(drive_file, image_path)
        elif setup in ("image on drive", "link to image on drive"):
            os.rename(image_path, os.path.join(folders[0], "image.bin"))
            image_path = os.path.join(folders[0], "image.bin")
            if setup == "link to image on drive":
                os.symlink(image_path, os.path.join(work, "via-link.bin"))
                image_path = os.path.join(work, "via-link.bin")
        before = snapshot(work)
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
                   FAKE_FINDMNT=os.path.join(work, "findmnt.json"), FAKE_BLKID=blkid)
        args = (["--mount", folders[0]] if use_mount else []) + [image_path]
        fault = setup[7:] if setup.startswith("pwrite ") else None
        rc, out, err = run_flash(args, env, fault)
        self.assert_one_line(rc, out, err, want_rc, pattern)
        after = snapshot(work)
        if written is not None:
            path = os.path.join(folders[written], "firmware.bin")
            self.assertEqual(after[path][0], before[path][0], "firmware.bin was replaced, not written in place")
            self.assertEqual(oct(after[path][3]), oct(before[path][3]), "firmware.bin's mode changed")
            self.assert_written(after[path][2], data[:100] if fault == "stalls" else data)
            del before[path], after[path]
        log = os.path.join(bin_dir, "unmount.log")
        if os.path.exists(log):
            del after[log]
        self.assertEqual(after, before, "a file other than the drive's firmware.bin changed")


# After the sync: the drive found by its label is unmounted with udisksctl,
# else with umount; where neither can, the line says to do it. Each: --mount
# given, what udisksctl and umount exit with (None: not installed), the
# clause in the line, the calls made.
UNMOUNT_CASES = [
    ("udisksctl, the drive found by label", False, 0, 0, r"; unmounted /dev/sdx with udisksctl; press Reset",
     ["udisksctl unmount --no-user-interaction -b /dev/sdx"]),
    ("udisksctl, the folder named with --mount", True, 0, 0, r"; unmounted /dev/sdx with udisksctl; ",
     ["udisksctl unmount --no-user-interaction -b /dev/sdx"]),
    ("udisksctl fails, umount does it", False, 1, 0, r"; unmounted .*/d0 with umount; ",
     ["udisksctl unmount --no-user-interaction -b /dev/sdx", "umount {d0}"]),
    ("neither can", False, 1, 32, r"; could not unmount .*/d0 \(udisksctl and umount failed\): unmount it yourself "
     r"before unplugging \(udisksctl unmount -b /dev/sdx, or eject it in the file manager\); press Reset",
     ["udisksctl unmount --no-user-interaction -b /dev/sdx", "umount {d0}"]),
    ("no udisksctl", False, None, 0, r"; unmounted .*/d0 with umount; ", ["umount {d0}"]),
]


class Unmount(Checks):
    def test_cases(self):
        data = image(2048)
        for name, use_mount, udisks_rc, umount_rc, pattern, calls in UNMOUNT_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                bin_dir = os.path.join(work, "bin")
                os.mkdir(bin_dir)
                folder = os.path.join(work, "d0")
                os.mkdir(folder)
                with open(os.path.join(folder, "firmware.bin"), "wb") as f:
                    f.write(OLD)
                with open(os.path.join(work, "findmnt.json"), "w") as f:
                    json.dump(dict(filesystems=[dict(GOOD, target=folder)]), f)
                fake(bin_dir, "findmnt", 'cat "$FAKE_FINDMNT"')
                log = fake_unmounters(bin_dir, udisks_rc or 0, umount_rc)
                path = os.environ.get("PATH", "/usr/bin:/bin")
                if udisks_rc is None:
                    os.remove(os.path.join(bin_dir, "udisksctl"))
                    # A PATH without any udisksctl: the fakes and the tools the tool needs.
                    for tool in ("cat", "python3"):
                        where = shutil.which(tool)
                        if where:
                            os.symlink(where, os.path.join(bin_dir, tool))
                    path = bin_dir
                image_path = os.path.join(work, "image.bin")
                with open(image_path, "wb") as f:
                    f.write(data)
                env = dict(os.environ, PATH=bin_dir + os.pathsep + path if path != bin_dir else bin_dir,
                           FAKE_FINDMNT=os.path.join(work, "findmnt.json"))
                rc, out, err = run_flash((["--mount", folder] if use_mount else []) + [image_path], env)
                self.assert_one_line(rc, out, err, 0, pattern)
                with open(log) as f:
                    self.assertEqual(f.read().splitlines(), [c.format(d0=folder) for c in calls])
                with open(os.path.join(folder, "firmware.bin"), "rb") as f:
                    self.assert_written(f.read(), data)


# SIGINT and SIGTERM sent while a slow drive takes block 4 of 16: the block
# is finished, nothing after it written, what was written synced, and the
# line says how much; the exit status is the signal's.
class Signals(Checks):
    def test_stops_at_a_whole_block(self):
        data = image(16 * 512)
        for signum, name, rc_wanted in ((signal.SIGINT, r"SIGINT \(Ctrl-C\)", 130), (signal.SIGTERM, "SIGTERM", 143)):
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                folder = os.path.join(work, "d0")
                os.mkdir(folder)
                drive_file = os.path.join(folder, "firmware.bin")
                with open(drive_file, "wb") as f:
                    f.write(OLD)
                image_path = os.path.join(work, "image.bin")
                with open(image_path, "wb") as f:
                    f.write(data)
                bin_dir = os.path.join(work, "bin")
                os.mkdir(bin_dir)
                log = fake_unmounters(bin_dir)
                told_r, told_w = os.pipe()
                go_r, go_w = os.pipe()
                env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
                           FLASH_FAULT="pauses", FLASH_PAUSE_AT=str(4 * 512), FLASH_TOLD=str(told_w),
                           FLASH_GO=str(go_r))
                child = subprocess.Popen(["/usr/bin/python3", "-c", SHIM, TOOL, "--mount", folder, image_path],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                         env=env, pass_fds=(told_w, go_r))
                os.close(told_w)
                os.close(go_r)
                with os.fdopen(told_r, "rb") as told:
                    self.assertEqual(told.readline(), b"mid-write\n")
                child.send_signal(signum)
                # The drive goes on once the signal is in: the tool's handler has run when
                # the interrupted read is retried; writing the byte lets the block finish.
                os.write(go_w, b"g")
                os.close(go_w)
                out, err = child.communicate(timeout=60)
                self.assert_one_line(child.returncode, out.decode(), err.decode(), rc_wanted,
                                     r"^flash: .*/d0/firmware\.bin: stopped by %s after 2560 of 8192 bytes \(5 of 16 "
                                     r"blocks of 512 bytes\), written and synced: the flash holds the start of this "
                                     r"image over the rest of the old one, which must not be run; the drive is still "
                                     r"in ISP mode: run flash again to write the whole image" % name)
                with open(drive_file, "rb") as f:
                    content = f.read()
                self.assertTrue(content[:2560] == data[:2560], "the blocks written are not the image's")
                self.assertTrue(content[2560:] == OLD[2560:], "bytes past the stop changed")
                self.assertFalse(os.path.exists(log), "a stopped write unmounted the drive")

    def test_a_stop_before_the_write_writes_nothing(self):
        # SIGTERM as the tool starts, before its checks end: the write never begins.
        with tempfile.TemporaryDirectory() as work:
            folder = os.path.join(work, "d0")
            os.mkdir(folder)
            drive_file = os.path.join(folder, "firmware.bin")
            with open(drive_file, "wb") as f:
                f.write(OLD)
            image_path = os.path.join(work, "image.bin")
            with open(image_path, "wb") as f:
                f.write(image())
            shim = ("import os, runpy, signal, sys\n"
                    "sys.argv = sys.argv[1:]\n"
                    "real = os.statvfs\n"
                    "def statvfs(p):\n"
                    "    os.kill(os.getpid(), signal.SIGTERM)\n"
                    "    return real(p)\n"
                    "os.statvfs = statvfs\n"
                    "runpy.run_path(sys.argv[0], run_name='__main__')\n")
            done = subprocess.run(["/usr/bin/python3", "-c", shim, TOOL, "--mount", folder, image_path],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=60)
            self.assert_one_line(done.returncode, done.stdout.decode(), done.stderr.decode(), 143,
                                 r"^flash: stopped by SIGTERM before the write began: nothing was written$")
            with open(drive_file, "rb") as f:
                self.assertTrue(f.read() == OLD)


def fake_unmounters(bin_dir, udisksctl=0, umount=0):
    """udisksctl and umount that log their arguments to bin_dir/unmount.log and exit as given."""
    log = os.path.join(bin_dir, "unmount.log")
    for name, rc in (("udisksctl", udisksctl), ("umount", umount)):
        fake(bin_dir, name, 'echo "%s $*" >> "%s"; exit %d' % (name, log, rc))
    return log


def fake(bin_dir, name, body):
    path = os.path.join(bin_dir, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)


def snapshot(top):
    """{path: (inode, mtime, content, mode bits)} of every file under top, links not followed."""
    seen = {}
    for folder, _dirs, files in os.walk(top):
        for name in files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    seen[path] = (st.st_ino, st.st_mtime_ns, f.read(), stat.S_IMODE(st.st_mode))
            else:
                seen[path] = (st.st_ino, st.st_mtime_ns, os.readlink(path) if stat.S_ISLNK(st.st_mode) else None,
                              stat.S_IMODE(st.st_mode))
    return seen


# The FAT image: how it is mounted here, found once.
class FatDisk:
    def __init__(self, work):
        self.work = work
        self.image = os.path.join(work, "disk.img")
        self.folder = os.path.join(work, "mnt")
        os.mkdir(self.folder)
        tool("mkfs.fat", "-C", "-n", LABEL, self.image, "1024")
        old = os.path.join(work, "old.bin")
        with open(old, "wb") as f:
            f.write(OLD)
        # An 8.3 name in capitals, as a boot ROM writes its directory.
        tool("mcopy", "-i", self.image, old, "::FIRMWARE.BIN")
        self.clusters = self.chain()
        self.loop = None
        self.fuse = None

    def chain(self):
        return tool("mshowfat", "-i", self.image, "::FIRMWARE.BIN").split()[-1]

    def content(self):
        out = os.path.join(self.work, "out.bin")
        tool("mcopy", "-n", "-i", self.image, "::FIRMWARE.BIN", out)
        with open(out, "rb") as f:
            return f.read()

    def mount(self, read_only):
        """True when mounted from a block device, so that findmnt knows its label."""
        mode = "ro" if read_only else "rw"
        if os.geteuid() == 0 and kernel_vfat():
            subprocess.run(["mount", "-t", "vfat", "-o", "loop," + mode, self.image, self.folder], check=True,
                           timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            return True
        source = self.image
        if os.geteuid() == 0 and shutil.which("losetup"):
            self.loop = tool("losetup", "--find", "--show", self.image).strip()
            source = self.loop
        fuse_opts = ("ro" if read_only else "rw+") + (",fsname=" + source if self.loop else "")
        self.fuse = subprocess.Popen(["fusefat", "-f", "-o", fuse_opts, source, self.folder],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            if os.path.ismount(self.folder):
                return self.loop is not None
            if self.fuse.poll() is not None:
                break
            time.sleep(0.05)
        self.unmount()
        raise RuntimeError("fusefat did not mount the image")

    def unmount(self):
        if self.fuse is not None:
            if os.path.ismount(self.folder):
                subprocess.run(["fusermount", "-u", self.folder], timeout=30, check=False)
            try:
                self.fuse.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.fuse.kill()
                self.fuse.wait()
            self.fuse = None
        elif os.path.ismount(self.folder):
            subprocess.run(["umount", self.folder], timeout=30, check=True)
        os.sync()
        if self.loop is not None:
            subprocess.run(["losetup", "--detach", self.loop], timeout=30, check=False)
            self.loop = None


def tool(*argv):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                          timeout=60, check=True).stdout.decode()


def kernel_vfat():
    with open("/proc/filesystems") as f:
        return any(line.split()[-1:] == ["vfat"] for line in f)


def labelled_drive_mounted():
    """Whether a drive with the label is mounted already (a device plugged in)."""
    out = subprocess.run(["findmnt", "--json", "--list", "--output", "LABEL"], stdout=subprocess.PIPE,
                         timeout=30, check=False).stdout
    return any(m.get("label") == LABEL for m in json.loads(out or b"{}").get("filesystems", []))


def fat_skip_reason():
    for name in ("mkfs.fat", "mcopy", "mshowfat", "findmnt"):
        if not shutil.which(name):
            return name + " is not installed"
    if os.geteuid() == 0 and kernel_vfat():
        return None
    if not (shutil.which("fusefat") and shutil.which("fusermount") and os.access("/dev/fuse", os.R_OK | os.W_OK)):
        return "no vfat in the kernel (or not root) and no fusefat with /dev/fuse"
    return None


# Each: mounted read-only or not, found by label or named with --mount, then
# the outcome as in CASES. Found by label only where the image is mounted
# from a block device (so that findmnt knows its label) and no other drive
# with the label is mounted; else named with --mount.
FAT_CASES = [
    ("written in place", False, True, 0,
     r"^flash: wrote .*image\.bin \(2048 bytes, boot checksum good\) over .*/firmware\.bin"),
    ("read-only drive", True, True, 2, r"^flash: .*mnt: the drive is mounted read-only$"),
    ("read-only drive named with --mount", True, False, 2, r"^flash: .*mnt: the drive is mounted read-only$"),
]


class FatImage(Checks):
    def test_cases(self):
        data = image(2048)
        for name, read_only, find, want_rc, pattern in FAT_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                image_path = os.path.join(work, "image.bin")
                with open(image_path, "wb") as f:
                    f.write(data)
                disk = FatDisk(work)
                other_drive = labelled_drive_mounted()
                try:
                    by_label = disk.mount(read_only) and find and not other_drive
                    rc, out, err = run_flash(([] if by_label else ["--mount", disk.folder]) + [image_path])
                finally:
                    disk.unmount()
                self.assert_one_line(rc, out, err, want_rc, pattern)
                # The same clusters hold the file: it was not deleted and copied anew.
                self.assertEqual(disk.chain(), disk.clusters)
                if want_rc == 0:
                    self.assert_written(disk.content(), data)
                else:
                    self.assertTrue(disk.content() == OLD, "firmware.bin changed")


def main(argv):
    global TOOL
    if len(argv) != 3 or argv[1] not in ("drives", "fat"):
        sys.stderr.write("usage: flash_test.py drives|fat TOOL\n")
        return 2
    TOOL = os.path.abspath(argv[2])
    if argv[1] == "fat":
        why = fat_skip_reason()
        if why:
            print("skipped: " + why)
            return 77
    loader = unittest.defaultTestLoader
    if argv[1] == "drives":
        suite = unittest.TestSuite(loader.loadTestsFromTestCase(c) for c in (DriveCases, Unmount, Signals))
    else:
        suite = loader.loadTestsFromTestCase(FatImage)
    return 0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/python3
"""Flash and RAM use of the firmware ELF, and the checks that it fits.

Usage: memory_report.py [--check] [--skip-missing] FIRMWARE.elf

Prints flash use (code, read-only data, the flash copies of .ramfunc and
.data), RAM use (.ramfunc, .data, .bss, the runtime heap, and the room left
for the stack), and where the picture and the font lie. Exits 1 with one line
per fault when the image does not fit: flash over 256 KB, less stack room
than the linker script's __stack_min_size, the picture or any other large
constant object placed in RAM, no real Game::pass function, or a vector
table whose first eight words do not sum to zero (the boot ROM's checksum).
With --check only the faults are printed; with --skip-missing a missing ELF
exits 77 (the test runner's "skipped").
"""
import os
import struct
import sys

FLASH = (0x00000000, 256 * 1024)
RAM = (0x10000000, 32 * 1024)
PICTURE_BYTES = 131072
# An object this large in RAM is a constant table that lost its const.
LARGE_RAM_OBJECT = 512

SHF_ALLOC = 0x2
SHT_NOBITS = 8
STT_OBJECT, STT_FUNC, STT_FILE = 1, 2, 4


class ElfError(Exception):
    pass


class Elf:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:4] != b"\x7fELF" or len(d) < 52 or d[4] != 1 or d[5] != 1:
            raise ElfError("not a 32-bit little-endian ELF")
        phoff, shoff = struct.unpack_from("<II", d, 28)
        phentsize, phnum, shentsize, shnum, shstrndx = struct.unpack_from("<HHHHH", d, 42)
        raw = [struct.unpack_from("<IIIIIIIIII", d, shoff + i * shentsize) for i in range(shnum)]
        names = raw[shstrndx]
        self.sections = []
        for s in raw:
            self.sections.append({
                "name": self._string(names[4], s[0]), "type": s[1], "flags": s[2],
                "addr": s[3], "offset": s[4], "size": s[5], "link": s[6],
            })
        self.segments = []
        for i in range(phnum):
            p = struct.unpack_from("<IIIIIIII", d, phoff + i * phentsize)
            self.segments.append({"type": p[0], "offset": p[1], "vaddr": p[2], "paddr": p[3], "filesz": p[4],
                                  "memsz": p[5]})
        self.symbols = self._read_symbols()

    def _string(self, table_offset, index):
        end = self.data.index(b"\0", table_offset + index)
        return self.data[table_offset + index:end].decode("ascii", "replace")

    def _read_symbols(self):
        symtab = next((s for s in self.sections if s["name"] == ".symtab"), None)
        if symtab is None:
            raise ElfError("no symbol table (stripped?)")
        strtab = self.sections[symtab["link"]]["offset"]
        out, current_file = [], None
        for i in range(symtab["size"] // 16):
            name, value, size, info, _other, shndx = struct.unpack_from("<IIIBBH", self.data, symtab["offset"] + 16 * i)
            kind = info & 0xF
            n = self._string(strtab, name)
            if kind == STT_FILE:
                current_file = n
                continue
            out.append({"name": n, "value": value, "size": size, "type": kind,
                        "local": (info >> 4) == 0, "file": current_file if (info >> 4) == 0 else None,
                        "section": self.sections[shndx]["name"] if 0 < shndx < len(self.sections) else None})
        return out

    def symbol(self, name):
        for s in self.symbols:
            if s["name"] == name:
                return s
        return None

    def section(self, name):
        return next((s for s in self.sections if s["name"] == name), None)


def inside(addr, region):
    return region[0] <= addr < region[0] + region[1]


def analyse(elf):
    """(figures, faults): the numbers to print and the reasons it does not fit."""
    faults = []
    need = ["__stack_top", "__stack_limit", "__stack_min_size", "__heap_start", "__heap_end", "_sbss", "_ebss"]
    sym = {}
    for n in need:
        s = elf.symbol(n)
        if s is None:
            raise ElfError("symbol %s missing: not linked with globe-demo.ld?" % n)
        sym[n] = s["value"]

    flash_used = sum(p["filesz"] for p in elf.segments if p["type"] == 1 and inside(p["paddr"], FLASH))
    by_name = {s["name"]: s for s in elf.sections if s["flags"] & SHF_ALLOC}

    def size(name):
        return by_name[name]["size"] if name in by_name else 0

    heap = sym["__heap_end"] - sym["__heap_start"]
    bss = sym["_ebss"] - sym["_sbss"] - heap
    ram_static = size(".ramfunc") + size(".data") + bss + heap
    stack = sym["__stack_top"] - sym["__stack_limit"]
    figures = {
        "flash": flash_used, "text": size(".isr_vector") + size(".text"), "rodata": size(".rodata"),
        "init_array": size(".init_array") + size(".ARM.exidx"),
        "ramfunc": size(".ramfunc"), "data": size(".data"), "bss": bss, "heap": heap,
        "ram_static": ram_static, "stack": stack, "stack_min": sym["__stack_min_size"],
    }

    if flash_used > FLASH[1]:
        faults.append("flash: %d bytes, over the %d of the chip" % (flash_used, FLASH[1]))
    if sym["__stack_top"] != RAM[0] + RAM[1]:
        faults.append("stack: __stack_top is 0x%08X, not the top of RAM" % sym["__stack_top"])
    if stack < sym["__stack_min_size"]:
        faults.append("RAM: %d bytes left for the stack, under the %d required" % (stack, sym["__stack_min_size"]))
    if heap <= 0:
        faults.append("heap: the runtime heap is not in the heap region")

    picture = [s for s in elf.symbols if s["type"] == STT_OBJECT and s["size"] == PICTURE_BYTES]
    if not picture:
        faults.append("picture: no object of %d bytes in the image" % PICTURE_BYTES)
    for s in picture:
        figures["picture"] = (s["section"], s["value"])
        if s["section"] != ".rodata" or not inside(s["value"], FLASH):
            faults.append("picture: %s at 0x%08X in %s, not in flash .rodata" % (s["name"], s["value"], s["section"]))
    font = [s for s in elf.symbols if s["type"] == STT_OBJECT and (s["file"] or "").startswith("tic80_font")]
    for s in font:
        figures.setdefault("font", (s["section"], s["value"], s["size"]))
        if not inside(s["value"], FLASH):
            faults.append("font: %s at 0x%08X in %s, not in flash" % (s["name"], s["value"], s["section"]))
    heap_start, heap_end = sym["__heap_start"], sym["__heap_end"]
    for s in elf.symbols:
        if (s["type"] == STT_OBJECT and s["size"] >= LARGE_RAM_OBJECT and inside(s["value"], RAM)
                and not heap_start <= s["value"] < heap_end):
            faults.append("RAM: %s (%d bytes) lies in RAM at 0x%08X; large tables belong in flash"
                          % (s["name"], s["size"], s["value"]))

    vectors = next((p for p in elf.segments if p["type"] == 1 and p["paddr"] == FLASH[0] and p["filesz"] >= 32), None)
    if vectors is None:
        faults.append("vector table: no loadable segment at address 0")
    else:
        total = sum(struct.unpack_from("<8I", elf.data, vectors["offset"])) & 0xFFFFFFFF
        if total != 0:
            faults.append("vector table: words 0-7 sum to 0x%08X, not 0: the boot ROM's checksum is missing" % total)

    pass_fn = elf.symbol("_ZN4Game4passEv")
    if pass_fn is None or pass_fn["type"] != STT_FUNC or pass_fn["size"] == 0:
        faults.append("Game::pass: no function symbol _ZN4Game4passEv in the image")
    return figures, faults


def percent(n, of):
    return "%5.1f %%" % (100.0 * n / of)


def report(f):
    lines = [
        "flash %7d of %d bytes (%s): code %d, read-only data %d, constructors %d, RAM code copy %d, data copy %d"
        % (f["flash"], FLASH[1], percent(f["flash"], FLASH[1]).strip(), f["text"], f["rodata"], f["init_array"],
           f["ramfunc"], f["data"]),
        "RAM   %7d of %d bytes (%s) before the stack: RAM code %d, data %d, bss %d, heap %d"
        % (f["ram_static"], RAM[1], percent(f["ram_static"], RAM[1]).strip(), f["ramfunc"], f["data"], f["bss"],
           f["heap"]),
        "stack %7d bytes from __stack_limit to the top of RAM (at least %d required)" % (f["stack"], f["stack_min"]),
    ]
    if "picture" in f:
        lines.append("picture in %s at 0x%08X (flash)" % f["picture"])
    if "font" in f:
        lines.append("font in %s at 0x%08X, %d bytes (flash)" % f["font"])
    return "\n".join(lines)


def main(argv):
    args = argv[1:]
    check_only = "--check" in args
    skip_missing = "--skip-missing" in args
    args = [a for a in args if a not in ("--check", "--skip-missing")]
    if len(args) != 1 or args[0].startswith("-"):
        sys.stderr.write("usage: memory_report.py [--check] [--skip-missing] FIRMWARE.elf\n")
        return 2
    if skip_missing and not os.path.exists(args[0]):
        print("memory_report: %s not built (tools/build-firmware makes it): skipped" % args[0])
        return 77
    try:
        figures, faults = analyse(Elf(args[0]))
    except (OSError, ElfError, struct.error, ValueError) as e:
        sys.stderr.write("memory_report: %s: %s\n" % (args[0], e))
        return 1
    if not check_only:
        print(report(figures))
    for fault in faults:
        sys.stderr.write("memory_report: %s\n" % fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

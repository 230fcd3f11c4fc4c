#include <string.h>

#include <vector>

#include "gelf.h"
#include "libelf.h"

// A section: its index, and its data once asked for.
struct Elf_Scn {
    Elf* elf;
    size_t index;
    Elf_Data data;
};

struct Elf {
    char* bytes;
    size_t size;
    std::vector<Elf_Scn> sections;
};

namespace {

bool inside(const Elf* e, uint64_t offset, uint64_t length) {
    return offset <= e->size && length <= e->size - offset;
}

}  // namespace

unsigned elf_version(unsigned version) { return version; }

Elf* elf_memory(char* image, size_t size) {
    if (!image)
        return nullptr;
    Elf* e = new Elf{image, size, {}};
    Elf32_Ehdr* eh = elf32_getehdr(e);
    if (eh && inside(e, eh->e_shoff, uint64_t{eh->e_shnum} * sizeof(Elf32_Shdr))) {
        e->sections.resize(eh->e_shnum);
        for (size_t i = 0; i < e->sections.size(); ++i)
            e->sections[i] = Elf_Scn{e, i, {nullptr, 0}};
    }
    return e;
}

// As libelf: the magic, and the identification's version the current one.
Elf_Kind elf_kind(Elf* e) {
    return e && e->size >= EI_NIDENT && memcmp(e->bytes, ELFMAG, SELFMAG) == 0 &&
                   static_cast<unsigned char>(e->bytes[EI_VERSION]) == EV_CURRENT
               ? ELF_K_ELF
               : ELF_K_NONE;
}

int elf_end(Elf* e) {
    delete e;
    return 0;
}

Elf32_Ehdr* elf32_getehdr(Elf* e) {
    if (elf_kind(e) != ELF_K_ELF || e->size < sizeof(Elf32_Ehdr) ||
        static_cast<unsigned char>(e->bytes[EI_CLASS]) != ELFCLASS32)
        return nullptr;
    return reinterpret_cast<Elf32_Ehdr*>(e->bytes);
}

Elf32_Phdr* elf32_getphdr(Elf* e) {
    Elf32_Ehdr* eh = elf32_getehdr(e);
    // The entry sizes in the header are not read, as libelf does not: the
    // tables are of this class's entries.
    if (!eh || !inside(e, eh->e_phoff, uint64_t{eh->e_phnum} * sizeof(Elf32_Phdr)))
        return nullptr;
    return reinterpret_cast<Elf32_Phdr*>(e->bytes + eh->e_phoff);
}

Elf_Scn* elf_getscn(Elf* e, size_t index) {
    return e && index < e->sections.size() ? &e->sections[index] : nullptr;
}

// Section 0 is the null section, which libelf's walk leaves out too.
Elf_Scn* elf_nextscn(Elf* e, Elf_Scn* scn) { return elf_getscn(e, scn ? scn->index + 1 : 1); }

Elf32_Shdr* elf32_getshdr(Elf_Scn* scn) {
    if (!scn)
        return nullptr;
    const Elf32_Ehdr* eh = elf32_getehdr(scn->elf);
    return reinterpret_cast<Elf32_Shdr*>(scn->elf->bytes + eh->e_shoff + scn->index * sizeof(Elf32_Shdr));
}

// The section's bytes in the file (none for a section that takes none).
Elf_Data* elf_getdata(Elf_Scn* scn, Elf_Data* data) {
    if (!scn || data)
        return nullptr;
    Elf32_Shdr sh;
    memcpy(&sh, elf32_getshdr(scn), sizeof sh);
    if (sh.sh_type == SHT_NOBITS) {
        scn->data = {nullptr, 0};
        return &scn->data;
    }
    if (!inside(scn->elf, sh.sh_offset, sh.sh_size))
        return nullptr;
    scn->data = {scn->elf->bytes + sh.sh_offset, sh.sh_size};
    return &scn->data;
}

// A name in a string table: null when the offset or its terminating zero
// lies past the table.
char* elf_strptr(Elf* e, size_t section, size_t offset) {
    Elf_Scn* scn = elf_getscn(e, section);
    if (!scn)
        return nullptr;
    Elf32_Shdr sh;
    memcpy(&sh, elf32_getshdr(scn), sizeof sh);
    if (sh.sh_type != SHT_STRTAB || !inside(e, sh.sh_offset, sh.sh_size) || offset >= sh.sh_size)
        return nullptr;
    char* table = e->bytes + sh.sh_offset;
    return memchr(table + offset, 0, sh.sh_size - offset) ? table + offset : nullptr;
}

GElf_Shdr* gelf_getshdr(Elf_Scn* scn, GElf_Shdr* dst) {
    if (!scn || !dst)
        return nullptr;
    Elf32_Shdr sh;
    memcpy(&sh, elf32_getshdr(scn), sizeof sh);
    dst->sh_name = sh.sh_name;
    dst->sh_type = sh.sh_type;
    dst->sh_flags = sh.sh_flags;
    dst->sh_addr = sh.sh_addr;
    dst->sh_offset = sh.sh_offset;
    dst->sh_size = sh.sh_size;
    dst->sh_link = sh.sh_link;
    dst->sh_info = sh.sh_info;
    dst->sh_addralign = sh.sh_addralign;
    dst->sh_entsize = sh.sh_entsize;
    return dst;
}

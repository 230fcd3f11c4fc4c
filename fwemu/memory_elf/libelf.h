// The few libelf calls the image loader makes, for the page, which has no
// libelf: an ELF file already in memory, read in place through <elf.h>'s
// structures, each table checked to lie inside the file. Same names and
// meanings as libelf's, for the one image loader both targets compile.
#pragma once

#include <elf.h>
#include <stddef.h>

enum Elf_Kind { ELF_K_NONE = 0, ELF_K_ELF = 3 };

struct Elf;
struct Elf_Scn;
struct Elf_Data {
    void* d_buf;
    size_t d_size;
};

unsigned elf_version(unsigned version);
Elf* elf_memory(char* image, size_t size);
Elf_Kind elf_kind(Elf* elf);
int elf_end(Elf* elf);
Elf32_Ehdr* elf32_getehdr(Elf* elf);
Elf32_Phdr* elf32_getphdr(Elf* elf);
Elf_Scn* elf_getscn(Elf* elf, size_t index);
Elf_Scn* elf_nextscn(Elf* elf, Elf_Scn* scn);
Elf32_Shdr* elf32_getshdr(Elf_Scn* scn);
Elf_Data* elf_getdata(Elf_Scn* scn, Elf_Data* data);
char* elf_strptr(Elf* elf, size_t section, size_t offset);

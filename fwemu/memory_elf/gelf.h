// libelf's class-independent section header, for the page (see libelf.h).
#pragma once

#include "libelf.h"

typedef Elf64_Shdr GElf_Shdr;

GElf_Shdr* gelf_getshdr(Elf_Scn* scn, GElf_Shdr* dst);

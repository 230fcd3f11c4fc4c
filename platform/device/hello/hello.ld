/* The hello-world's memory: flash at 0 (the vector table first), RAM at
 * 0x10000000 with .data, .bss, the heap above them and the stack from the
 * top down. The symbols are the ones newlib's start-up and sbrk read. */
MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
  RAM   (rwx) : ORIGIN = 0x10000000, LENGTH = 32K
}
ENTRY(_start)
__stack_top = ORIGIN(RAM) + LENGTH(RAM);
__stack = __stack_top;
SECTIONS
{
  .isr_vector ORIGIN(FLASH) : { KEEP(*(.isr_vector)) FILL(0xFFFFFFFF); . = 0x2FC; LONG(0xFFFFFFFF) } > FLASH
  .text : ALIGN(4) { *(.text .text.*) *(.rodata .rodata.*)
    . = ALIGN(4); KEEP(*(.init)) KEEP(*(.fini))
    __preinit_array_start = .; KEEP(*(.preinit_array)) __preinit_array_end = .;
    __init_array_start = .; KEEP(*(SORT(.init_array.*))) KEEP(*(.init_array)) __init_array_end = .;
    __fini_array_start = .; KEEP(*(.fini_array)) __fini_array_end = .;
  } > FLASH
  .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } > FLASH
  .data : ALIGN(4) { __data_start__ = .; *(.data .data.*) . = ALIGN(4); __data_end__ = .; } > RAM AT > FLASH
  __data_load__ = LOADADDR(.data);
  .bss (NOLOAD) : ALIGN(4) { __bss_start__ = .; *(.bss .bss.* COMMON) . = ALIGN(4); __bss_end__ = .; } > RAM
  end = .;
  __end__ = .;
  __heap_limit = __stack_top - 4K;
}

/* Memory layout of the firmware: 256 KB of flash at 0, 32 KB of RAM at
 * 0x10000000. Flash: vector table, code, read-only data (the picture and the
 * font stay here), constructors, then the flash copies of .ramfunc and .data.
 * RAM from the bottom: .ramfunc, .data, .bss (the runtime's heap first), then
 * the stack, which grows down from the top of RAM to __stack_limit. */

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
  RAM   (rwx) : ORIGIN = 0x10000000, LENGTH = 32K
}

ENTRY(Reset_Handler)

__stack_top = ORIGIN(RAM) + LENGTH(RAM);
__crp_word = 0x2FC;
/* The least stack the build accepts; the stack really gets all RAM above .bss. */
__stack_min_size = 4K;

SECTIONS
{
  /* The vector table, then at 0x2FC the code-read-protection word: the boot
     ROM reads it at reset, and some values lock the chip for good. It stays
     erased (0xFFFFFFFF: no protection) and nothing else may land on it; the
     words between the table and it are left erased too. The build checks
     the image's word at 0x2FC (finish_image.cmake). */
  .isr_vector ORIGIN(FLASH) :
  {
    KEEP(*(.isr_vector))
    ASSERT(. <= __crp_word, "the vector table reaches the code-read-protection word at 0x2FC");
    FILL(0xFFFFFFFF);
    . = __crp_word;
    LONG(0xFFFFFFFF)
  } > FLASH

  .text : ALIGN(4)
  {
    *(.text .text.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
  } > FLASH

  .rodata : ALIGN(4)
  {
    /* A build with a strobe wider than the default marks it here
       (panel/strobe_rule.h); the default build has no such section. */
    KEEP(*(.rodata.globe_strobe_mark))
    *(.rodata .rodata.*)
  } > FLASH

  .init_array : ALIGN(4)
  {
    __init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  } > FLASH

  .ARM.exidx : ALIGN(4)
  {
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
  } > FLASH

  /* Code run from RAM (TARGET_HOT_CODE), copied from flash at reset. */
  .ramfunc : ALIGN(4)
  {
    _sramfunc = .;
    *(.ramfunc .ramfunc.*)
    . = ALIGN(4);
    _eramfunc = .;
  } > RAM AT > FLASH
  _siramfunc = LOADADDR(.ramfunc);

  /* Data starts on a fresh 1 KB page, apart from the code: the emulator of
     the desk watches every store into a page that holds code, so the row
     buffer must not share one. Costs the device at most 1 KB of RAM. */
  .data : ALIGN(1024)
  {
    _sdata = .;
    *(.data .data.*)
    . = ALIGN(4);
    _edata = .;
  } > RAM AT > FLASH
  _sidata = LOADADDR(.data);

  /* Kept across a warm start: neither loaded nor zeroed (start_frame_cell.h). */
  .noinit (NOLOAD) : ALIGN(4)
  {
    *(.noinit .noinit.*)
  } > RAM

  .bss (NOLOAD) : ALIGN(8)
  {
    _sbss = .;
    /* The runtime's heap arena (runtime::heap), so its bounds are symbols. */
    __heap_start = .;
    *(.bss._ZN7runtime*heapE)
    __heap_end = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(8);
    _ebss = .;
  } > RAM

  __stack_limit = _ebss;
  _flash_end = LOADADDR(.data) + SIZEOF(.data);

  ASSERT(__heap_end > __heap_start, "the runtime heap (runtime::heap) is not in the heap region")
  ASSERT(__stack_top - __stack_limit >= __stack_min_size, "RAM: less than __stack_min_size left for the stack")

  .ARM.attributes 0 : { *(.ARM.attributes) }
}

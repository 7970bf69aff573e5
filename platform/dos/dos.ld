/* SUMBREL.EXE's small model. The code segment starts at the load segment,
   offset 0; the data group (initialised data, then .bss, the heap and the
   stack) follows it at the next paragraph and is addressed from offset 0 of
   its own segment. tools/mkexe.py puts the MZ header in front: SS is the
   code's paragraph count, so DOS gives DS = SS without a relocation. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

HEAP_SIZE = 8K;
STACK_SIZE = 8K;

SECTIONS
{
    .text 0 : AT(0)
    {
        *(.text.start)
        *(.text .text.*)
    }
    __text_end = .;
    __code_paras = (__text_end + 15) >> 4;

    .data 0 : AT(__code_paras << 4)
    {
        *(.rodata.start)
        *(.rodata .rodata.*)
        *(.data .data.*)
        . = ALIGN(4);
        __init_array_start = .;
        KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
        KEEP(*(.init_array .ctors))
        __init_array_end = .;
    }
    __data_file_end = .;

    .bss (NOLOAD) :
    {
        . = ALIGN(4);
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        __bss_end = .;
    }
    .heap (NOLOAD) :
    {
        __heap_start = .;
        . += HEAP_SIZE;
        __heap_end = .;
    }
    .stack (NOLOAD) :
    {
        . += STACK_SIZE;
        __stack_top = .;
    }
    __dgroup_end = .;
    __dgroup_paras = (__dgroup_end + 15) >> 4;

    /DISCARD/ :
    {
        *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.fini_array .dtors)
    }
}

/* A 16-bit offset reaches 64 KB; SP stays below the top so that no push
   wraps round the segment. */
ASSERT(__text_end <= 0x10000, "SUMBREL.EXE: code passes 64 KB")
ASSERT(__dgroup_end <= 0xFFF0, "SUMBREL.EXE: data, heap and stack pass 64 KB")

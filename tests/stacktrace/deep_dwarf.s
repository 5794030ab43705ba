# A module whose debug information nests far deeper than any compiler writes it: a function inside
# 100,000 namespaces, and a function whose code lies inside 100,000 nested lexical blocks (DWARF 4,
# with .debug_aranges so that libdw finds the unit). Walks of it that recurse once per level run
# out of stack.
        .set    levels, 100000

        .text
        .globl  kelto_deep_namespaces
        .type   kelto_deep_namespaces, @function
kelto_deep_namespaces:
        .rept   15
        nop
        .endr
        ret
        .size   kelto_deep_namespaces, . - kelto_deep_namespaces

        .globl  kelto_deep_blocks
        .type   kelto_deep_blocks, @function
kelto_deep_blocks:
        .rept   15
        nop
        .endr
        ret
        .size   kelto_deep_blocks, . - kelto_deep_blocks
.Ltext_end:

        .section .debug_abbrev, "", @progbits
        .uleb128 1              # the unit
        .uleb128 0x11           # DW_TAG_compile_unit
        .byte   1               # children
        .uleb128 0x03           # DW_AT_name
        .uleb128 0x08           # DW_FORM_string
        .uleb128 0x11           # DW_AT_low_pc
        .uleb128 0x01           # DW_FORM_addr
        .uleb128 0x12           # DW_AT_high_pc
        .uleb128 0x07           # DW_FORM_data8: a length
        .uleb128 0
        .uleb128 0
        .uleb128 2              # a namespace
        .uleb128 0x39           # DW_TAG_namespace
        .byte   1
        .uleb128 0
        .uleb128 0
        .uleb128 3              # a function
        .uleb128 0x2e           # DW_TAG_subprogram
        .byte   1
        .uleb128 0x03           # DW_AT_name
        .uleb128 0x08
        .uleb128 0x11           # DW_AT_low_pc
        .uleb128 0x01
        .uleb128 0x12           # DW_AT_high_pc
        .uleb128 0x07
        .uleb128 0
        .uleb128 0
        .uleb128 4              # a lexical block
        .uleb128 0x0b           # DW_TAG_lexical_block
        .byte   1
        .uleb128 0x11
        .uleb128 0x01
        .uleb128 0x12
        .uleb128 0x07
        .uleb128 0
        .uleb128 0
        .uleb128 0

        .section .debug_info, "", @progbits
.Linfo:
        .long   .Linfo_end - .Linfo_version
.Linfo_version:
        .short  4
        .long   0               # abbreviations at the start of .debug_abbrev
        .byte   8
        .uleb128 1
        .asciz  "deep_dwarf.s"
        .quad   kelto_deep_namespaces
        .quad   .Ltext_end - kelto_deep_namespaces
        .rept   levels
        .uleb128 2
        .endr
        .uleb128 3
        .asciz  "deep_in_namespaces"
        .quad   kelto_deep_namespaces
        .quad   16
        .byte   0               # the function's children
        .rept   levels
        .byte   0               # each namespace's children
        .endr
        .uleb128 3
        .asciz  "deep_in_blocks"
        .quad   kelto_deep_blocks
        .quad   16
        .rept   levels
        .uleb128 4
        .quad   kelto_deep_blocks
        .quad   16
        .endr
        .rept   levels
        .byte   0               # each block's children
        .endr
        .byte   0               # the function's children
        .byte   0               # the unit's children
.Linfo_end:

        .section .debug_aranges, "", @progbits
        .long   .Laranges_end - .Laranges_version
.Laranges_version:
        .short  2
        .long   .Linfo
        .byte   8
        .byte   0
        .long   0               # padding to twice the address size
        .quad   kelto_deep_namespaces
        .quad   .Ltext_end - kelto_deep_namespaces
        .quad   0
        .quad   0
.Laranges_end:

        .section .note.GNU-stack, "", @progbits

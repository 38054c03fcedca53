/* The code and read-only data that every start of omnibin runs or reads (the
   frame's dispatch, its applet table, `sleep` and the number parser it uses),
   placed together right after the program headers and the PLT, so that the
   start touches one window of the file instead of four.  Added to the
   linker's default layout (INSERT); sections it names that a build lacks are
   skipped. */
SECTIONS
{
  .text.ob_start : {
    /* _fini, which the C library's exit calls */
    KEEP (*(SORT_NONE(.fini)))
    *(.text._Z12omnibin_mainiPPc)
    *(.text._ZN12_GLOBAL__N_116dispatch_by_nameEPKcPPc)
    *(.text._Z13applet_lookupPKc)
    *(.text._Z11ob_basenamePKc)
    *(.text._ZN12_GLOBAL__N_114flushed_statusEi)
    *(.text._Z16ob_fflush_stdoutv)
    *(.text._Z10sleep_mainiPPc)
    *(.text._Z6xatoulPKc)
    *(.text._Z12xatoul_rangePKcjj)
    *(.text._ZN12_GLOBAL__N_114parse_unsignedEPKcijj)
    *(.rodata._Z12omnibin_mainiPPc .rodata._Z12omnibin_mainiPPc.str1.1)
    *(.rodata._ZN12_GLOBAL__N_114flushed_statusEi.str1.1)
    *(.rodata._ZN12_GLOBAL__N_116dispatch_by_nameEPKcPPc .rodata._ZN12_GLOBAL__N_116dispatch_by_nameEPKcPPc.str1.1)
    *(.rodata._ZN12_GLOBAL__N_114parse_unsignedEPKcijj)
    *(.rodata._ZN12_GLOBAL__N_1L5tableE)
    *libomnibin_core.a:applets.cpp.o(.rodata.str1.1)
  }
}
INSERT BEFORE .text;

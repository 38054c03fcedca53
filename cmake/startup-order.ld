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

/* The interactive shell on its way to the first prompt and while it waits
   there (start-up, variables, options, signals, job control, the prompt, the
   line editor and its wait for a key), each function with its switch tables,
   strings and local constants, and then the other read-only data it reads,
   right behind the start path: the code of an idle shell then lies in the
   first 64 KiB window of the file, which the start maps anyway, instead of
   six windows.  The C runtime's start code comes first, so that it stays next
   to the start path as it was.  Measured with bench/shell.py (idle RSS) and
   /proc/PID/smaps of the idle shell. */
SECTIONS
{
  .text.ob_shell_idle : {
    *crt1.o(.text)
    *crtbegin*.o(.text)
    *(.text.startup.main)
    *(.text._Z7sh_mainiPPc .rodata._Z7sh_mainiPPc* .rodata._ZZ7sh_mainiPPcE*)
    *(.text._Z15shell_base_initv .rodata._Z15shell_base_initv* .rodata._ZZ15shell_base_initvE*)
    *(.text._Z12scratch_initv .rodata._Z12scratch_initv* .rodata._ZZ12scratch_initvE*)
    *(.text._Z16shell_state_initv .rodata._Z16shell_state_initv* .rodata._ZZ16shell_state_initvE*)
    *(.text._Z12shell_mallocm .rodata._Z12shell_mallocm* .rodata._ZZ12shell_mallocmE*)
    *(.text._Z16scratch_set_markP11ScratchMark .rodata._Z16scratch_set_markP11ScratchMark* .rodata._ZZ16scratch_set_markP11ScratchMarkE*)
    *(.text._Z9vars_initb .rodata._Z9vars_initb* .rodata._ZZ9vars_initbE*)
    *(.text._Z8var_hashPKc .rodata._Z8var_hashPKc* .rodata._ZZ8var_hashPKcE*)
    *(.text._Z15assign_var_textPKcj .rodata._Z15assign_var_textPKcj* .rodata._ZZ15assign_var_textPKcjE*)
    *(.text._ZN12_GLOBAL__N_19find_slotEPKc .rodata._ZN12_GLOBAL__N_19find_slotEPKc* .rodata._ZZN12_GLOBAL__N_19find_slotEPKcE*)
    *(.text._Z15hold_interruptsv .rodata._Z15hold_interruptsv* .rodata._ZZ15hold_interruptsvE*)
    *(.text._Z18release_interruptsv .rodata._Z18release_interruptsv* .rodata._ZZ18release_interruptsvE*)
    *(.text._ZN12_GLOBAL__N_19same_nameEPKcS1_ .rodata._ZN12_GLOBAL__N_19same_nameEPKcS1_* .rodata._ZZN12_GLOBAL__N_19same_nameEPKcS1_E*)
    *(.text._ZN12_GLOBAL__N_19free_textEP8ShellVar .rodata._ZN12_GLOBAL__N_19free_textEP8ShellVar* .rodata._ZZN12_GLOBAL__N_19free_textEP8ShellVarE*)
    *(.text._Z12var_value_ofPKc .rodata._Z12var_value_ofPKc* .rodata._ZZ12var_value_ofPKcE*)
    *(.text._ZN12_GLOBAL__N_113path_callbackEPKc .rodata._ZN12_GLOBAL__N_113path_callbackEPKc* .rodata._ZZN12_GLOBAL__N_113path_callbackEPKcE*)
    *(.text._Z12path_changedPKc .rodata._Z12path_changedPKc* .rodata._ZZ12path_changedPKcE*)
    *(.text._Z10path_valuev .rodata._Z10path_valuev* .rodata._ZZ10path_valuevE*)
    *(.text._Z4itoai .rodata._Z4itoai* .rodata._ZZ4itoaiE*)
    *(.text._Z10assign_varPKcS0_j .rodata._Z10assign_varPKcS0_j* .rodata._ZZ10assign_varPKcS0_jE*)
    *(.text._ZN12_GLOBAL__N_111name_lengthEPKc .rodata._ZN12_GLOBAL__N_111name_lengthEPKc* .rodata._ZZN12_GLOBAL__N_111name_lengthEPKcE*)
    *(.text._Z12lookup_valuePKc .rodata._Z12lookup_valuePKc* .rodata._ZZ12lookup_valuePKcE*)
    *(.text._Z10lookup_varPKc .rodata._Z10lookup_varPKc* .rodata._ZZ10lookup_varPKcE*)
    *(.text._Z12shell_strdupPKc .rodata._Z12shell_strdupPKc* .rodata._ZZ12shell_strdupPKcE*)
    *(.text._Z13parse_optionsPPcbPbS1_ .rodata._Z13parse_optionsPPcbPbS1_* .rodata._ZZ13parse_optionsPPcbPbS1_E*)
    *(.text._Z14set_positionalPPci .rodata._Z14set_positionalPPci* .rodata._ZZ14set_positionalPPciE*)
    *(.text._Z15free_positionalR16PositionalParams .rodata._Z15free_positionalR16PositionalParams* .rodata._ZZ15free_positionalR16PositionalParamsE*)
    *(.text._Z20apply_option_changesv .rodata._Z20apply_option_changesv* .rodata._ZZ20apply_option_changesvE*)
    *(.text._Z27interactive_setting_changedv .rodata._Z27interactive_setting_changedv* .rodata._ZZ27interactive_setting_changedvE*)
    *(.text._Z10set_signali .rodata._Z10set_signali* .rodata._ZZ10set_signaliE*)
    *(.text._Z9flush_allv .rodata._Z9flush_allv* .rodata._ZZ9flush_allvE*)
    *(.text._Z16ob_stdio_pendingP8_IO_FILE .rodata._Z16ob_stdio_pendingP8_IO_FILE* .rodata._ZZ16ob_stdio_pendingP8_IO_FILEE*)
    *(.text._Z10full_writeiPKvm .rodata._Z10full_writeiPKvm* .rodata._ZZ10full_writeiPKvmE*)
    *(.text._Z10safe_writeiPKvm .rodata._Z10safe_writeiPKvm* .rodata._ZZ10safe_writeiPKvmE*)
    *(.text._Z15set_job_controlb .rodata._Z15set_job_controlb* .rodata._ZZ15set_job_controlbE*)
    *(.text._Z16new_line_input_ti .rodata._Z16new_line_input_ti* .rodata._ZZ16new_line_input_tiE*)
    *(.text._Z7xzallocm .rodata._Z7xzallocm* .rodata._ZZ7xzallocmE*)
    *(.text._Z7xmallocm .rodata._Z7xmallocm* .rodata._ZZ7xmallocmE*)
    *(.text._Z14read_eval_loopb .rodata._Z14read_eval_loopb* .rodata._ZZ14read_eval_loopbE*)
    *(.text._Z17show_changed_jobsbi .rodata._Z17show_changed_jobsbi* .rodata._ZZ17show_changed_jobsbiE*)
    *(.text._Z8wait_onebP9JobRecord .rodata._Z8wait_onebP9JobRecord* .rodata._ZZ8wait_onebP9JobRecordE*)
    *(.text._Z10mail_checkv .rodata._Z10mail_checkv* .rodata._ZZ10mail_checkvE*)
    *(.text._Z9path_nextPKcS0_PPcPS0_ .rodata._Z9path_nextPKcS0_PPcPS0_* .rodata._ZZ9path_nextPKcS0_PPcPS0_E*)
    *(.text._Z20scratch_release_markP11ScratchMark .rodata._Z20scratch_release_markP11ScratchMark* .rodata._ZZ20scratch_release_markP11ScratchMarkE*)
    *(.text._Z18parse_command_linei .rodata._Z18parse_command_linei* .rodata._ZZ18parse_command_lineiE*)
    *(.text._Z13choose_prompti .rodata._Z13choose_prompti* .rodata._ZZ13choose_promptiE*)
    *(.text._ZN12_GLOBAL__N_110read_tokenEv .rodata._ZN12_GLOBAL__N_110read_tokenEv* .rodata._ZZN12_GLOBAL__N_110read_tokenEvE*)
    *(.text._Z10scan_tokenv .rodata._Z10scan_tokenv* .rodata._ZZ10scan_tokenvE*)
    *(.text._Z14read_char_slowv .rodata._Z14read_char_slowv* .rodata._ZZ14read_char_slowvE*)
    *(.text._Z21interactive_read_linePKcPci .rodata._Z21interactive_read_linePKcPci* .rodata._ZZ21interactive_read_linePKcPciE*)
    *(.text._Z15read_line_inputPKcPciP12line_input_t .rodata._Z15read_line_inputPKcPciP12line_input_t* .rodata._ZZ15read_line_inputPKcPciP12line_input_tE*)
    *(.text._ZN12_GLOBAL__N_111has_historyERKNS_6editorE*)
    *(.text._Z25get_terminal_width_heightiPiS_ .rodata._Z25get_terminal_width_heightiPiS_* .rodata._ZZ25get_terminal_width_heightiPiS_E*)
    *(.text._ZN12_GLOBAL__N_17out_strERNS_6editorEPKc .rodata._ZN12_GLOBAL__N_17out_strERNS_6editorEPKc* .rodata._ZZN12_GLOBAL__N_17out_strERNS_6editorEPKcE*)
    *(.text._ZN12_GLOBAL__N_18out_charERNS_6editorEc .rodata._ZN12_GLOBAL__N_18out_charERNS_6editorEc* .rodata._ZZN12_GLOBAL__N_18out_charERNS_6editorEcE*)
    *(.text._ZN12_GLOBAL__N_18read_keyERNS_6editorEPh .rodata._ZN12_GLOBAL__N_18read_keyERNS_6editorEPh* .rodata._ZZN12_GLOBAL__N_18read_keyERNS_6editorEPhE*)
    *(.text._ZN12_GLOBAL__N_19out_flushERNS_6editorE .rodata._ZN12_GLOBAL__N_19out_flushERNS_6editorE* .rodata._ZZN12_GLOBAL__N_19out_flushERNS_6editorEE*)
    *libomnibin_core.a:vars.cpp.o(.rodata.str1.1)
    *(.rodata.ob_PATH_root_path)
    *libomnibin_core.a:options.cpp.o(.rodata.str1.1)
    *(.rodata.ob_banner)
  }
}
INSERT BEFORE .text;

/* The shell's globals that its start and its wait at the prompt write, at
   the head of the zeroed data where the page of the initialised data holds
   them (rather than in two pages of their own further on). */
SECTIONS
{
  .bss.ob_shell_idle : {
    *(.bss.shell_scratch)
    *(.bss.shell_input)
    *(.bss.shell_parser)
    *(.bss.shell_vars)
    *(.bss.shell_eval)
    *(.bss.shell_exec)
    *(.bss.shell_jobs)
    *(.bss.shell_start)
    *(.bss.interrupt_hold)
    *(.bss.interrupt_pending)
    *(.bss._ZZ4itoaiE3buf)
    *(.bss._ZN12_GLOBAL__N_110line_stateE)
    *(.bss._ZN12_GLOBAL__N_114window_changedE)
  }
}
INSERT BEFORE .bss;

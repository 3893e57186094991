# Link options for the programs that run for days on servers (`farwick`, `farwick-remote`).
# Measured in bench/RESULTS.md: together they take the idle headless program from 13.8 to
# about 11.4 MiB resident.
function(farwick_lean_program target)
  # GnuTLS, loaded with libcurl but never used, skips its set-up (see the file's comment).
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/platform/skip_unused_tls_init.c)
  target_link_options(${target} PRIVATE -Wl,--export-dynamic-symbol=_gnutls_global_init_skip
                      -Wl,--gc-sections)
  # Only the parts of the C++ runtime the program uses, not the whole shared library with its
  # start-up; it also lets the plain executable run where the system's libstdc++ is older.
  # Not with the sanitizers, whose runtimes replace operator new and delete.
  if(NOT (FARWICK_SANITIZE OR FARWICK_TSAN OR FARWICK_FUZZ))
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

# Debian's hardening flags in every optimised build, so the programs a package carries have them
# whichever way the package was made.
option(QPIX_HARDEN "Build optimised configurations with Debian's hardening flags" ON)
if(QPIX_HARDEN)
    set(qpix_optimised $<NOT:$<CONFIG:Debug>>)
    # _FORTIFY_SOURCE needs optimisation; the sanitizers check the same calls more closely. Undefining it
    # first keeps a toolchain's own default from clashing with ours.
    if(NOT QPIX_SANITIZE)
        add_compile_options("$<${qpix_optimised}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
    endif()
    add_compile_options($<${qpix_optimised}:-fstack-protector-strong>)
    add_link_options($<${qpix_optimised}:LINKER:-z,relro,-z,now>)
endif()

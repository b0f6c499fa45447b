# Every build made from these files is hardened as the Debian package is:
# position-independent executables, full RELRO with every symbol bound at
# load, a stack that cannot execute, stack protector and stack clash probes,
# control-flow protection, and fortified C library calls where the compiler
# optimises. Eager binding also keeps secrets off the stack: the dynamic
# linker's lazy resolver saves the vector registers in a frame of its own at
# the first call of each function, and after a vector memmove those registers
# still hold the bytes just moved, key bytes among them, in a frame nothing
# wipes. A flag the toolchain cannot apply fails the configuration, except
# two that older compilers lack, which are left out with a note.
include(CheckCCompilerFlag)
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)

# With CMAKE_POSITION_INDEPENDENT_CODE, executables link with -pie only once
# the toolchain is known to support it.
check_pie_supported(LANGUAGES C CXX)
if(NOT CMAKE_C_LINK_PIE_SUPPORTED OR NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
  message(FATAL_ERROR "hardening: the toolchain cannot link position-independent executables")
endif()

# jfv_hardening_compile_option(FLAG REQUIRED|OPTIONAL): FLAG on every C and
# C++ compile whose compiler takes it.
function(jfv_hardening_compile_option flag need)
  string(MAKE_C_IDENTIFIER "JFV_HARDENING${flag}" result)
  check_c_compiler_flag(${flag} ${result}_C)
  check_cxx_compiler_flag(${flag} ${result}_CXX)
  foreach(language C CXX)
    if(${result}_${language})
      add_compile_options($<$<COMPILE_LANGUAGE:${language}>:${flag}>)
    elseif(need STREQUAL "REQUIRED")
      message(FATAL_ERROR "hardening: the ${language} compiler does not take ${flag}")
    else()
      message(STATUS "hardening: the ${language} compiler does not take ${flag}; left out")
    endif()
  endforeach()
endfunction()

jfv_hardening_compile_option(-fstack-protector-strong REQUIRED)
jfv_hardening_compile_option(-fstack-clash-protection REQUIRED)
jfv_hardening_compile_option(-fcf-protection REQUIRED)
# Locals start zeroed and used registers are cleared on return, so neither a
# dead frame nor a register left behind carries what a function handled.
jfv_hardening_compile_option(-ftrivial-auto-var-init=zero OPTIONAL)
jfv_hardening_compile_option(-fzero-call-used-regs=used OPTIONAL)

foreach(flag "LINKER:-z,relro,-z,now" "LINKER:-z,noexecstack")
  string(MAKE_C_IDENTIFIER "JFV_HARDENING_${flag}" result)
  check_linker_flag(CXX "${flag}" ${result})
  if(NOT ${result})
    message(FATAL_ERROR "hardening: the linker does not take ${flag}")
  endif()
  add_link_options("${flag}")
endforeach()

# Only where the compiler optimises: glibc warns without optimisation, an
# error under JFV_WERROR. Left out of the sanitizer builds, the fuzz build
# among them: AddressSanitizer checks the C library calls it intercepts, and
# their fortified variants would go past it. A level the caller's flags set
# already (the package build's) stands as given.
if(NOT JFV_SANITIZE AND NOT "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "_FORTIFY_SOURCE")
  add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()

# The hardening that Debian's build flags apply (hardening=+all), plus the
# stack-clash and control-flow protection of newer toolchains, for every
# target of a Linux build; HIFLIP_STATIC_PIE links one self-contained
# executable that runs whatever the C library, position-independent where
# the toolchain's C library allows it.
option(HIFLIP_HARDENING "Build with stack protector, fortify, RELRO, BIND_NOW and PIE" OFF)
option(HIFLIP_STATIC_PIE "Link the tool as a static executable, position-independent where the C library allows" OFF)

# CMake links executables as PIE only once the check has run.
if((HIFLIP_HARDENING OR HIFLIP_STATIC_PIE) AND NOT WIN32)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported()
endif()

if(HIFLIP_HARDENING AND NOT WIN32)
  add_compile_options(-fstack-protector-strong -fstack-clash-protection)
  # Fortify works only on optimised code, and a distribution's own flags
  # may already choose its level.
  if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  endif()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
    add_compile_options(-fcf-protection)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    add_compile_options(-mbranch-protection=standard)
  endif()
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()

if(HIFLIP_STATIC_PIE AND NOT WIN32)
  # A C library built without static-pie has no start file for it
  # (rcrt1.o): Debian 12's for armhf, s390x and riscv64. There the tool is
  # linked static at a fixed address, still with RELRO and no lazy binding,
  # since a static program binds nothing at run time.
  include(CheckLinkerFlag)
  check_linker_flag(CXX -static-pie HIFLIP_LINKS_STATIC_PIE)
  # CMake's own PIE link flag would come last and undo -static-pie.
  if(HIFLIP_LINKS_STATIC_PIE)
    set(CMAKE_CXX_LINK_OPTIONS_PIE -static-pie)
  else()
    message(STATUS "The C library has no static-pie start file: linking static, not position-independent")
    set(CMAKE_CXX_LINK_OPTIONS_PIE -static)
  endif()
endif()

# The common part of the Linux cross toolchains: Debian's cross compilers
# for `hiflip_triplet`, the target's libraries and headers from its sysroot,
# and its programs run under `hiflip_qemu`, which takes the loader and
# libraries of a dynamic one from that sysroot, with `hiflip_qemu_options`
# if any. Each toolchain file sets the names and includes this; one without
# `hiflip_qemu` is for code that this machine runs itself, where the kernel
# allows it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${hiflip_processor})
set(CMAKE_C_COMPILER ${hiflip_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${hiflip_triplet}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${hiflip_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
if(hiflip_qemu)
  find_program(HIFLIP_QEMU_${hiflip_processor} ${hiflip_qemu} REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HIFLIP_QEMU_${hiflip_processor}} ${hiflip_qemu_options} -L ${CMAKE_FIND_ROOT_PATH})
  return()
endif()
# Code of this machine's 32-bit half, run as it is: the target's own loader
# tells whether the kernel starts such programs. One that refuses them
# (Exec format error) leaves the reason in HIFLIP_TARGET_UNABLE, and each
# test suite is one skipped test that prints it; any other failure stops
# the configuration. bash, unlike execvp and dash, reports a refused binary
# instead of reading it as a shell script.
set(hiflip_loader ${CMAKE_FIND_ROOT_PATH}/lib/ld-linux.so.2)
execute_process(COMMAND env LC_ALL=C bash -c "exec \"$0\" --version" ${hiflip_loader}
  RESULT_VARIABLE started OUTPUT_QUIET ERROR_VARIABLE refusal)
unset(HIFLIP_TARGET_UNABLE)
if(started EQUAL 126 AND refusal MATCHES "Exec format error")
  set(HIFLIP_TARGET_UNABLE "this machine's kernel refuses 32-bit programs, so ${hiflip_loader} cannot start")
elseif(NOT started EQUAL 0)
  message(FATAL_ERROR "${hiflip_loader} --version failed (${started}): ${refusal}")
endif()

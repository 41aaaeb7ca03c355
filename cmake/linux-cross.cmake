# The common part of the Linux cross toolchains: Debian's cross compilers
# for `hiflip_triplet`, the target's libraries and headers from its sysroot,
# and its programs run under `hiflip_qemu`, which takes the loader and
# libraries of a dynamic one from that sysroot. Each toolchain file sets the
# three names and includes this.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${hiflip_processor})
set(CMAKE_C_COMPILER ${hiflip_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${hiflip_triplet}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${hiflip_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
find_program(HIFLIP_QEMU_${hiflip_processor} ${hiflip_qemu} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${HIFLIP_QEMU_${hiflip_processor}} -L ${CMAKE_FIND_ROOT_PATH})

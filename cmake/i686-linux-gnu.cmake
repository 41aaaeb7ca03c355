# 32-bit x86 Linux (i386, built for i686): the 32-bit build that this
# machine runs itself, with no emulator.
set(hiflip_processor i686)
set(hiflip_triplet i686-linux-gnu)
set(hiflip_qemu "")
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

# 64-bit ARM Linux (aarch64).
set(hiflip_processor aarch64)
set(hiflip_triplet aarch64-linux-gnu)
set(hiflip_qemu qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

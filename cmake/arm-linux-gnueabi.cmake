# 32-bit ARM Linux, EABI with soft float (armel: ARMv5TE and later).
set(hiflip_processor armv5tel)
set(hiflip_triplet arm-linux-gnueabi)
set(hiflip_qemu qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

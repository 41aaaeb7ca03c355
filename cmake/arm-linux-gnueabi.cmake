# 32-bit ARM Linux, EABI with soft float (armel: ARMv5TE and later), run
# on QEMU's ARM926 (ARMv5TEJ), where an instruction of a later ARM traps.
set(hiflip_processor armv5tel)
set(hiflip_triplet arm-linux-gnueabi)
set(hiflip_qemu qemu-arm)
set(hiflip_qemu_options -cpu arm926)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

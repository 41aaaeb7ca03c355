# Checks a Windows executable: a console program of the expected format that
# imports from the system's KERNEL32.dll and msvcrt.dll only.
#   cmake -DIMAGE=hiflip.exe -DFORMAT=pei-i386 -DOBJDUMP=objdump -P check_pe.cmake
execute_process(COMMAND ${OBJDUMP} -p ${IMAGE} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} could not read ${IMAGE}")
endif()
if(NOT dump MATCHES "file format ${FORMAT}\n")
  message(FATAL_ERROR "${IMAGE} is not ${FORMAT}")
endif()
if(NOT dump MATCHES "Subsystem[ \t]+00000003")
  message(FATAL_ERROR "${IMAGE} is not a console program")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
list(SORT imports)
if(NOT imports STREQUAL "DLL Name: KERNEL32.dll;DLL Name: msvcrt.dll")
  message(FATAL_ERROR "${IMAGE} imports ${imports}")
endif()
message(STATUS "${IMAGE}: ${FORMAT} console, imports ${imports}")

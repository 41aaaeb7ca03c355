# Finds Wine's 32-bit loader and starts it once. A kernel without 32-bit
# support refuses to run it (Exec format error); then HIFLIP_WINE32_UNABLE
# holds that reason and each 32-bit test suite is one skipped test that
# prints it. Any other failure stops the configuration: a broken Wine is
# never taken for such a machine.
find_program(HIFLIP_WINE32 wine PATHS /usr/lib/wine /usr/lib32/wine NO_DEFAULT_PATH REQUIRED)
# bash, unlike execvp and dash, reports a refused binary instead of reading
# it as a shell script.
execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C bash -c "exec \"$0\" --version" ${HIFLIP_WINE32}
  RESULT_VARIABLE started OUTPUT_QUIET ERROR_VARIABLE refusal)
# A 32-bit ELF header: the file is the loader, not a damaged install.
file(READ ${HIFLIP_WINE32} header LIMIT 5 HEX)
unset(HIFLIP_WINE32_UNABLE)
if(started EQUAL 126 AND refusal MATCHES "Exec format error" AND header STREQUAL "7f454c4601")
  set(HIFLIP_WINE32_UNABLE "this machine's kernel refuses 32-bit programs, so ${HIFLIP_WINE32} cannot start")
  message(WARNING "The 32-bit Windows tests are skipped: ${HIFLIP_WINE32_UNABLE}")
elseif(NOT started EQUAL 0)
  message(FATAL_ERROR "${HIFLIP_WINE32} --version failed (${started}): ${refusal}")
endif()

# Registers NAME as a test that prints why the 32-bit tests cannot run here
# and counts as skipped; extra arguments are further test properties.
function(hiflip_wine32_skipped name)
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "Skipped: ${HIFLIP_WINE32_UNABLE}")
  set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "^Skipped: " ${ARGN})
endfunction()

# Warnings for the project's own targets, linked PRIVATE so they never leak
# into a consumer; HIFLIP_WERROR turns them into errors.
option(HIFLIP_WERROR "Treat warnings as errors" OFF)

add_library(hiflip_warnings INTERFACE)
target_compile_options(hiflip_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  $<$<BOOL:${HIFLIP_WERROR}>:-Werror>)

# Install-time part of Install.cmake, run after every other rule: each ELF file installed below
# the prefix is stripped as Debian strips a package's programs, its debug information kept in
# the build folder by build ID (BUILD/debug/usr/lib/debug/.build-id/xx/rest.debug, where gdb
# looks with debug-file-directory set to BUILD/debug/usr/lib/debug); then the bundle's release
# manifest is made again from the stripped files, so that its digests hold for what is shipped.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(debugRoot "${TAVRIN_BINARY_DIR}/debug/usr/lib/debug/.build-id")

function(tavrin_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}: ${status} ${err}")
  endif()
  set(tavrin_out "${out}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE candidates LIST_DIRECTORIES false "${root}/bin/*" "${root}/lib/tavrin/*")
foreach(file ${candidates})
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  # Already stripped (an install over an earlier one that left it in place): its debug file
  # stays as it is.
  tavrin_run("${TAVRIN_READELF}" --section-headers "${file}")
  if(NOT tavrin_out MATCHES "\\.symtab")
    continue()
  endif()
  tavrin_run("${TAVRIN_READELF}" --notes "${file}")
  if(NOT tavrin_out MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${file} has no build ID to keep its debug information by")
  endif()
  set(debug "${debugRoot}/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
  get_filename_component(debugDir "${debug}" DIRECTORY)
  file(MAKE_DIRECTORY "${debugDir}")
  tavrin_run("${TAVRIN_OBJCOPY}" --only-keep-debug --compress-debug-sections "${file}" "${debug}")
  tavrin_run("${TAVRIN_STRIP}" --remove-section=.comment --remove-section=.note "${file}")
endforeach()

tavrin_run("${TAVRIN_RELEASE_MANIFEST}" "${root}/lib/tavrin/Tavrin.app" ${TAVRIN_MANIFEST_ARGS})

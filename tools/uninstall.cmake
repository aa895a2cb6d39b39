# SPDX-License-Identifier: MIT
# Removes every file that make install recorded for this DESTDIR, and the
# folders of Kivora's own that are left empty; then the record itself.
#   cmake -DRECORDS=build/kivora-installed -P tools/uninstall.cmake
string(MD5 key "$ENV{DESTDIR}")
set(record "${RECORDS}/${key}.txt")
if(NOT EXISTS "${record}")
  message(FATAL_ERROR "nothing to uninstall: make install has recorded nothing with DESTDIR=$ENV{DESTDIR} in ${RECORDS}")
endif()
file(STRINGS "${record}" files REGEX "^/")
foreach(f IN LISTS files)
  if(EXISTS "${f}" OR IS_SYMLINK "${f}")
    file(REMOVE "${f}")
    message(STATUS "Removed ${f}")
  endif()
  get_filename_component(dir "${f}" DIRECTORY)
  if(dir MATCHES "/kivora$")
    file(GLOB left "${dir}/*")
    if(NOT left)
      file(REMOVE_RECURSE "${dir}")
    endif()
  endif()
endforeach()
file(REMOVE "${record}")

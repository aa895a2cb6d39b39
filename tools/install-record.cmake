# SPDX-License-Identifier: MIT
# Adds what one make install wrote to its own record. install_manifest.txt
# is rewritten by every later install of the build folder (cmake --install,
# a package build), so make uninstall reads this record instead: one per
# DESTDIR, holding the full paths, written whole.
#   cmake -DMANIFEST=build/install_manifest.txt -DRECORDS=build/kivora-installed -P tools/install-record.cmake
string(MD5 key "$ENV{DESTDIR}")
set(record "${RECORDS}/${key}.txt")
set(paths "")
if(EXISTS "${record}")
  # An earlier install under the same DESTDIR (another PREFIX, say) stays
  # recorded: uninstalling removes both.
  file(STRINGS "${record}" paths REGEX "^/")
endif()
file(STRINGS "${MANIFEST}" files)
foreach(f IN LISTS files)
  list(APPEND paths "$ENV{DESTDIR}${f}")
endforeach()
list(REMOVE_DUPLICATES paths)
list(JOIN paths "\n" text)
file(MAKE_DIRECTORY "${RECORDS}")
file(WRITE "${record}.part" "# what make install wrote with DESTDIR=$ENV{DESTDIR}\n${text}\n")
file(RENAME "${record}.part" "${record}")

# SPDX-License-Identifier: MIT
# Installs what kivora-inputd needs outside the prefix: its units, its user
# (sysusers.d) and its polkit action. Run by cmake --install (make install,
# a package build) after the install(CODE) that sets KIVORA_*.
#
# A /usr install (the package) puts the units and the user in the vendor
# folders; any other prefix (make install's /usr/local, /opt/...) in the
# administrator's, which systemd reads first: a local install then takes
# over from a package's without writing over its files, and uninstalling it
# gives the package's back. polkit reads actions from one folder only,
# whatever the prefix; an identical action already there (a package's) is
# left as it is and not recorded, so that make uninstall keeps it.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unitdir "${KIVORA_VENDOR_UNITDIR}")
  set(sysusersdir "${KIVORA_VENDOR_SYSUSERSDIR}")
else()
  set(unitdir /etc/systemd/system)
  set(sysusersdir /etc/sysusers.d)
endif()

set(KIVORA_INPUTD_PATH "${CMAKE_INSTALL_PREFIX}/${KIVORA_LIBEXECDIR}/kivora/kivora-inputd")
string(MD5 key "${CMAKE_INSTALL_PREFIX}")
set(made "${KIVORA_BINARY_DIR}/inputd-units/${key}")
file(READ "${KIVORA_SOURCE_DIR}/data/systemd/kivora-inputd.service.in" template)
string(CONFIGURE "${template}" service @ONLY)
file(WRITE "${made}/kivora-inputd.service" "${service}")

file(INSTALL DESTINATION "${unitdir}" TYPE FILE
     FILES "${KIVORA_SOURCE_DIR}/data/systemd/kivora-inputd.socket" "${made}/kivora-inputd.service")
file(INSTALL DESTINATION "${sysusersdir}" TYPE FILE FILES "${KIVORA_SOURCE_DIR}/data/sysusers/kivora-inputd.conf")

set(actions /usr/share/polkit-1/actions)
set(policy "${KIVORA_POLICY}")
set(there "$ENV{DESTDIR}${actions}/org.kivora.inputd.policy")
set(same FALSE)
if(EXISTS "${there}")
  file(SHA256 "${there}" a)
  file(SHA256 "${policy}" b)
  if(a STREQUAL b)
    set(same TRUE)
  endif()
endif()
if(same)
  message(STATUS "Kept, already there: ${there}")
else()
  file(INSTALL DESTINATION "${actions}" TYPE FILE FILES "${policy}")
endif()

# Installs what kivora-inputd needs outside the prefix: its units, its user
# (sysusers.d), its polkit action and rule. Run by cmake --install (make install,
# a package build) after the install(CODE) that sets KIVORA_*.
#
# A /usr install (the package) puts the units and the user in the vendor
# folders; any other prefix (make install's /usr/local, /opt/...) in the
# administrator's, which systemd reads first: a local install then takes
# over from a package's without writing over its files, and uninstalling it
# gives the package's back. polkit reads actions and its vendors' rules
# from one folder each, whatever the prefix; an identical file already there
# (a package's) is left as it is and not recorded, so that make uninstall
# keeps it.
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
file(READ "${KIVORA_SOURCE_DIR}/data/systemd/kivora-inputd@.service.in" template)
string(CONFIGURE "${template}" service @ONLY)
file(WRITE "${made}/kivora-inputd@.service" "${service}")

file(INSTALL DESTINATION "${unitdir}" TYPE FILE
     FILES "${KIVORA_SOURCE_DIR}/data/systemd/kivora-inputd.socket" "${made}/kivora-inputd@.service")
file(INSTALL DESTINATION "${sysusersdir}" TYPE FILE FILES "${KIVORA_SOURCE_DIR}/data/sysusers/kivora-inputd.conf")

# polkit's action, and its rule for callers outside any login session
# (data/polkit/60-kivora-inputd.rules says why).
# A macro, not a function: what file(INSTALL) records for the install
# manifest lives in the calling scope.
macro(kivora_install_polkit folder file)
  set(there "$ENV{DESTDIR}${folder}/${file}")
  set(ours "${KIVORA_SOURCE_DIR}/data/polkit/${file}")
  set(same FALSE)
  if(EXISTS "${there}")
    file(SHA256 "${there}" a)
    file(SHA256 "${ours}" b)
    if(a STREQUAL b)
      set(same TRUE)
    endif()
  endif()
  if(same)
    message(STATUS "Kept, already there: ${there}")
  else()
    file(INSTALL DESTINATION "${folder}" TYPE FILE FILES "${ours}")
  endif()
endmacro()
kivora_install_polkit(/usr/share/polkit-1/actions org.kivora.inputd.policy)
kivora_install_polkit(/usr/share/polkit-1/rules.d 60-kivora-inputd.rules)

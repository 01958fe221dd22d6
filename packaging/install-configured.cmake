# Runs at install time (set up by packaging/CMakeLists.txt): fills the
# installed paths into the set-up script and the units.
foreach(d BINDIR SBINDIR DATADIR DOCDIR UNITDIR)
  if(IS_ABSOLUTE "${GW_${d}}")
    set(GW_FULL_${d} "${GW_${d}}")
  else()
    set(GW_FULL_${d} "${CMAKE_INSTALL_PREFIX}/${GW_${d}}")
  endif()
endforeach()
file(READ "${GW_SRC}/layout.sh" GW_LAYOUT_SH)
configure_file("${GW_SRC}/smsgw-host-setup.in" "${GW_OUT}/smsgw-host-setup" @ONLY)
foreach(unit msghub inboxkeeper apigate)
  configure_file("${GW_SRC}/systemd/${unit}.service.in" "${GW_OUT}/${unit}.service" @ONLY)
endforeach()
file(INSTALL DESTINATION "${GW_FULL_SBINDIR}" TYPE PROGRAM FILES "${GW_OUT}/smsgw-host-setup")
file(INSTALL DESTINATION "${GW_FULL_UNITDIR}" TYPE FILE
     FILES "${GW_OUT}/msghub.service" "${GW_OUT}/inboxkeeper.service" "${GW_OUT}/apigate.service")

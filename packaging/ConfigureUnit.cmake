# Run at install time: writes the unit for the prefix being installed to.
# In: STS_UNIT_IN, STS_UNIT_OUT, CMAKE_INSTALL_PREFIX.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(sysconf /etc)
else()
  set(sysconf ${CMAKE_INSTALL_PREFIX}/etc)
endif()
set(STS_INSTALL_BINDIR ${CMAKE_INSTALL_PREFIX}/bin)
set(STS_CONFIG_FILE ${sysconf}/sip-tunnel-server/sip-tunnel-server.conf)
configure_file(${STS_UNIT_IN} ${STS_UNIT_OUT} @ONLY)

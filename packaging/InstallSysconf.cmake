# Run at install time: writes the unit for the prefix being installed to and
# places the config file and the logrotate rules under its etc/ (/etc for the
# prefix /usr). An existing config or rules file is the operator's and is
# kept; the Debian package makes both conffiles, which dpkg looks after.
# In: STS_UNIT_IN, STS_UNIT_OUT, STS_CONFIG_IN, STS_LOGROTATE_IN,
# CMAKE_INSTALL_PREFIX (and DESTDIR from the environment).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(sysconf /etc)
else()
  set(sysconf ${CMAKE_INSTALL_PREFIX}/etc)
endif()
set(STS_INSTALL_BINDIR ${CMAKE_INSTALL_PREFIX}/bin)
set(STS_CONFIG_FILE ${sysconf}/sip-tunnel-server/sip-tunnel-server.conf)
configure_file(${STS_UNIT_IN} ${STS_UNIT_OUT} @ONLY)

function(sts_install_kept source directory name)
  if(EXISTS "$ENV{DESTDIR}${directory}/${name}")
    message(STATUS "Kept: $ENV{DESTDIR}${directory}/${name} (the new one is ${source})")
    return()
  endif()
  file(INSTALL DESTINATION "${directory}" TYPE FILE RENAME "${name}" FILES "${source}")
endfunction()
sts_install_kept("${STS_CONFIG_IN}" "${sysconf}/sip-tunnel-server" sip-tunnel-server.conf)
sts_install_kept("${STS_LOGROTATE_IN}" "${sysconf}/logrotate.d" sip-tunnel-server)

# Install-time part of install.cmake: the files whose content or place depends on the prefix given
# to `cmake --install` (or used by CPack), which is only known now. DESTDIR is honoured by
# file(INSTALL) itself.

string(REGEX REPLACE "(.)/+$" "\\1" _prefix "${CMAKE_INSTALL_PREFIX}")
if(_prefix STREQUAL "/usr")
  set(_sysconfdir "/etc")
else()
  set(_sysconfdir "${_prefix}/etc")
endif()

# The systemd unit, naming the installed binary and configuration file.
set(NODE_CLIENT_BINARY "${_prefix}/${NODE_CLIENT_BINDIR}/node-client")
set(NODE_CLIENT_CONFIG "${_sysconfdir}/node-client/config.yaml")
set(NODE_CLIENT_TOKEN "${_sysconfdir}/node-client/token")
file(MAKE_DIRECTORY "${NODE_CLIENT_STAGE_DIR}")
configure_file("${NODE_CLIENT_PACKAGING_DIR}/node-client.service.in"
               "${NODE_CLIENT_STAGE_DIR}/node-client.service" @ONLY)
file(INSTALL DESTINATION "${_prefix}/lib/systemd/system" TYPE FILE
     FILES "${NODE_CLIENT_STAGE_DIR}/node-client.service")

# The man page, compressed as Debian keeps them (-n: no name or time stamp, so the bytes are stable).
execute_process(COMMAND gzip -9nc "${NODE_CLIENT_PACKAGING_DIR}/node-client.1"
                OUTPUT_FILE "${NODE_CLIENT_STAGE_DIR}/node-client.1.gz"
                RESULT_VARIABLE _gzip_status)
if(NOT _gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip of the man page failed: ${_gzip_status}")
endif()
file(INSTALL DESTINATION "${_prefix}/${NODE_CLIENT_MANDIR}/man1" TYPE FILE
     FILES "${NODE_CLIENT_STAGE_DIR}/node-client.1.gz")

# The package's documentation: the copyright file, and the changelog naming this build, compressed.
execute_process(COMMAND gzip -9nc "${NODE_CLIENT_BUILD_INFO_DIR}/changelog"
                OUTPUT_FILE "${NODE_CLIENT_STAGE_DIR}/changelog.gz" RESULT_VARIABLE _gzip_status)
if(NOT _gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip of the changelog failed: ${_gzip_status}")
endif()
file(INSTALL DESTINATION "${_prefix}/${NODE_CLIENT_DOCDIR}" TYPE FILE
     FILES "${NODE_CLIENT_PACKAGING_DIR}/copyright" "${NODE_CLIENT_STAGE_DIR}/changelog.gz")
file(INSTALL DESTINATION "${_prefix}/share/lintian/overrides" TYPE FILE
     FILES "${NODE_CLIENT_PACKAGING_DIR}/lintian-overrides" RENAME node-client)

# The service's configuration file: the service's own copy (no live hub, no token), readable by its
# owner only since a token may still be put there. An existing one (edited) is never overwritten by a
# later install; in the package it is a conffile and dpkg looks after it.
if(EXISTS "$ENV{DESTDIR}${NODE_CLIENT_CONFIG}")
  message(STATUS "Keeping: $ENV{DESTDIR}${NODE_CLIENT_CONFIG}")
else()
  file(INSTALL DESTINATION "${_sysconfdir}/node-client" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE
       FILES "${NODE_CLIENT_PACKAGING_DIR}/config.yaml")
endif()

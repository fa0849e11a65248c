# Install rules and the Debian package.
#
#   cmake --install build --strip --prefix /usr/local     (what `make install PREFIX=... DESTDIR=...` runs)
#   cpack --config build/CPackConfig.cmake                (what `make package` runs: build/node-client_1.0.0+git<n>.<hash>_amd64.deb)
#
# Installed, below the prefix P (the package uses /usr):
#   P/bin/node-client                                 stripped
#   P/share/man/man1/node-client.1.gz
#   P/share/doc/node-client/examples/config.yaml      the example, for reference
#   P/share/doc/node-client/copyright, changelog.gz   the changelog names the build
#   P/share/lintian/overrides/node-client             the two lintian findings that are meant so
#   P/lib/systemd/system/node-client.service          runs P/bin/node-client -config E/node-client/config.yaml
#                                                     with the token from E/node-client/token
#   E/node-client/config.yaml                         the service's copy (packaging/config.yaml), mode 0600;
#                                                     kept when it exists already
# where E is /etc for the prefix /usr and P/etc for any other prefix (the GNU rule). The unit and
# the configuration path depend on the prefix given at install time, so they are written then.

include(GNUInstallDirs)

set(NODE_CLIENT_PACKAGING_DIR "${CMAKE_CURRENT_LIST_DIR}")

install(TARGETS node-client RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/config.example.yaml"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/node-client/examples" RENAME config.yaml)

install(CODE "
  set(NODE_CLIENT_PACKAGING_DIR \"${NODE_CLIENT_PACKAGING_DIR}\")
  set(NODE_CLIENT_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(NODE_CLIENT_STAGE_DIR \"${CMAKE_CURRENT_BINARY_DIR}/packaging\")
  set(NODE_CLIENT_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(NODE_CLIENT_MANDIR \"${CMAKE_INSTALL_MANDIR}\")
  set(NODE_CLIENT_DOCDIR \"${CMAKE_INSTALL_DATAROOTDIR}/doc/node-client\")
  set(NODE_CLIENT_BUILD_INFO_DIR \"${BUILD_INFO_DIR}\")
")
install(SCRIPT "${NODE_CLIENT_PACKAGING_DIR}/install_files.cmake")

# --- Debian package ---------------------------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME node-client)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "node-client")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "attaches this machine to a hub service beside a local HTTP gateway")
set(CPACK_PACKAGE_DESCRIPTION
"node-client keeps a WebSocket tunnel to the hub and performs each request that
arrives on it against the local gateway, serves a loopback HTTP relay through
which local programs reach the hub's calls with the node token added, and posts
a heartbeat to the hub every few seconds.
The package installs a hardened systemd unit that runs it as the system user
node-client with /etc/node-client/config.yaml and the token in
/etc/node-client/token; the service is not enabled until a token is there.")
# The .deb is built from an install with DESTDIR, so the install rules see the prefix /usr itself
# (and write /usr/bin/node-client into the unit) and /etc lands in the package as /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "node-client maintainers <maintainers@node-client.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Shared-library dependencies are computed by dpkg-shlibdeps (libssl3, libyaml-0-2, zlib1g,
# libstdc++6, ...); adduser is for the maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${NODE_CLIENT_PACKAGING_DIR}/deb/conffiles;${NODE_CLIENT_PACKAGING_DIR}/deb/postinst;${NODE_CLIENT_PACKAGING_DIR}/deb/prerm;${NODE_CLIENT_PACKAGING_DIR}/deb/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The version names the build (1.0.0+git<commits>.<hash>), so that each build upgrades the one before;
# CPack reads it when it runs, as the last build wrote it.
set(CPACK_PROJECT_CONFIG_FILE "${BUILD_INFO_DIR}/package_version.cmake")
include(CPack)

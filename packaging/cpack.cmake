# The Debian package: `cpack -G DEB` in a build folder (or `ninja package`)
# makes kelm-client_<version>_<arch>.deb with the daemon in /usr/sbin,
# kelmarc in /usr/bin and the service unit in /usr/lib/systemd/system.
# Both programs need only glibc (kelm_static_program) of the shared
# libraries; what the daemon runs is declared below.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelm-client)
set(CPACK_PACKAGE_VENDOR kelm)
set(CPACK_PACKAGE_CONTACT "kelm maintainers <maintainers@kelm.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Client daemon and command line of the kelm secure network")
set(CPACK_PACKAGE_DESCRIPTION
    "kelmclient signs in to the kelm manager and keeps a WireGuard or SSH tunnel with its routes and DNS;\nkelmarc drives it from the command line.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The daemon runs pgrep (procps) at every start to refuse a second instance;
# without it no start succeeds.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36), procps")
# Without kernel WireGuard the daemon runs wireguard-go; SSH tunnels need
# neither. resolvectl and resolvconf are run only where the machine's DNS is
# already managed by them (they come with that manager), and /etc/resolv.conf
# is written directly otherwise, so neither is declared.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "wireguard-go")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst ${CMAKE_CURRENT_SOURCE_DIR}/debian/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

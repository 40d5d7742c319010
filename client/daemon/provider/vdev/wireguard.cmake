# Included by this folder's CMakeLists.txt: what the WireGuard device needs.
target_link_libraries(daemon_vdev PUBLIC utils_wgctrl PRIVATE utils utils_netlink corelib_log)
kelm_root_test(daemon_vdev_wg_test SOURCES wg_tunnel_test.cc DEPS daemon_vdev utils_netlink TIMEOUT 60)

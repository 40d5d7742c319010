# Included by this folder's CMakeLists.txt: what the WireGuard device needs.
target_link_libraries(daemon_vdev PUBLIC utils_wgctrl PRIVATE utils utils_netlink corelib_log)

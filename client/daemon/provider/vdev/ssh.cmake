# Extra dependencies and tests of the SSH tunnel device (ssh_*.cc).
#
# libssh2 is linked from its static archive when there is one: it keeps the
# replies to keepalive requests queued, and only the archive has the
# internal lookup that takes them off the queue.
find_library(KELM_SSH2_STATIC NAMES libssh2.a)
if(KELM_SSH2_STATIC)
  find_package(ZLIB)
  target_link_libraries(daemon_vdev PUBLIC ${KELM_SSH2_STATIC} kelm::openssl)
  if(ZLIB_FOUND)
    target_link_libraries(daemon_vdev PUBLIC ZLIB::ZLIB)
  endif()
  target_include_directories(daemon_vdev PUBLIC ${KELM_PKG_ssh2_INCLUDE_DIRS})
else()
  target_link_libraries(daemon_vdev PUBLIC kelm::ssh2 kelm::openssl)
endif()
target_link_libraries(daemon_vdev PUBLIC corelib_log utils utils_netlink Threads::Threads)

kelm_test(daemon_vdev_ssh_test SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/ssh_frame_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/ssh_key_test.cc
  DEPS daemon_vdev kelm_testlib)

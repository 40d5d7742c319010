# Extra dependencies and tests of the SSH tunnel device (ssh_*.cc).
#
# libssh2 is linked from its static archive: libssh2 keeps the replies to
# keepalive requests queued, and only the archive has the internal lookup
# that takes them off the queue. Without it the device could not ask for a
# reply, so the build stops rather than build a device that behaves
# differently.
find_library(KELM_SSH2_STATIC NAMES libssh2.a)
if(NOT KELM_SSH2_STATIC)
  message(FATAL_ERROR "libssh2's static archive libssh2.a was not found (Debian: libssh2-1-dev); "
                      "the SSH tunnel device needs it for keepalive replies")
endif()
include(CheckCXXSourceCompiles)
include(CMakePushCheckState)
find_package(ZLIB)
cmake_push_check_state(RESET)
set(CMAKE_REQUIRED_LIBRARIES ${KELM_SSH2_STATIC} PkgConfig::KELM_PKG_openssl)
if(ZLIB_FOUND)
  list(APPEND CMAKE_REQUIRED_LIBRARIES ZLIB::ZLIB)
endif()
check_cxx_source_compiles([=[
extern "C" int _libssh2_packet_ask(void*, unsigned char, unsigned char**, unsigned long*, int,
                                   const unsigned char*, unsigned long);
int main() { return _libssh2_packet_ask(nullptr, 0, nullptr, nullptr, 0, nullptr, 0); }
]=] KELM_SSH2_HAS_PACKET_ASK)
cmake_pop_check_state()
if(NOT KELM_SSH2_HAS_PACKET_ASK)
  unset(KELM_SSH2_HAS_PACKET_ASK CACHE)  # looked at again on the next run
  message(FATAL_ERROR "${KELM_SSH2_STATIC} has no _libssh2_packet_ask; "
                      "the SSH tunnel device needs it for keepalive replies")
endif()
target_link_libraries(daemon_vdev PUBLIC ${KELM_SSH2_STATIC} kelm::openssl)
if(ZLIB_FOUND)
  target_link_libraries(daemon_vdev PUBLIC ZLIB::ZLIB)
endif()
target_include_directories(daemon_vdev PUBLIC ${KELM_PKG_ssh2_INCLUDE_DIRS})
target_link_libraries(daemon_vdev PUBLIC corelib_log utils utils_netlink Threads::Threads)

kelm_test(daemon_vdev_ssh_test SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/ssh_frame_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/ssh_key_test.cc
  DEPS daemon_vdev kelm_testlib)

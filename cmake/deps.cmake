# Third-party dependencies as imported targets named kelm::<lib>.
# Debian ships pkg-config files for all of them (and no protobuf CMake config).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

function(kelm_pkg name module)
  if(NOT TARGET kelm::${name})
    pkg_check_modules(KELM_PKG_${name} REQUIRED IMPORTED_TARGET GLOBAL ${module})
    add_library(kelm::${name} ALIAS PkgConfig::KELM_PKG_${name})
  endif()
endfunction()

kelm_pkg(protobuf protobuf)
kelm_pkg(grpcpp grpc++)
kelm_pkg(re2 re2)
kelm_pkg(nl libnl-3.0)
kelm_pkg(nl_route libnl-route-3.0)
kelm_pkg(nl_genl libnl-genl-3.0)
kelm_pkg(ssh2 libssh2)
kelm_pkg(utf8proc libutf8proc)
kelm_pkg(cares libcares)
kelm_pkg(openssl openssl)
kelm_pkg(yamlcpp yaml-cpp)
kelm_pkg(tomlplusplus tomlplusplus)
kelm_pkg(json nlohmann_json)
kelm_pkg(qrcodegen qrcodegencpp)

# fmt's compiled part is built here from its headers, so the programs need no
# libfmt.so. Header-only fmt (FMT_HEADER_ONLY) would compile that part again in
# every file that formats, which took a quarter of some files' compile time.
add_library(kelm_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt.cc)
add_library(kelm::fmt ALIAS kelm_fmt)

# tl::expected is a single header in /usr/include/tl.
add_library(kelm_expected INTERFACE)
add_library(kelm::expected ALIAS kelm_expected)

find_package(GTest REQUIRED)
find_package(benchmark QUIET)

# Third-party dependencies as imported targets named kelm::<lib>.
# Debian ships pkg-config files for all of them (and no protobuf CMake config).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# pkg_check_modules asks pkg-config some twenty times a module (its static
# forms too), and each ask for grpc++ walks abseil's hundred modules: about
# a minute of every configure on two cores. Two asks (--cflags, --libs) give
# the same imported target, PkgConfig::KELM_PKG_<lib>, and the include
# folders in KELM_PKG_<lib>_INCLUDE_DIRS.
function(_kelm_pkg_config out module what)
  execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} ${what} ${module}
                  OUTPUT_VARIABLE text OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config ${what} ${module} failed: the package of ${module} is missing")
  endif()
  separate_arguments(text UNIX_COMMAND "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(kelm_pkg name module)
  if(TARGET kelm::${name})
    return()
  endif()
  _kelm_pkg_config(cflags ${module} --cflags)
  _kelm_pkg_config(libs ${module} --libs)
  set(includes "")
  set(options "")
  foreach(flag IN LISTS cflags)
    if(flag MATCHES "^-I(.+)")
      list(APPEND includes ${CMAKE_MATCH_1})
    else()
      list(APPEND options ${flag})
    endif()
  endforeach()
  # A library named twice (abseil's are, many times) is kept at its last
  # place, after everything that needs it.
  set(link "")
  set(link_options "")
  set(link_dirs "")
  foreach(flag IN LISTS libs)
    if(flag MATCHES "^-l")
      list(REMOVE_ITEM link ${flag})
      list(APPEND link ${flag})
    elseif(flag MATCHES "^-L(.+)")
      list(APPEND link_dirs ${CMAKE_MATCH_1})
    else()
      list(APPEND link_options ${flag})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES options)
  list(REMOVE_DUPLICATES link_options)
  set(target PkgConfig::KELM_PKG_${name})
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${includes}"
    INTERFACE_COMPILE_OPTIONS "${options}"
    INTERFACE_LINK_DIRECTORIES "${link_dirs}"
    INTERFACE_LINK_OPTIONS "${link_options}"
    INTERFACE_LINK_LIBRARIES "${link}")
  set(KELM_PKG_${name}_INCLUDE_DIRS "${includes}" CACHE INTERNAL "Include folders of ${module}")
  add_library(kelm::${name} ALIAS ${target})
endfunction()

kelm_pkg(protobuf protobuf)
kelm_pkg(protobuf_lite protobuf-lite)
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
kelm_pkg(nghttp2 libnghttp2)

# protoc's plugin interface, for the build's own code generator
# (tools/protoc-gen-kelmrpc); Debian ships no pkg-config file for it.
find_library(KELM_LIBPROTOC protoc REQUIRED)
find_path(KELM_LIBPROTOC_INCLUDE google/protobuf/compiler/plugin.h REQUIRED)
add_library(kelm_protoc INTERFACE)
target_include_directories(kelm_protoc SYSTEM INTERFACE ${KELM_LIBPROTOC_INCLUDE})
target_link_libraries(kelm_protoc INTERFACE ${KELM_LIBPROTOC} kelm::protobuf)
add_library(kelm::protoc ALIAS kelm_protoc)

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

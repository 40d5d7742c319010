# The packages the service tests install: <OUT>/current holds what cpack
# makes of the tree, <OUT>/next the same package with a higher version, for
# an upgrade.
#   cmake -DBUILD_DIR=<build> -DOUT=<folder> -P make_debs.cmake
file(REMOVE_RECURSE ${OUT}/current ${OUT}/next ${OUT}/unpacked)
execute_process(COMMAND cpack -G DEB -B ${OUT}/current --config ${BUILD_DIR}/CPackConfig.cmake
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
file(GLOB debs ${OUT}/current/kelm-client_*.deb)
list(LENGTH debs n)
if(NOT rc EQUAL 0 OR NOT n EQUAL 1)
  message(FATAL_ERROR "cpack made no kelm-client_*.deb in ${OUT}/current:\n${out}")
endif()
# cpack's working folder is not wanted beside the package.
file(REMOVE_RECURSE ${OUT}/current/_CPack_Packages)

execute_process(COMMAND dpkg-deb -R ${debs} ${OUT}/unpacked RESULT_VARIABLE rc)
file(READ ${OUT}/unpacked/DEBIAN/control control)
string(REGEX MATCH "Version: ([^\n]+)" _ "${control}")
set(version ${CMAKE_MATCH_1})
string(REPLACE "Version: ${version}" "Version: ${version}+next" control "${control}")
file(WRITE ${OUT}/unpacked/DEBIAN/control "${control}")
file(MAKE_DIRECTORY ${OUT}/next)
execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -z1 -b ${OUT}/unpacked
                        ${OUT}/next/kelm-client_${version}+next.deb
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -b failed:\n${out}")
endif()
file(REMOVE_RECURSE ${OUT}/unpacked)

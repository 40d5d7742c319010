# Builds the Debian package into a scratch folder and checks what it holds:
# both programs and the unit at their paths, the unit starting the packaged
# daemon, the dependencies (glibc, and procps for the pgrep the daemon runs
# at every start), the maintainer scripts, and that the README's
# `cmake --install <build> --strip` installs the very programs it holds.
#   cmake -DBUILD_DIR=<build> -DOUT=<scratch folder> -P deb_test.cmake
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND cpack -G DEB -B ${OUT} --config ${BUILD_DIR}/CPackConfig.cmake
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${out}")
endif()
file(GLOB debs ${OUT}/kelm-client_*.deb)
list(LENGTH debs n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one kelm-client_*.deb in ${OUT}, found: ${debs}\n${out}")
endif()

execute_process(COMMAND dpkg-deb -c ${debs} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dpkg-deb cannot read ${debs}")
endif()
foreach(entry "-rwxr-xr-x root/root .* ./usr/sbin/kelmclient\n"
              "-rwxr-xr-x root/root .* ./usr/bin/kelmarc\n"
              "-rw-r--r-- root/root .* ./usr/lib/systemd/system/kelm-client-cli.service\n")
  if(NOT listing MATCHES "${entry}")
    message(FATAL_ERROR "the package lacks \"${entry}\":\n${listing}")
  endif()
endforeach()

execute_process(COMMAND dpkg-deb -f ${debs} Package Depends Recommends OUTPUT_VARIABLE fields)
if(NOT fields MATCHES "Package: kelm-client\n" OR NOT fields MATCHES "Depends: libc6 \\(>= 2.36\\), procps\n"
   OR NOT fields MATCHES "Recommends: wireguard-go\n")
  message(FATAL_ERROR "unexpected control fields:\n${fields}")
endif()

file(MAKE_DIRECTORY ${OUT}/tree ${OUT}/control)
execute_process(COMMAND dpkg-deb -x ${debs} ${OUT}/tree)
execute_process(COMMAND dpkg-deb -e ${debs} ${OUT}/control)
file(READ ${OUT}/tree/usr/lib/systemd/system/kelm-client-cli.service unit)
if(NOT unit MATCHES "ExecStart=/usr/sbin/kelmclient\n")
  message(FATAL_ERROR "the packaged unit does not start /usr/sbin/kelmclient:\n${unit}")
endif()
foreach(script postinst prerm postrm)
  if(NOT EXISTS ${OUT}/control/${script})
    message(FATAL_ERROR "the package has no ${script}")
  endif()
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${OUT}/stage
                        ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr --strip
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install --strip failed:\n${out}")
endif()
foreach(f usr/sbin/kelmclient usr/bin/kelmarc)
  file(SHA256 ${OUT}/tree/${f} packaged)
  file(SHA256 ${OUT}/stage/${f} installed)
  if(NOT packaged STREQUAL installed)
    file(SIZE ${OUT}/tree/${f} packaged_size)
    file(SIZE ${OUT}/stage/${f} installed_size)
    message(FATAL_ERROR "/${f} from install --strip (${installed_size} bytes) differs from the package's (${packaged_size} bytes)")
  endif()
endforeach()
file(REMOVE_RECURSE ${OUT})

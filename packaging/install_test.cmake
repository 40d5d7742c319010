# Installs the build into a staging folder as a distribution package would
# (prefix /usr, DESTDIR) and checks where the programs and the unit land and
# that the unit starts the installed daemon.
#   cmake -DBUILD_DIR=<build> -DSTAGE=<empty folder> -P install_test.cmake
file(REMOVE_RECURSE ${STAGE})
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${STAGE}
                        ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed:\n${out}")
endif()
foreach(f usr/sbin/kelmclient usr/bin/kelmarc usr/lib/systemd/system/kelm-client-cli.service)
  if(NOT EXISTS ${STAGE}/${f})
    message(FATAL_ERROR "missing after install: /${f}")
  endif()
endforeach()
file(READ ${STAGE}/usr/lib/systemd/system/kelm-client-cli.service unit)
foreach(line "Type=notify" "ExecStart=/usr/sbin/kelmclient\n" "KillMode=mixed\n")
  string(FIND "${unit}" "${line}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the unit lacks \"${line}\":\n${unit}")
  endif()
endforeach()
file(REMOVE_RECURSE ${STAGE})

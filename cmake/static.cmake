# kelm_static_program(<target>): the program links every library statically
# except glibc (libc, libm, the dynamic loader), so the Debian package and an
# installed copy need nothing beyond glibc. The link line is rewritten by
# cmake/static-link, which swaps each shared library for its archive.
# The ThreadSanitizer and fuzz trees link normally: their run-times are not
# built for this, and they ship nothing.

# What the archives themselves need, as pkg-config --static lists it.
set(KELM_STATIC_MODULES grpc++ protobuf re2 libnl-3.0 libnl-route-3.0 libnl-genl-3.0 libssh2
    libutf8proc libcares openssl yaml-cpp qrcodegencpp)

function(kelm_static_program target)
  if(KELM_TSAN OR KELM_FUZZ)
    return()
  endif()
  if(NOT DEFINED CACHE{KELM_STATIC_LIBS})
    execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --static --libs-only-l ${KELM_STATIC_MODULES}
                    OUTPUT_VARIABLE libs OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "pkg-config --static failed for ${KELM_STATIC_MODULES}")
    endif()
    separate_arguments(libs UNIX_COMMAND "${libs}")
    list(REMOVE_DUPLICATES libs)
    set(KELM_STATIC_LIBS "${libs}" CACHE INTERNAL "Libraries the static archives need")
  endif()
  set(launcher ${PROJECT_SOURCE_DIR}/cmake/static-link ${KELM_STATIC_LIBS} --)
  if(KELM_SANITIZE)
    # The sanitizer run-times are shared libraries of GCC, not of glibc.
    target_link_options(${target} PRIVATE -static-libasan -static-libubsan)
  endif()
  set_target_properties(${target} PROPERTIES CXX_LINKER_LAUNCHER "${launcher}")
  set_property(GLOBAL APPEND PROPERTY KELM_STATIC_PROGRAMS ${target})
endfunction()

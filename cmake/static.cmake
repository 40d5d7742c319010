# kelm_static_program(<target> [GRPC_UNSECURE]): the program links every
# library statically except glibc (libc, libm, the dynamic loader), so the
# Debian package and an installed copy need nothing beyond glibc. The link
# line is rewritten by cmake/static-link, which swaps each shared library for
# its archive. GRPC_UNSECURE: gRPC without TLS, for a program that only
# speaks to a local socket.
# The ThreadSanitizer and fuzz trees link normally: their run-times are not
# built for this, and they ship nothing.

# What the archives themselves need, as pkg-config --static lists it.
set(KELM_STATIC_MODULES grpc++ protobuf re2 libnl-3.0 libnl-route-3.0 libnl-genl-3.0 libssh2
    libutf8proc libcares openssl yaml-cpp qrcodegencpp)

# The start-up of these programs, run by hand many times a day, goes mostly
# to page faults and to relocating their pointers (they stay position
# independent). Packed relative relocations (DT_RELR, which glibc reads from
# 2.36 on) turn the loader's table of those from a megabyte into a few
# kilobytes; lld writes them from version 15, so Debian's lld-16 links these
# programs where the tree's default lld is older.
find_program(KELM_LLD_RELR ld.lld PATHS /usr/lib/llvm-16/bin NO_DEFAULT_PATH)

function(kelm_static_program target)
  cmake_parse_arguments(ARG "GRPC_UNSECURE" "" "" ${ARGN})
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
  set(launcher ${PROJECT_SOURCE_DIR}/cmake/static-link)
  if(ARG_GRPC_UNSECURE)
    list(APPEND launcher --grpc-unsecure)
  endif()
  list(APPEND launcher ${KELM_STATIC_LIBS} --)
  if(KELM_SANITIZE)
    # The sanitizer run-times are shared libraries of GCC, not of glibc.
    target_link_options(${target} PRIVATE -static-libasan -static-libubsan)
  endif()
  # Sections nothing refers to are left out: fewer pages to map and relocate.
  target_link_options(${target} PRIVATE -Wl,--gc-sections)
  if(KELM_LLD)
    # The static initialisers (.text.startup) of every archive side by side,
    # not each in its own part of the code: fewer pages read at start.
    target_link_options(${target} PRIVATE -Wl,-z,keep-text-section-prefix)
    if(KELM_LLD_RELR)
      get_filename_component(relr_dir ${KELM_LLD_RELR} DIRECTORY)
      target_link_options(${target} PRIVATE -B${relr_dir} -Wl,-z,pack-relative-relocs)
    endif()
  endif()
  set_target_properties(${target} PROPERTIES CXX_LINKER_LAUNCHER "${launcher}")
  set_property(GLOBAL APPEND PROPERTY KELM_STATIC_PROGRAMS ${target})
endfunction()

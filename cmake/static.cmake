# kelm_static_program(<target>): the program links every library statically
# except glibc (libc, libm, the dynamic loader), so the Debian package and an
# installed copy need nothing beyond glibc. The link line is rewritten by
# cmake/static-link, which swaps each shared library for its archive. The
# programs speak gRPC through corelib::rpc, so gRPC C++'s archives are not
# named at all.
# The ThreadSanitizer and fuzz trees link normally: their run-times are not
# built for this, and they ship nothing.

# What the archives themselves need, as pkg-config --static lists it.
set(KELM_STATIC_MODULES protobuf re2 libnl-3.0 libnl-route-3.0 libnl-genl-3.0 libssh2
    libutf8proc libcares openssl yaml-cpp qrcodegencpp)

# The start-up of these programs, run by hand many times a day, goes mostly
# to page faults and to relocating their pointers (they stay position
# independent). Packed relative relocations (DT_RELR, which glibc reads from
# 2.36 on) turn the loader's table of those from a megabyte into a few
# kilobytes; lld writes them from version 15, so Debian's lld-16 links these
# programs where the tree's default lld is older.
find_program(KELM_LLD_RELR ld.lld PATHS /usr/lib/llvm-16/bin NO_DEFAULT_PATH)

# Sets the cache variable `var` to the -l flags the archives of `modules`
# need, asked of pkg-config once per tree.
function(_kelm_static_libs var)
  if(DEFINED CACHE{${var}})
    return()
  endif()
  execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --static --libs-only-l ${ARGN}
                  OUTPUT_VARIABLE libs OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config --static failed for ${ARGN}")
  endif()
  separate_arguments(libs UNIX_COMMAND "${libs}")
  list(REMOVE_DUPLICATES libs)
  set(${var} "${libs}" CACHE INTERNAL "Libraries the static archives need")
endfunction()

function(kelm_static_program target)
  if(KELM_TSAN OR KELM_FUZZ)
    return()
  endif()
  _kelm_static_libs(KELM_STATIC_ARCHIVE_LIBS ${KELM_STATIC_MODULES})
  set(libs ${KELM_STATIC_ARCHIVE_LIBS})
  set(launcher ${PROJECT_SOURCE_DIR}/cmake/static-link ${libs} --)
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

# Links `target` with the functions named in `order` (a file beside its
# sources, written by the script `writer`) side by side, so that the code a
# hot path runs fills few pages. lld would warn once per name it does not
# find; the check after the link says it in one line instead, for the builds
# the file is written from (the sanitizer builds' code differs by design).
function(kelm_link_order target order writer)
  if(NOT KELM_LLD)
    return()
  endif()
  target_link_options(${target} PRIVATE -Wl,--symbol-ordering-file=${order} -Wl,--no-warn-symbol-ordering)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${order})
  if(NOT KELM_SANITIZE AND NOT KELM_TSAN AND NOT KELM_FUZZ AND CMAKE_NM)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-link-order ${CMAKE_NM} $<TARGET_FILE:${target}> ${order} ${writer}
      VERBATIM)
  endif()
endfunction()

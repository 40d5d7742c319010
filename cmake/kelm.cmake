# Helpers that keep each folder's CMakeLists.txt to a few lines:
#   kelm_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   kelm_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
#   kelm_root_test(<name> SOURCES ... [DEPS ...] [TIMEOUT s])
# A root test runs inside tests/sandbox (own network, mount and PID namespaces).

# Tests of the daemon core and the control server (the folders below, or
# LABELS tsan) also run in the ThreadSanitizer build: they get the label
# "tsan", and the target kelm_tsan_tests builds exactly those tests.

set(KELM_WARNINGS -Wall -Wextra -Werror)
if(KELM_FUZZ)
  # The fuzz tree compiles with clang, whose warnings differ from g++'s; the
  # g++ tree is the one that keeps the code warning-free.
  set(KELM_WARNINGS -Wall -Wextra)
endif()
# Once GCC 12 inlines at -O2 and above it reports overlaps that cannot
# happen inside std::string (GCC bug 105329) and "maybe uninitialized" members
# of tl::expected and std::optional; both stay warnings there, not errors, or
# the optimised trees would not build. The Sanitize build type (-O0) is the
# one that keeps the code warning-free.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13
   AND NOT CMAKE_BUILD_TYPE STREQUAL "Sanitize")
  list(APPEND KELM_WARNINGS -Wno-error=restrict -Wno-error=maybe-uninitialized)
endif()
set(KELM_SANDBOX "$<TARGET_FILE:kelm_sandbox>")
set(KELM_TSAN_FOLDERS client/daemon/server client/daemon/api common)
add_custom_target(kelm_tsan_tests)

# Compile options of generated protocol code: no sanitizer (faster builds),
# except under ThreadSanitizer, where protobuf's headers change the layout of
# map fields and every object must see the same one.
if(KELM_TSAN)
  set(KELM_GENERATED_OPTIONS "-g1")
else()
  set(KELM_GENERATED_OPTIONS "-g1;-fno-sanitize=all")
endif()

# The three libraries of a schema's generated C++ (gen: the folder of its
# headers; the rest are its generated sources; LITE: a schema built for
# protobuf's lite runtime):
#   <name>_msgs  the messages alone;
#   <name>_rpc   the messages and the client stub on corelib::rpc;
#   <name>       the messages and gRPC C++'s stub and server base.
# Generated code gets no -Werror and the options above; its headers are
# SYSTEM for our targets. The stubs keep the tree's sanitizers: they are
# corelib::rpc's templates. The messages and gRPC's code are linked whole
# (through the interface targets, never the archives), so the schemas
# register at start-up even when no code names one of their symbols.
function(kelm_schema_libraries name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "LITE" "GEN" "MSGS;RPC;GRPC")
  set_source_files_properties(${arg_MSGS} ${arg_GRPC} PROPERTIES COMPILE_OPTIONS "${KELM_GENERATED_OPTIONS}")
  add_library(${name}_msgs_objects STATIC ${arg_MSGS})
  target_include_directories(${name}_msgs_objects SYSTEM PUBLIC ${arg_GEN})
  target_include_directories(${name}_msgs_objects PUBLIC ${PROJECT_SOURCE_DIR})
  add_library(${name}_msgs INTERFACE)
  if(arg_LITE)
    # Lite messages register nothing at start: only what a program names is
    # linked, against the lite runtime.
    target_link_libraries(${name}_msgs_objects PUBLIC kelm::protobuf_lite)
    target_link_libraries(${name}_msgs INTERFACE ${name}_msgs_objects)
  else()
    target_link_libraries(${name}_msgs_objects PUBLIC kelm::protobuf)
    target_link_libraries(${name}_msgs INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}_msgs_objects>")
  endif()

  add_library(${name}_rpc STATIC ${arg_RPC})
  target_link_libraries(${name}_rpc PUBLIC ${name}_msgs corelib_rpc)

  add_library(${name}_objects STATIC ${arg_GRPC})
  target_link_libraries(${name}_objects PUBLIC ${name}_msgs kelm::grpcpp)
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE ${name}_msgs "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}_objects>")
endfunction()

# Sets `out` to the labels of test `name`, with "tsan" added for the folders
# above, and makes kelm_tsan_tests build it.
function(_kelm_tsan_labels out name labels)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(folder IN_LIST KELM_TSAN_FOLDERS AND NOT "tsan" IN_LIST labels)
    list(APPEND labels tsan)
  endif()
  if("tsan" IN_LIST labels)
    add_dependencies(kelm_tsan_tests ${name})
  endif()
  set(${out} "${labels}" PARENT_SCOPE)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/static.cmake)

function(kelm_warnings target)
  target_compile_options(${target} PRIVATE ${KELM_WARNINGS})
endfunction()

function(kelm_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  kelm_warnings(${name})
endfunction()

function(_kelm_test_exe name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(KELM_SANITIZE)
    # A test's own sources keep AddressSanitizer; UndefinedBehaviorSanitizer
    # checks the code under test, in the libraries they link. In a test it
    # would check GoogleTest's and gRPC's templates, a third of the compile
    # of each test and most of the tree's build.
    target_compile_options(${name} PRIVATE -fno-sanitize=undefined)
  endif()
  kelm_warnings(${name})
endfunction()

function(kelm_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  _kelm_test_exe(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  _kelm_tsan_labels(labels ${name} "${ARG_LABELS}")
  set_tests_properties(${name} PROPERTIES LABELS "unit;${labels}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

function(kelm_root_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  _kelm_test_exe(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS} kelm_testlib)
  add_test(NAME ${name} COMMAND ${KELM_SANDBOX} $<TARGET_FILE:${name}>)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  _kelm_tsan_labels(labels ${name} "${ARG_LABELS}")
  if("tsan" IN_LIST labels)
    add_dependencies(kelm_tsan_tests kelm_sandbox)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "root;${labels}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

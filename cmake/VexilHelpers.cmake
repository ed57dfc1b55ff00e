# Shared compile settings and helpers for every target of the tree.

set(VEXIL_WARNINGS -Wall -Wextra)
if(VEXIL_WERROR)
  list(APPEND VEXIL_WARNINGS -Werror)
endif()

if(VEXIL_SANITIZE AND VEXIL_TSAN)
  message(FATAL_ERROR "VEXIL_SANITIZE and VEXIL_TSAN cannot be combined: ThreadSanitizer does "
                      "not run beside AddressSanitizer; configure a separate build tree for each")
endif()
if(VEXIL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -O1 -g1)
  add_link_options(-fsanitize=address,undefined)
endif()
# Sanitizer builds keep line tables only (enough for the sanitizers' stack traces) and their test
# binaries' debug sections compressed: a few hundred test programs, each carrying the engine's
# full debug information, would otherwise fill the disk.
if(VEXIL_SANITIZE OR VEXIL_TSAN)
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()
# Every library is instrumented, so that races inside the engine's code are seen whichever test
# binary reaches them; only the binaries that opt in (TSAN below) are built by vexil_tsan_tests.
if(VEXIL_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -O1 -g1)
  add_link_options(-fsanitize=thread)
  # GCC's instrumentation hides moves of std::variant from its flow analysis and then warns of
  # uninitialised members that are not; the other build trees keep the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND VEXIL_WARNINGS -Wno-maybe-uninitialized)
  endif()
endif()

# vexil_library(NAME <target> [INTERFACE] SOURCES ... DEPS ... PRIVATE_DEPS ...): a static library,
# or a header-only one when it is marked INTERFACE or lists no .c or .cpp file (headers may be
# listed beside the sources).
function(vexil_library)
  cmake_parse_arguments(VL "INTERFACE" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(compiled ${VL_SOURCES})
  list(FILTER compiled INCLUDE REGEX "\\.(c|cpp)$")
  if(VL_INTERFACE OR NOT compiled)
    add_library(${VL_NAME} INTERFACE)
    target_include_directories(${VL_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${VL_NAME} INTERFACE ${VL_DEPS})
  else()
    add_library(${VL_NAME} STATIC ${VL_SOURCES})
    target_include_directories(${VL_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${VL_NAME} PRIVATE ${VEXIL_WARNINGS})
    target_link_libraries(${VL_NAME} PUBLIC ${VL_DEPS} PRIVATE ${VL_PRIVATE_DEPS})
    set_target_properties(${VL_NAME} PROPERTIES CXX_VISIBILITY_PRESET hidden
                                                VISIBILITY_INLINES_HIDDEN ON)
  endif()
endfunction()

# vexil_test(NAME <binary> [TSAN] SOURCES ... DEPS ...): one GoogleTest binary, each test its own
# CTest entry. TSAN marks a binary whose code starts or shares threads: its tests get the CTest
# label "tsan" and the binary joins the target vexil_tsan_tests (what `./dev tsan` builds and runs).
function(vexil_test)
  cmake_parse_arguments(VT "TSAN" "NAME;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${VT_NAME} ${VT_SOURCES})
  target_compile_options(${VT_NAME} PRIVATE ${VEXIL_WARNINGS})
  target_link_libraries(${VT_NAME} PRIVATE ${VT_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT VT_TIMEOUT)
    set(VT_TIMEOUT 120)
  endif()
  set(labels)
  if(VT_TSAN)
    add_dependencies(vexil_tsan_tests ${VT_NAME})
    set(labels LABELS tsan)
  endif()
  gtest_discover_tests(${VT_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${VT_TIMEOUT} ${labels})
endfunction()

# vexil_folder_library(NAME <target> DEPS ...): a library of every .cpp below the calling folder
# (static when there are sources, header-only otherwise). New files join at the next build.
function(vexil_folder_library)
  cmake_parse_arguments(VF "" "NAME" "DEPS;PRIVATE_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex ${VF_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "${ex}")
  endforeach()
  if(sources)
    vexil_library(NAME ${VF_NAME} SOURCES ${sources} DEPS ${VF_DEPS} PRIVATE_DEPS ${VF_PRIVATE_DEPS})
  else()
    vexil_library(NAME ${VF_NAME} INTERFACE DEPS ${VF_DEPS})
  endif()
endfunction()

# vexil_folder_tests(PREFIX <p> DEPS ... [TSAN <file stem>...] [EXCLUDE <regex>...]): one test
# binary per *_test.cpp below the calling folder, named <p>_<file stem>, leaving out the paths that
# match an EXCLUDE pattern; the stems listed after TSAN are built with the TSAN mark of vexil_test.
function(vexil_folder_tests)
  cmake_parse_arguments(VT "" "PREFIX;TIMEOUT" "DEPS;TSAN;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(ex ${VT_EXCLUDE})
    list(FILTER tests EXCLUDE REGEX "${ex}")
  endforeach()
  set(stems)
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    list(APPEND stems ${stem})
    set(tsan)
    if(stem IN_LIST VT_TSAN)
      set(tsan TSAN)
    endif()
    vexil_test(NAME ${VT_PREFIX}_${stem} ${tsan} SOURCES ${t} DEPS ${VT_DEPS} TIMEOUT ${VT_TIMEOUT})
  endforeach()
  # A misspelt or renamed stem would silently drop its tests from the thread-sanitizer run.
  foreach(stem ${VT_TSAN})
    if(NOT stem IN_LIST stems)
      message(FATAL_ERROR "vexil_folder_tests: no ${stem}.cpp below ${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
  endforeach()
endfunction()

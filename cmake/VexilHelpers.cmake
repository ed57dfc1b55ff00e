# Shared compile settings and helpers for every target of the tree.

set(VEXIL_WARNINGS -Wall -Wextra)
if(VEXIL_WERROR)
  list(APPEND VEXIL_WARNINGS -Werror)
endif()

if(VEXIL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -O1 -g)
  add_link_options(-fsanitize=address,undefined)
endif()

# vexil_library(NAME <target> [STATIC|INTERFACE] SOURCES ... DEPS ...)
function(vexil_library)
  cmake_parse_arguments(VL "INTERFACE" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(VL_INTERFACE)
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

# vexil_test(NAME <binary> SOURCES ... DEPS ...): one GoogleTest binary, each test its own CTest entry.
function(vexil_test)
  cmake_parse_arguments(VT "" "NAME;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${VT_NAME} ${VT_SOURCES})
  target_compile_options(${VT_NAME} PRIVATE ${VEXIL_WARNINGS})
  target_link_libraries(${VT_NAME} PRIVATE ${VT_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT VT_TIMEOUT)
    set(VT_TIMEOUT 120)
  endif()
  gtest_discover_tests(${VT_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${VT_TIMEOUT})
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

# vexil_folder_tests(PREFIX <p> DEPS ...): one test binary per *_test.cpp below the calling folder,
# named <p>_<file stem>; files under a folder named support/ are linked into every binary.
function(vexil_folder_tests)
  cmake_parse_arguments(VT "" "PREFIX;TIMEOUT" "DEPS" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    vexil_test(NAME ${VT_PREFIX}_${stem} SOURCES ${t} DEPS ${VT_DEPS} TIMEOUT ${VT_TIMEOUT})
  endforeach()
endfunction()

# Helpers shared by the test folders.
#
# velmoran_add_tests(LABEL <label> LIBS <libs...> [TSAN <File stems...>] [UI <File stems...>]
#                    [LAUNCHER <program>])
#   Every *Test.cpp in the calling folder becomes one GoogleTest executable
#   <label>_<File>, registered with CTest under the given label. The files named
#   after TSAN also carry the label "tsan" and belong to the target tsan_tests,
#   which the ThreadSanitizer configuration builds and runs alone. The files named
#   after UI also carry the label "ui" (what the screen answers, tested without
#   one). With LAUNCHER, CTest lists and runs every program of the folder through
#   that program.
#
# velmoran_add_fuzzer(NAME <name> SOURCES <files...> LIBS <libs...> [SECONDS n] [DICT file])
#   A libFuzzer target, built only in the fuzz configuration and run by CTest
#   for a short, bounded time under the label "fuzz", with the dictionary when one is given.

# The fuzz configuration builds no tests, but the shared test helpers its targets link use GoogleTest.
if(VELMORAN_TESTS OR VELMORAN_FUZZ)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(velmoran_add_tests)
  cmake_parse_arguments(ARG "" "LABEL;LAUNCHER" "LIBS;TSAN;UI" ${ARGN})
  if(NOT VELMORAN_TESTS)
    return()
  endif()
  if(NOT TARGET tsan_tests)
    add_custom_target(tsan_tests)
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
  foreach(source ${test_sources})
    get_filename_component(stem ${source} NAME_WE)
    set(target ${ARG_LABEL}_${stem})
    add_executable(${target} ${source})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target} PRIVATE
      VELMORAN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      VELMORAN_BINARY_DIR="${PROJECT_BINARY_DIR}"
      VELMORAN_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
    if(ARG_LAUNCHER)
      # Test discovery takes the launcher from this property.
      set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${ARG_LAUNCHER})
    endif()
    set(labels ${ARG_LABEL})
    if(stem IN_LIST ARG_TSAN)
      list(APPEND labels tsan)
      add_dependencies(tsan_tests ${target})
    endif()
    if(stem IN_LIST ARG_UI)
      list(APPEND labels ui)
    endif()
    # The private half of the build's archive key, when the build has one (cmake/ArchiveKey.cmake).
    set(environment)
    if(VELMORAN_ARCHIVE_TEST_PRIVATE_KEY)
      set(environment ENVIRONMENT "VELMORAN_ARCHIVE_PRIVATE_KEY=${VELMORAN_ARCHIVE_TEST_PRIVATE_KEY}")
    endif()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      PROPERTIES LABELS "${labels}" TIMEOUT 600 ${environment})
    list(LENGTH labels label_count)
    if(label_count GREATER 1)
      # Discovery flattens its property list, so only the first of several labels would survive;
      # this script, read by CTest after the discovered tests, sets the whole list on them.
      set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
      file(WRITE ${label_script}
        "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
    endif()
  endforeach()
endfunction()

function(velmoran_add_fuzzer)
  cmake_parse_arguments(ARG "" "NAME;SECONDS;DICT" "SOURCES;LIBS" ${ARGN})
  if(NOT VELMORAN_FUZZ)
    return()
  endif()
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 20)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS})
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}.corpus)
  file(MAKE_DIRECTORY ${corpus})
  set(dictionary)
  if(ARG_DICT)
    set(dictionary -dict=${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DICT})
  endif()
  add_test(NAME fuzz.${ARG_NAME}
    COMMAND ${ARG_NAME} -max_total_time=${ARG_SECONDS} -timeout=10 -rss_limit_mb=4096 ${dictionary} ${corpus})
  set_tests_properties(fuzz.${ARG_NAME} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

# velmoran_add_library(<name> [DEPS <libs...>])
#   A library from every .cpp and .c file below the calling folder, except the files of a
#   subfolder that has a CMakeLists.txt of its own (that subfolder is another library, such as
#   platform/ui beside platform). An interface library while the folder holds no sources yet.
#   Static, except in the sanitizer configurations, which set BUILD_SHARED_LIBS (CMakeLists.txt).
function(velmoran_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  file(GLOB_RECURSE nested_lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(nested ${nested_lists})
    get_filename_component(nested_dir ${nested} DIRECTORY)
    list(FILTER sources EXCLUDE REGEX "^${nested_dir}/")
  endforeach()
  if(sources)
    # Static, or shared where BUILD_SHARED_LIBS says so (the sanitizer configurations).
    add_library(${name} ${sources})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# tonvale_add_test(NAME <name> [QT] LABEL <unit|gui|peer|e2e> SOURCES <files...> LIBS <targets...>)
# One label per executable: discovered tests cannot carry a list of labels.
# One GoogleTest executable per test folder. With QT the shared main creates a
# QApplication on the offscreen platform before any test runs; discovery runs
# the binary outside CTest's environment, so the main chooses the platform.
function(tonvale_add_test)
  cmake_parse_arguments(T "QT" "NAME;LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  if(T_QT)
    set(main tv_testmain_qt)
  else()
    set(main tv_testmain)
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} ${main} GTest::gtest GTest::gmock)
  target_compile_definitions(${T_NAME} PRIVATE
    TONVALE_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data"
    TONVALE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS ${T_LABEL} ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
    DISCOVERY_TIMEOUT 60)
endfunction()

# tonvale_add_simdevice_driver(<library> <interface> <support>)
# The simulated device behind the FTDI driver table as the shared library
# <library>, over the static simulated device <support>. Only the driver
# functions and the control entry points are exported: the static libraries
# inside stay private to it. Code that loads it links <interface>, which
# builds the library first and tells where it is (kSimDeviceDriverPath).
function(tonvale_add_simdevice_driver library interface support)
  add_library(${library} SHARED ${PROJECT_SOURCE_DIR}/tests/support/simdevice_d2xx.cpp)
  target_link_libraries(${library} PRIVATE ${support})
  set_target_properties(${library} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${library} PRIVATE -Wl,--exclude-libs,ALL)
  add_library(${interface} INTERFACE)
  target_link_libraries(${interface} INTERFACE ${support})
  target_compile_definitions(${interface} INTERFACE TONVALE_SIMDEVICE_D2XX_LIBRARY="$<TARGET_FILE:${library}>")
  add_dependencies(${interface} ${library})
endfunction()

# tonvale_build_tool(<target>)
# A program the build itself runs (picture renderers). It is no part of what
# the sanitizer builds check: built without the sanitizers, it renders the
# same files and its Qt-internal threads report nothing.
function(tonvale_build_tool target)
  if(TONVALE_TSAN)
    target_compile_options(${target} PRIVATE -fno-sanitize=thread)
    target_link_options(${target} PRIVATE -fno-sanitize=thread)
  endif()
endfunction()

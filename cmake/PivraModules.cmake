# Helpers that keep each folder's build self-contained, so folders can be added without
# touching the top-level file.

function(pivra_add_subdirectories root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(f IN LISTS lists)
    get_filename_component(dir ${f} DIRECTORY)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
    add_subdirectory(${dir} ${CMAKE_BINARY_DIR}/${rel})
  endforeach()
endfunction()

# Every target of the folders under root compiles with -Werror (CI's builds: a new compiler
# warning in the program's own code fails them).
function(pivra_warnings_are_errors root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${root}/*/CMakeLists.txt)
  foreach(f IN LISTS lists)
    get_filename_component(dir ${f} DIRECTORY)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT type STREQUAL "UTILITY")
        target_compile_options(${t} PRIVATE -Werror)
      endif()
    endforeach()
  endforeach()
endfunction()

# pivra_module(NAME <target> LAYER platform|core|ui [SOURCES ...] [DEPS ...] [PKG ...]
#              [SEPARATE_UNITS])
# Sources default to every .cpp/.c in the folder (not below it).
# LAYER platform and core must never link Qt; checked at the end of configuration.
# A platform or core module's sources are compiled together in batches (a unity build): most of
# a unit's compile time is spent parsing the same standard and spdlog headers. SEPARATE_UNITS
# compiles them one by one, for modules whose files keep file-local helpers of the same name (as
# the ui layer's views do, each with its own colours and sizes).
function(pivra_module)
  cmake_parse_arguments(M "SEPARATE_UNITS" "NAME;LAYER" "SOURCES;DEPS;PKG" ${ARGN})
  if(NOT M_SOURCES)
    file(GLOB M_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  if(M_SOURCES)
    add_library(${M_NAME} STATIC ${M_SOURCES})
    set(scope PUBLIC)
    if(NOT M_SEPARATE_UNITS AND NOT M_LAYER STREQUAL "ui")
      set_target_properties(${M_NAME} PROPERTIES UNITY_BUILD ON)
    endif()
  else()
    # header-only (or not written yet)
    add_library(${M_NAME} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${M_NAME} ${scope} ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${M_NAME} ${scope} ${M_DEPS} Threads::Threads)
  foreach(p IN LISTS M_PKG)
    string(MAKE_C_IDENTIFIER ${p} pid)
    if(NOT TARGET PkgConfig::PKG_${pid})
      pkg_check_modules(PKG_${pid} REQUIRED IMPORTED_TARGET GLOBAL ${p})
    endif()
    target_link_libraries(${M_NAME} ${scope} PkgConfig::PKG_${pid})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY PIVRA_MODULES_${M_LAYER} ${M_NAME})
  if(M_LAYER STREQUAL "platform")
    set_property(GLOBAL APPEND PROPERTY PIVRA_PLATFORM_MODULES ${M_NAME})
  elseif(M_LAYER STREQUAL "core")
    set_property(GLOBAL APPEND PROPERTY PIVRA_CORE_MODULES ${M_NAME})
  elseif(M_LAYER STREQUAL "ui")
    set_target_properties(${M_NAME} PROPERTIES PIVRA_UI TRUE AUTOMOC ON AUTORCC ON AUTOUIC ON)
    target_link_libraries(${M_NAME} ${scope} Qt6::Widgets)
  else()
    message(FATAL_ERROR "pivra_module ${M_NAME}: LAYER must be platform, core or ui")
  endif()
endfunction()

# pivra_test(NAME <name> LABEL unit|net|ui|x11|audio|ftp|mdns|bench-smoke SOURCES ... [DEPS ...]
#            [QT] [TIMEOUT s] [ENV k=v ...] [WRAP command args...])
# WRAP runs the test under another command (e.g. an X server of its own via xvfb-run).
# Links the shared test main (the main queue run by the test thread, SIGPIPE ignored; with QT
# a QApplication whose event loop is the main queue) and registers the test with ctest.
function(pivra_test)
  cmake_parse_arguments(T "QT" "NAME;LABEL;TIMEOUT" "SOURCES;DEPS;ENV;WRAP" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  if(T_QT)
    set(main pivra_test_main_qt)
  else()
    set(main pivra_test_main)
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} ${main} pivra_test_support GTest::gtest GTest::gmock)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_WRAP} $<TARGET_FILE:${T_NAME}>)
  set(labels ${T_LABEL})
  if(T_QT)
    # Qt is not built with ThreadSanitizer: the TSan pass leaves these out by this label.
    list(APPEND labels qt)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "PIVRA_TEST_NAME=${T_NAME};${T_ENV}")
  if(T_LABEL STREQUAL "mdns")
    # the mDNS daemon is shared by the whole run
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK mdns)
  endif()
endfunction()

# A test that starts the program itself and drives it on an X server through XTEST: the xcb
# libraries of tests/home/x11_driver.cpp, the program's path (PIVRACAST_BINARY), the artifacts
# folder (ARTIFACT_DIR), and the program built first.
function(pivra_test_drives_the_program target)
  target_link_libraries(${target} PRIVATE PkgConfig::PKG_xcb PkgConfig::PKG_xcb_xtest)
  target_compile_definitions(${target} PRIVATE PIVRACAST_BINARY="$<TARGET_FILE:pivracast>"
    ARTIFACT_DIR="${CMAKE_BINARY_DIR}/artifacts")
  add_dependencies(${target} pivracast)
endfunction()

# The three layers as the rest of the build sees them: one target each, aggregating the modules.
function(pivra_make_layer_targets)
  foreach(layer platform core ui)
    get_property(mods GLOBAL PROPERTY PIVRA_MODULES_${layer})
    add_library(pivra_${layer} INTERFACE)
    target_link_libraries(pivra_${layer} INTERFACE ${mods})
  endforeach()
endfunction()

function(pivra_check_no_qt_below_ui)
  get_property(mods GLOBAL PROPERTY PIVRA_PLATFORM_MODULES)
  get_property(core GLOBAL PROPERTY PIVRA_CORE_MODULES)
  list(APPEND mods ${core})
  foreach(m IN LISTS mods)
    get_target_property(libs ${m} LINK_LIBRARIES)
    get_target_property(ilibs ${m} INTERFACE_LINK_LIBRARIES)
    foreach(l IN LISTS libs ilibs)
      if(NOT l)
        continue()
      endif()
      if(l MATCHES "Qt[0-9]*::" OR l MATCHES "^Qt")
        message(FATAL_ERROR "${m} links ${l}: Qt belongs to the ui layer only")
      endif()
      if(TARGET ${l})
        get_target_property(t ${l} PIVRA_UI)
        if(t)
          message(FATAL_ERROR "${m} links the ui module ${l}")
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()

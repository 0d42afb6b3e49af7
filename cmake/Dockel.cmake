# Build helpers shared by every directory.
#
# dockel_module(<name> SOURCES ... [DEPS <module targets>...] [LIBS <other libs>...])
#   Builds module <name> as an object library dk_<name>_obj (position independent, the
#   objects that go into libdockel.so and the relocatable deliverables) and a static
#   library dk_<name> over the same objects that carries its dependencies, so that a
#   test links one module and gets everything it needs.
#   DEPS name the modules it includes by their short names (threads, trace, ...), all of them
#   listed before it in DOCKEL_MODULES (src/CMakeLists.txt).
function(dockel_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_library(dk_${name}_obj OBJECT ${M_SOURCES})
  target_include_directories(dk_${name}_obj PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/platform)
  if(DOCKEL_THREAD_SAFETY)
    target_compile_options(dk_${name}_obj PRIVATE -Wthread-safety)
  endif()
  add_library(dk_${name} STATIC $<TARGET_OBJECTS:dk_${name}_obj>)
  target_include_directories(dk_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/platform)
  # The static library carries the module dependencies; the objects need nothing from them
  # but the common include paths.
  foreach(dep IN LISTS M_DEPS)
    target_link_libraries(dk_${name} PUBLIC dk_${dep})
  endforeach()
  if(M_LIBS)
    target_link_libraries(dk_${name}_obj PUBLIC ${M_LIBS})
    target_link_libraries(dk_${name} PUBLIC ${M_LIBS})
  endif()
endfunction()

# dockel_test(<name> LABEL unit|integration|e2e SOURCES ... [LIBS ...] [TIMEOUT s]
#             [RESOURCE_LOCK lock])
#   A GoogleTest program whose cases are registered with CTest under the label. The target
#   <label>-programs (tests/CMakeLists.txt) builds every program of a label. Cases that hold
#   the same RESOURCE_LOCK never run at the same time (ctest -j).
function(dockel_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/platform
                                             ${PROJECT_SOURCE_DIR}/tests)
  set_property(GLOBAL APPEND PROPERTY DOCKEL_TEST_LABELS ${T_LABEL})
  set_property(GLOBAL APPEND PROPERTY DOCKEL_TEST_PROGRAMS_${T_LABEL} ${name})
  set(properties LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  if(T_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

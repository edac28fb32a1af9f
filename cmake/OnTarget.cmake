# Black-box tests of a program built for another machine by
# tools/build-static, run by the test programs of a native build
# (VEXAL_NATIVE_BUILD) on the build machine: the stand-ins, the private
# networks and the checks are native, the program under test is this
# build's, started through run-on-target (the emulator, the program in an
# empty root: cmake/run-in-empty-root.in). See testing/program_under_test.h
# for the two environment variables that point the test programs at it.

set(VEXAL_EMPTY_ROOT_EMULATOR "" CACHE STRING
    "the emulator and its options that run the program in an empty root (none: this machine's)")
set(VEXAL_EMULATOR_PROGRAM "")
set(VEXAL_EMULATOR_OPTIONS "")
if(VEXAL_EMPTY_ROOT_EMULATOR)
  list(GET VEXAL_EMPTY_ROOT_EMULATOR 0 VEXAL_EMULATOR_PROGRAM)
  list(SUBLIST VEXAL_EMPTY_ROOT_EMULATOR 1 -1 VEXAL_EMULATOR_OPTIONS)
  list(JOIN VEXAL_EMULATOR_OPTIONS " " VEXAL_EMULATOR_OPTIONS)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/run-in-empty-root.in ${PROJECT_BINARY_DIR}/run-on-target
               @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
               GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# vexal_add_on_target_tests(<program> <filter> [<label>...])
#
# One CTest test "on-target:<suite>.<test>" for every GoogleTest test of the
# native build's tests/<program> that matches the GoogleTest <filter>, each
# running that test alone against this build's program; labelled
# "on-target" and the labels given. The list is taken when CTest reads the
# tests (as gtest_discover_tests does in PRE_TEST mode), so the native
# program must be built by then. When it is missing, or no test matches, a
# test that fails says so.
function(vexal_add_on_target_tests program filter)
  set(native ${VEXAL_NATIVE_BUILD}/tests/${program})
  set(labels on-target ${ARGN})
  set(environment "VEXAL_BINARY=$<TARGET_FILE:vexal>;VEXAL_RUNNER=${PROJECT_BINARY_DIR}/run-on-target")
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${program}_on_target.cmake)
  # Run by CTest: @...@ are this function's values, $<...> evaluated when
  # the build is generated.
  set(template [==[
set(native [=[@native@]=])
set(filter [=[@filter@]=])
set(found 0)
if(EXISTS "${native}")
  execute_process(COMMAND "${native}" --gtest_list_tests "--gtest_filter=${filter}"
                  OUTPUT_VARIABLE listing RESULT_VARIABLE listed TIMEOUT 60)
  if(NOT listed EQUAL 0)
    set(listing "")
  endif()
  # "Suite." lines, each followed by its "  Test" lines; a parameterised
  # test's line ends in a comment with its parameter.
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*\\.)( |$)")
      set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([^ #]+)")
      set(name "${suite}${CMAKE_MATCH_1}")
      add_test("on-target:${name}" "${native}" "--gtest_filter=${name}")
      set_tests_properties("on-target:${name}" PROPERTIES
        ENVIRONMENT [=[@environment@]=]
        LABELS [=[@labels@]=]
        SKIP_REGULAR_EXPRESSION [=[\[  SKIPPED \]]=]
        TIMEOUT 300
        WORKING_DIRECTORY [=[@CMAKE_CURRENT_BINARY_DIR@]=])
      math(EXPR found "${found} + 1")
    endif()
  endforeach()
endif()
if(found EQUAL 0)
  add_test([=[on-target:@program@ (none)]=] /bin/sh -c
           "echo 'no test of ${native} matches ${filter}'; exit 1")
  set_tests_properties([=[on-target:@program@ (none)]=] PROPERTIES LABELS [=[@labels@]=])
endif()
]==])
  string(CONFIGURE "${template}" content @ONLY)
  file(GENERATE OUTPUT ${script} CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

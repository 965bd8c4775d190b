# agent_test(NAME src... LIBS lib...): one GoogleTest executable per module, each case its own CTest test.
function(agent_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    # Listed when ctest runs (under the emulator), not at every build.
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endif()
endfunction()

# agent_go_program(TARGET OUTPUT SOURCE COMMENT [ALL]): builds the Go program SOURCE (relative to the
# current source directory) into OUTPUT from Debian's Go packages alone (GOPATH, no modules, nothing
# fetched); TARGET builds it. Needs GO_PROGRAM.
function(agent_go_program target output source comment)
  cmake_parse_arguments(G "ALL" "" "" ${ARGN})
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E env GOPATH=/usr/share/gocode GO111MODULE=off GOFLAGS=
            GOCACHE=${CMAKE_CURRENT_BINARY_DIR}/gocache
            ${GO_PROGRAM} build -o ${output} ${CMAKE_CURRENT_SOURCE_DIR}/${source}
    DEPENDS ${source}
    COMMENT "${comment}")
  if(G_ALL)
    add_custom_target(${target} ALL DEPENDS ${output})
  else()
    add_custom_target(${target} DEPENDS ${output})
  endif()
endfunction()

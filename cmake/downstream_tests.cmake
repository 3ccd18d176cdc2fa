# The downstream tests (tests/downstream): a user's program built against the install tree of
# this build with find_package, with pkg-config, and with add_subdirectory of the source tree.
# Each runs a nested CMake build with two jobs, so CTest gives each test both processors; they
# carry the label "downstream" (ctest -LE downstream leaves them out).
set(quorvel_downstream_work ${CMAKE_CURRENT_BINARY_DIR}/downstream)
set(quorvel_downstream_run ${CMAKE_CURRENT_SOURCE_DIR}/tests/downstream/run.sh)
if(TARGET quorvel)
  set(quorvel_downstream_tool ON)
else()
  set(quorvel_downstream_tool OFF)
endif()
foreach(use install pkgconfig subdirectory)
  add_test(NAME downstream.${use}
    COMMAND ${quorvel_downstream_run} ${use} ${CMAKE_CURRENT_BINARY_DIR} ${quorvel_downstream_work})
  set_tests_properties(downstream.${use} PROPERTIES
    LABELS downstream PROCESSORS 2 TIMEOUT 900
    ENVIRONMENT "CMAKE_GENERATOR=${CMAKE_GENERATOR};CC=${CMAKE_C_COMPILER};CXX=${CMAKE_CXX_COMPILER};QUORVEL_VERSION=${PROJECT_VERSION};QUORVEL_TOOL=${quorvel_downstream_tool}")
endforeach()
# The pkg-config test uses the install tree that the install test makes.
set_tests_properties(downstream.install PROPERTIES FIXTURES_SETUP quorvel_install_tree)
set_tests_properties(downstream.pkgconfig PROPERTIES FIXTURES_REQUIRED quorvel_install_tree)

# GoogleTest built from Debian's sources (libgtest-dev installs them in /usr/src/googletest) with
# the project's compiler. A cross build needs this: Debian's prebuilt GoogleTest is for the build
# machine's architecture only. Gives the same targets as find_package(GTest): GTest::gtest and
# GTest::gtest_main.
set(QUORVEL_GTEST_SOURCE_DIR /usr/src/googletest/googletest
    CACHE PATH "GoogleTest sources to build for the target of a cross build")
if(NOT EXISTS ${QUORVEL_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${QUORVEL_GTEST_SOURCE_DIR} "
                      "(Debian package libgtest-dev)")
endif()
# Built for the tests only: nothing of it is installed.
set(INSTALL_GTEST OFF)
add_subdirectory(${QUORVEL_GTEST_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/googletest
                 EXCLUDE_FROM_ALL)

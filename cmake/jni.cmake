# libQuorvel.so: the engine core plus the JNI bridge. Under the Android NDK, jni.h comes with the
# sysroot; on the desktop it comes from the JDK.
file(GLOB QUORVEL_BRIDGE_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/bridge/*.cpp)
if(NOT QUORVEL_BRIDGE_SOURCES)
  return()
endif()
add_library(Quorvel SHARED ${QUORVEL_BRIDGE_SOURCES})
target_link_libraries(Quorvel PRIVATE quorvel_core)
if(NOT ANDROID)
  find_package(JNI REQUIRED COMPONENTS JVM)
  target_include_directories(Quorvel PRIVATE ${JNI_INCLUDE_DIRS})
else()
  target_link_libraries(Quorvel PRIVATE log)
  target_compile_definitions(Quorvel PRIVATE QUORVEL_ANDROID_LOG=1)
endif()
# Nothing but the exported names may leave the library: --exclude-libs keeps every symbol of the
# static core local, even one that a compiler marks default-visible.
target_link_options(Quorvel PRIVATE -Wl,--exclude-libs,ALL)
set_target_properties(Quorvel PROPERTIES OUTPUT_NAME Quorvel)

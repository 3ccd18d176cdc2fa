# libQuorvel.so: the engine core plus the JNI bridge. Under the Android NDK, jni.h comes with the
# sysroot; on the desktop it comes from the JDK. The Java host classes (java/) build into
# quorvel-sdk.jar whenever a JDK is found.
file(GLOB QUORVEL_BRIDGE_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/bridge/*.cpp)
if(NOT QUORVEL_BRIDGE_SOURCES)
  return()
endif()
add_library(Quorvel SHARED ${QUORVEL_BRIDGE_SOURCES})
target_link_libraries(Quorvel PRIVATE quorvel_core)
target_include_directories(Quorvel PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
if(NOT ANDROID)
  include(${CMAKE_CURRENT_LIST_DIR}/java_home.cmake)
  # Only the headers are used: the library never links libjvm, the virtual machine loads it.
  find_package(JNI REQUIRED COMPONENTS JVM)
  target_include_directories(Quorvel PRIVATE ${JNI_INCLUDE_DIRS})
else()
  target_link_libraries(Quorvel PRIVATE log)
  target_compile_definitions(Quorvel PRIVATE QUORVEL_ANDROID_LOG=1)
endif()
# Nothing but the exported names may leave the library: --exclude-libs keeps every symbol of the
# static core local, even one that a compiler marks default-visible. -Bsymbolic-functions binds the
# library's calls of its own exported routines inside the library, so that two copies loaded in
# one process (two class loaders) can never call into each other.
target_link_options(Quorvel PRIVATE -Wl,--exclude-libs,ALL -Wl,-Bsymbolic-functions)
if(NOT QUORVEL_SANITIZE)
  # Every symbol must resolve when the library is linked, not when Java first calls a method.
  # (The sanitizer runtimes are resolved by the executable that loads an instrumented library.)
  target_link_options(Quorvel PRIVATE -Wl,--no-undefined)
endif()
set_target_properties(Quorvel PROPERTIES OUTPUT_NAME Quorvel)

# --- the Java host classes ---------------------------------------------------------------------
find_package(Java 1.8 COMPONENTS Development)
if(Java_FOUND AND NOT ANDROID)
  include(UseJava)
  file(GLOB_RECURSE QUORVEL_JAVA_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/java/*.java)
  # Java 8 language level, which every Android toolchain accepts.
  set(CMAKE_JAVA_COMPILE_FLAGS --release 8 -Xlint:all,-options -Werror)
  # java -jar quorvel-sdk.jar send|listen runs the desktop demo.
  add_jar(quorvel_sdk SOURCES ${QUORVEL_JAVA_SOURCES} OUTPUT_NAME quorvel-sdk
          ENTRY_POINT com.quorvel.sdk.desktop.QVDesktopDemo)
  unset(CMAKE_JAVA_COMPILE_FLAGS)
endif()

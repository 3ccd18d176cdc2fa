# libQuorvel.so: the engine core plus the JNI bridge. Under the Android NDK, jni.h comes with the
# sysroot; elsewhere only the JDK's headers jni.h and jni_md.h are needed (the library never links
# libjvm, the virtual machine loads it), so it configures and builds without any JVM library, for
# example in a cross build: pass -DQUORVEL_JNI_INCLUDE_DIR=<dir of jni.h> there. The Java host
# classes (java/) build into quorvel-sdk.jar whenever a JDK is found.
if(NOT ANDROID)
  include(${CMAKE_CURRENT_LIST_DIR}/java_home.cmake)
  # jni.h and jni_md.h are the same for every Linux architecture: the host JDK's serve a cross
  # build too, so the search is not confined to a cross toolchain's sysroot.
  find_path(QUORVEL_JNI_INCLUDE_DIR jni.h
    HINTS ${JAVA_HOME} ENV JAVA_HOME
    PATHS /usr/lib/jvm/default-java
    PATH_SUFFIXES include
    DOC "Directory holding jni.h (jni_md.h there or in its linux/ subdirectory)"
    NO_CMAKE_FIND_ROOT_PATH)
  if(QUORVEL_JNI_INCLUDE_DIR)
    find_path(QUORVEL_JNI_MD_INCLUDE_DIR jni_md.h
      HINTS ${QUORVEL_JNI_INCLUDE_DIR} PATH_SUFFIXES linux
      DOC "Directory holding jni_md.h" NO_DEFAULT_PATH)
  endif()
  if(QUORVEL_JNI_INCLUDE_DIR AND QUORVEL_JNI_MD_INCLUDE_DIR)
    add_library(quorvel_jni_headers INTERFACE)
    target_include_directories(quorvel_jni_headers INTERFACE ${QUORVEL_JNI_INCLUDE_DIR}
                               ${QUORVEL_JNI_MD_INCLUDE_DIR})
  endif()
endif()

if(ANDROID OR TARGET quorvel_jni_headers)
  set(quorvel_jni_default ON)
else()
  set(quorvel_jni_default OFF)
endif()
option(QUORVEL_JNI "Build libQuorvel.so with the JNI bridge (needs only jni.h and jni_md.h)" ${quorvel_jni_default})
if(NOT QUORVEL_JNI)
  if(NOT quorvel_jni_default)
    message(STATUS "libQuorvel.so (JNI) skipped: no jni.h/jni_md.h found; install a JDK, set "
                   "JAVA_HOME or pass -DQUORVEL_JNI_INCLUDE_DIR=<dir of jni.h>")
  endif()
  return()
endif()
if(NOT ANDROID AND NOT TARGET quorvel_jni_headers)
  message(FATAL_ERROR "QUORVEL_JNI needs jni.h and jni_md.h: install a JDK, set JAVA_HOME or "
                      "pass -DQUORVEL_JNI_INCLUDE_DIR=<dir of jni.h>")
endif()

file(GLOB QUORVEL_BRIDGE_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/bridge/*.cpp)
add_library(Quorvel SHARED ${QUORVEL_BRIDGE_SOURCES})
add_library(Quorvel::jni ALIAS Quorvel)
quorvel_library_defaults(Quorvel)
target_link_libraries(Quorvel PRIVATE quorvel_core)
target_include_directories(Quorvel PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
if(NOT ANDROID)
  target_link_libraries(Quorvel PRIVATE $<BUILD_INTERFACE:quorvel_jni_headers>)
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
set_target_properties(Quorvel PROPERTIES OUTPUT_NAME Quorvel EXPORT_NAME jni)

# --- the Java host classes ---------------------------------------------------------------------
if(NOT ANDROID)
  find_package(Java 1.8 COMPONENTS Development)
endif()
if(Java_FOUND AND NOT ANDROID)
  include(UseJava)
  # Two jars: quorvel-sdk.jar holds what an Android app needs (com.quorvel.sdk, nothing beyond
  # java.base and java.logging); quorvel-desktop.jar the javax.sound host and its demo, which
  # finds quorvel-sdk.jar beside itself.
  file(GLOB QUORVEL_JAVA_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/java/com/quorvel/sdk/*.java)
  file(GLOB QUORVEL_DESKTOP_SOURCES CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/java/com/quorvel/sdk/desktop/*.java)
  # Java 8 language level, which every Android toolchain accepts.
  set(CMAKE_JAVA_COMPILE_FLAGS --release 8 -Xlint:all,-options -Werror)
  add_jar(quorvel_sdk SOURCES ${QUORVEL_JAVA_SOURCES} OUTPUT_NAME quorvel-sdk)
  # java -jar quorvel-desktop.jar send|listen runs the desktop demo.
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/quorvel-desktop.manifest "Class-Path: quorvel-sdk.jar\n")
  add_jar(quorvel_desktop SOURCES ${QUORVEL_DESKTOP_SOURCES} INCLUDE_JARS quorvel_sdk
          OUTPUT_NAME quorvel-desktop ENTRY_POINT com.quorvel.sdk.desktop.QVDesktopDemo
          MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/quorvel-desktop.manifest)
  unset(CMAKE_JAVA_COMPILE_FLAGS)
endif()

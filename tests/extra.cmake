# Tests of libQuorvel.so itself: its exported surface, its JNI bridge against a stand-in virtual
# machine (both also under the sanitizers), and the Java host classes in a real JVM.
if(NOT TARGET Quorvel)
  return()
endif()

foreach(test_name exports_test jni_bridge_test)
  if(TARGET ${test_name})
    target_compile_definitions(${test_name} PRIVATE QUORVEL_LIBRARY_PATH="$<TARGET_FILE:Quorvel>")
    if(TARGET quorvel_jni_headers)
      target_link_libraries(${test_name} PRIVATE quorvel_jni_headers)
    endif()
    target_link_libraries(${test_name} PRIVATE ${CMAKE_DL_LIBS})
    add_dependencies(${test_name} Quorvel)
  endif()
endforeach()

if(QUORVEL_JAVA_TESTS AND CMAKE_CROSSCOMPILING)
  # The build machine's JVM cannot load a library built for another architecture.
  message(STATUS "Java tests skipped: a cross-built libQuorvel.so cannot load in this JVM")
elseif(QUORVEL_JAVA_TESTS)
  add_subdirectory(jvm)
endif()

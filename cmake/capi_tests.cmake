# The C interface's own tests: C99 programs compiled with the strictest warnings, against the
# public header alone, linked with the static core (through the C++ linker) and run.
set(quorvel_c_strict -std=c99 -Wall -Wextra -pedantic -Werror)
foreach(name roundtrip two_engines callbacks)
  add_executable(capi_${name} ${QUORVEL_SOURCE_DIR}/tests/capi/${name}.c)
  set_target_properties(capi_${name} PROPERTIES LINKER_LANGUAGE CXX C_STANDARD 99
                        C_EXTENSIONS OFF)
  target_compile_options(capi_${name} PRIVATE ${quorvel_c_strict})
  target_link_libraries(capi_${name} PRIVATE quorvel_core)
  if(QUORVEL_SANITIZE)
    target_link_libraries(capi_${name} PRIVATE quorvel_build_options)
  endif()
endforeach()
add_test(NAME capi.roundtrip COMMAND capi_roundtrip)
add_test(NAME capi.two_engines COMMAND capi_two_engines)
add_test(NAME capi.callbacks COMMAND capi_callbacks)
if(TARGET quorvel)
  add_test(NAME capi.tool_interop
    COMMAND bash ${QUORVEL_SOURCE_DIR}/tests/capi/interop.sh $<TARGET_FILE:capi_two_engines>
            $<TARGET_FILE:quorvel>)
endif()

# The README's examples: the C one built with the strict flags against the static core, the Python
# one run on the shared core.
set(quorvel_readme_python "")
if(QUORVEL_PYTHON AND NOT QUORVEL_SANITIZE AND NOT CMAKE_CROSSCOMPILING)
  set(quorvel_readme_python -- ${QUORVEL_PYTHON} $<TARGET_FILE:quorvel_core_shared>)
endif()
if(NOT QUORVEL_SANITIZE AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME capi.readme_examples
    COMMAND bash ${QUORVEL_SOURCE_DIR}/tests/capi/readme_examples.sh ${QUORVEL_SOURCE_DIR}/README.md
            ${CMAKE_C_COMPILER} $<TARGET_FILE:quorvel_core> ${QUORVEL_PUBLIC_INCLUDE_DIRS}
            ${quorvel_readme_python})
endif()

# The C interface's own tests: C99 programs compiled with the strictest warnings, against the
# public header alone, linked with the static core (through the C++ linker) and run.
set(quorvel_c_strict -std=c99 -Wall -Wextra -pedantic -Werror)
foreach(name roundtrip two_engines)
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
if(TARGET quorvel)
  add_test(NAME capi.tool_interop
    COMMAND bash ${QUORVEL_SOURCE_DIR}/tests/capi/interop.sh $<TARGET_FILE:capi_two_engines>
            $<TARGET_FILE:quorvel>)
endif()

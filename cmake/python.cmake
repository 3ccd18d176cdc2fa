# The Python package (python/quorvel): installed under the prefix's Python directory with the
# shared core inside it (quorvel/_lib), and its tests run on this build with Debian's
# /usr/bin/python3, which has numpy and pytest (the first python3 on PATH may not).
find_program(QUORVEL_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT QUORVEL_PYTHON)
  find_program(QUORVEL_PYTHON python3)
endif()
if(QUORVEL_PYTHON)
  # Debian's interpreters read <prefix>/lib/python3.X/dist-packages, the others site-packages.
  execute_process(COMMAND ${QUORVEL_PYTHON} -c
    "import sys; print('%d.%d' % sys.version_info[:2]); print(any(p.endswith('dist-packages') for p in sys.path))"
    OUTPUT_VARIABLE quorvel_python_facts OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REPLACE "\n" ";" quorvel_python_facts "${quorvel_python_facts}")
  list(GET quorvel_python_facts 0 quorvel_python_version)
  list(GET quorvel_python_facts 1 quorvel_python_debian)
  set(quorvel_python_packages site-packages)
  if(quorvel_python_debian STREQUAL "True")
    set(quorvel_python_packages dist-packages)
  endif()
  set(QUORVEL_PYTHON_DESTINATION
      lib/python${quorvel_python_version}/${quorvel_python_packages} CACHE STRING
      "Where cmake --install puts the Python package, relative to the prefix")
endif()

if(QUORVEL_INSTALL AND QUORVEL_PYTHON_DESTINATION)
  install(DIRECTORY ${QUORVEL_SOURCE_DIR}/python/quorvel DESTINATION ${QUORVEL_PYTHON_DESTINATION}
          PATTERN __pycache__ EXCLUDE)
  install(FILES $<TARGET_FILE:quorvel_core_shared>
          DESTINATION ${QUORVEL_PYTHON_DESTINATION}/quorvel/_lib)
endif()

# Python loads the library with dlopen: a build with the sanitizers would need their runtimes
# preloaded into the interpreter.
if(QUORVEL_TESTS AND QUORVEL_PYTHON AND NOT QUORVEL_SANITIZE AND NOT CMAKE_CROSSCOMPILING)
  set(quorvel_python_tool "")
  if(TARGET quorvel)
    set(quorvel_python_tool "QUORVEL_TOOL=$<TARGET_FILE:quorvel>")
  endif()
  add_test(NAME python.package
    COMMAND ${CMAKE_COMMAND} -E env QUORVEL_LIBRARY=$<TARGET_FILE:quorvel_core_shared>
            PYTHONPATH=${QUORVEL_SOURCE_DIR}/python PYTHONDONTWRITEBYTECODE=1 ${quorvel_python_tool}
            ${QUORVEL_PYTHON} -m pytest -q -p no:cacheprovider ${QUORVEL_SOURCE_DIR}/python/tests)
  set_tests_properties(python.package PROPERTIES TIMEOUT 300)
endif()

# pip install ./python in a virtual environment: a nested CMake build of the shared core with two
# jobs, so CTest gives the test both processors.
if(QUORVEL_TESTS AND QUORVEL_DOWNSTREAM_TESTS AND QUORVEL_PYTHON AND NOT CMAKE_CROSSCOMPILING)
  set(quorvel_pip_tool "")
  if(TARGET quorvel)
    set(quorvel_pip_tool $<TARGET_FILE:quorvel>)
  endif()
  add_test(NAME downstream.pip
    COMMAND bash ${QUORVEL_SOURCE_DIR}/python/tests/pip_install.sh
            ${CMAKE_CURRENT_BINARY_DIR}/downstream/pip ${quorvel_pip_tool})
  set_tests_properties(downstream.pip PROPERTIES LABELS downstream PROCESSORS 2 TIMEOUT 900)
endif()

# Without JAVA_HOME, take the JDK of the javac on the PATH, so that find_package(JNI) and
# find_package(Java) look in the same JDK.
if(NOT JAVA_HOME AND NOT DEFINED ENV{JAVA_HOME})
  find_program(QUORVEL_JAVAC javac)
  if(QUORVEL_JAVAC)
    file(REAL_PATH ${QUORVEL_JAVAC} quorvel_javac_path)
    get_filename_component(quorvel_jdk_bin ${quorvel_javac_path} DIRECTORY)
    get_filename_component(JAVA_HOME ${quorvel_jdk_bin} DIRECTORY)
  endif()
endif()

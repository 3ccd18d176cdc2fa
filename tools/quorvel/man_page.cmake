# Builds quorvel.1 from the tool's own help: help2man turns `quorvel --help` and `--version` into
# the page, and every command's `quorvel COMMAND --help` goes in as a COMMANDS section.
#   cmake -DQUORVEL=path/to/quorvel -DHELP2MAN=path/to/help2man -DOUT=dir -P man_page.cmake
execute_process(COMMAND ${QUORVEL} --help OUTPUT_VARIABLE top RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "quorvel --help failed")
endif()
# The command names: the lines of the Subcommands list that start with a name (the newline before
# the first one stays in the match, so the first command gets its section too).
string(REGEX MATCH "Subcommands:(\n.*)" list "${top}")
string(REGEX MATCHALL "\n  ([a-z]+)" names "${CMAKE_MATCH_1}")
set(include "[COMMANDS]\n")
foreach(entry ${names})
  string(STRIP "${entry}" name)
  execute_process(COMMAND ${QUORVEL} ${name} --help OUTPUT_VARIABLE text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" text "${text}")
  string(APPEND include ".SS ${name}\n.nf\n${text}.fi\n")
endforeach()
file(WRITE ${OUT}/quorvel-commands.h2m "${include}")
execute_process(
  COMMAND ${HELP2MAN} --no-info --section=1 --name=messages\ over\ sound
          --include=${OUT}/quorvel-commands.h2m --output=${OUT}/quorvel.1 ${QUORVEL}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed")
endif()

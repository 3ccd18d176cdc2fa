# bash completion for quorvel: commands and options are read from the tool's own help, so that
# every command it has is completed, with the options that command takes and the values an option
# names there ({pulse,phase}).
_quorvel() {
  local cur=${COMP_WORDS[COMP_CWORD]} prog=${COMP_WORDS[0]} command="" i
  for ((i = 1; i < COMP_CWORD; i++)); do
    if [[ ${COMP_WORDS[i]} != -* ]]; then
      command=${COMP_WORDS[i]}
      break
    fi
  done
  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W "--help --version" -- "$cur")
    else
      local commands
      commands=$("$prog" --help 2>/dev/null | sed -n '/^Subcommands:/,$s/^  \([a-z][a-z]*\).*/\1/p')
      mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
    fi
    return
  fi
  if [[ $cur == -* ]]; then
    local options
    options=$("$prog" "$command" --help 2>/dev/null | grep -o -- '--[a-z][a-z-]*' | sort -u)
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    return
  fi
  if [[ $command == help ]]; then
    local commands
    commands=$("$prog" --help 2>/dev/null | sed -n '/^Subcommands:/,$s/^  \([a-z][a-z]*\).*/\1/p')
    mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
    return
  fi
  # The value of an option: its choices from the help, a file name where the option names a file,
  # and nothing for other values (a number, a text, a device).
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  if [[ $prev == -* && $COMP_CWORD -gt 1 ]]; then
    local line
    line=$("$prog" "$command" --help 2>/dev/null | grep -E -- "(^|[ ,])$prev( |$)" | head -n 1)
    if [[ $line =~ $prev\ [A-Z]+:\{([^}]*)\} ]]; then
      mapfile -t COMPREPLY < <(compgen -W "${BASH_REMATCH[1]//,/ }" -- "$cur")
      return
    fi
    if [[ $line =~ $prev\ [A-Z]+:([a-z]+(\|[a-z]+)+) ]]; then
      mapfile -t COMPREPLY < <(compgen -W "${BASH_REMATCH[1]//|/ }" -- "$cur")
      return
    fi
    case $prev in
    -o | --output | -f | --file | --plot | --record) ;;
    *)
      if [[ $line =~ $prev\ [A-Z] ]]; then
        COMPREPLY=()
        return
      fi
      ;;
    esac
  fi
  mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}
complete -o filenames -F _quorvel quorvel

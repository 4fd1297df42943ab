# bash completion for qoradm: commands, options, and FMRIs from the
# repository or daemon the command line names (or the default one).

# $words and $cword are _qoradm's: the line's words with ':' kept inside
# them (FMRIs and addresses hold colons, which bash breaks words at).
_qoradm_fmris() {
  local where=() k
  for ((k = 1; k < cword; k++)); do
    if [[ (${words[k]} == --repository || ${words[k]} == --connect) &&
      $((k + 1)) -lt cword ]]; then
      where=("${words[k]}" "${words[k + 1]}")
    fi
  done
  local instances
  instances=$(qoradm "${where[@]}" list --no-header -o fmri 2>/dev/null) || return
  # Names as they are being typed: without the prefix unless it is begun.
  [[ qor:/ == "$cur"* || $cur == qor:/* ]] || instances=${instances//qor:\//}
  # Services too: each instance's FMRI without its instance part.
  printf '%s\n' "$instances"
  printf '%s\n' "$instances" | sed 's/:[^:/]*$//' | sort -u
}

_qoradm() {
  local cur prev words cword
  _init_completion -n : || return
  local commands="list show enable disable restart refresh clear mark delete revert deps
    explain import export prop pg templates log watch history is-online is-enabled"
  local global="--repository --manifest --connect --hosts --verbose --call-timeout --json -H --no-header
    --no-pager --help --version"
  local command="" sub="" k
  for ((k = 1; k < cword; k++)); do
    case ${words[k]} in
      --repository | --manifest | --connect | --hosts | --call-timeout) ((k++)) ;;
      -*) ;;
      *)
        if [[ -z $command ]]; then
          command=${words[k]}
        elif [[ -z $sub && ($command == prop || $command == pg) ]]; then
          sub=${words[k]}
        fi
        ;;
    esac
  done
  case $prev in
    --repository | --manifest | --hosts)
      _filedir
      return
      ;;
    --connect | --since)
      return
      ;;
    --state)
      COMPREPLY=($(compgen -W "online offline disabled maint degraded uninit legacy" -- "$cur"))
      return
      ;;
    -o | --columns)
      COMPREPLY=($(compgen -W "state stime age fmri enabled next_state aux_state" -- "$cur"))
      return
      ;;
    --snapshot)
      COMPREPLY=($(compgen -W "running start initial" -- "$cur"))
      return
      ;;
  esac
  if [[ -z $command ]]; then
    COMPREPLY=($(compgen -W "$commands $global" -- "$cur"))
    return
  fi
  local options=""
  case $command in
    list) options="--regex --state -o --columns" ;;
    show) options="--regex --locale" ;;
    enable) options="--regex -t --temporary" ;;
    disable) options="--regex -t --temporary -f --force" ;;
    delete) options="--regex -f --force" ;;
    mark) options="--regex -t --temporary --immediate" ;;
    restart | refresh | clear | revert | explain | export) options="--regex" ;;
    is-online | is-enabled) options="--regex -q --quiet" ;;
    history) options="--since" ;;
    import)
      [[ $cur == -* ]] || {
        _filedir
        return
      }
      ;;
    deps) options="-r --reverse" ;;
    templates) options="--locale" ;;
    log) options="--max-bytes -n --lines -f --follow --timeout" ;;
    watch) options="--regex --state --count --timeout --reconnect" ;;
    prop | pg)
      if [[ -z $sub ]]; then
        if [[ $command == prop ]]; then
          COMPREPLY=($(compgen -W "list get set delete revert" -- "$cur"))
        else
          COMPREPLY=($(compgen -W "list create delete revert" -- "$cur"))
        fi
        return
      fi
      options="--snapshot --layers --flags"
      ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options $global" -- "$cur"))
    return
  fi
  COMPREPLY=($(compgen -W "$(_qoradm_fmris)" -- "$cur"))
  # bash replaces only the part of the word after its last ':'.
  __ltrim_colon_completions "$cur"
}
complete -F _qoradm qoradm

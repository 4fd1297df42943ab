# Completes a command line as an interactive zsh would and prints every
# candidate the completion functions offered, one a line.
# Usage: zsh -f complete.zsh COMPLETION_DIR 'qoradm li'
# An interactive shell runs on a pseudo-terminal; compadd is wrapped so that
# what each call adds is printed as well as added.
zmodload zsh/zpty || exit 2
zpty -b shell zsh -f -i || exit 2
zpty -w shell "fpath=(${(q)1} \$fpath); autoload -U compinit; compinit -u -D; PROMPT=''"
zpty -w shell 'compadd() { local -a offered; builtin compadd -O offered "$@";
  (( $#offered )) && print -rl -- ${offered/#/OFFERED:}; builtin compadd "$@"; }'
# The markers are quoted apart so that the echoed command line does not match.
zpty -w shell 'print -r RE""ADY'
zpty -r shell output '*READY*' || exit 2
zpty -w -n shell "$2"$'\t'
zpty -w shell $'\C-u print -r DO""NE'
zpty -r shell output '*DONE*' || exit 2
for line in ${(f)output}; do
  [[ $line == *OFFERED:* ]] && print -r -- ${${line#*OFFERED:}%$'\r'}
done
zpty -d shell

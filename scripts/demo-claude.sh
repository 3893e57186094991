#!/bin/sh
# Stands in for the claude CLI in the local demo when none is installed (or under root, where
# the real one refuses to run). farwick calls it as the CLI:
#   demo-claude.sh -p --dangerously-skip-permissions -- PROMPT
# in the working folder (a very long prompt comes on stdin, without "--" and PROMPT), and sends
# back whatever it prints.
case " $* " in
  *" -- "*) for prompt; do :; done ;;  # the last argument
  *) prompt=$(cat) ;;
esac
printf 'You asked: %s\n(answered by scripts/demo-claude.sh in %s; install the claude CLI for real answers)\n' \
  "${prompt:-}" "$PWD"

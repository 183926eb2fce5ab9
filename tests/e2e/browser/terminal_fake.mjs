// The fake claude of the built-in terminal tests.

// Prints a banner before anyone attaches, echoes what it reads, and answers a few words.
export const fakeClaude = `#!/bin/sh
case "\${1:-}" in --version) echo "1.0.0 (fake)"; exit 0 ;; esac
echo "fake claude ready"
i=0; while [ $i -lt 40 ]; do echo "early line $i"; i=$((i+1)); done
: > "$FAKE_DIR/printed.$$"
printf 'prompt> '
while IFS= read -r line; do
  case "$line" in
    size) stty size ;;
    split) printf '\\344\\270'; sleep 0.3; printf '\\255 whole\\n' ;;
    bg) (trap '' HUP; setsid sleep 1000 & echo $! > "$FAKE_DIR/bg.$$"; wait) & ;;
    quit) exit 7 ;;
    *) echo "echo:$line" ;;
  esac
  printf 'prompt> '
done
`

#!/bin/sh
# Stands in for the claude CLI in the local demo when none is installed (or under root, where
# the real one refuses to run). farwick calls it as the CLI, in the working folder, with the
# prompt on stdin: plain text, or with --input-format stream-json one JSON line
# {"type":"user","message":{"content":[{"type":"text","text":PROMPT}]}}. It sends back whatever
# this prints.
case " $* " in
  *" --input-format stream-json "*)
    prompt=$(node -e '
      let data = "";
      process.stdin.on("data", (c) => { data += c; });
      process.stdin.on("end", () => {
        const texts = [];
        for (const line of data.split("\n")) {
          try {
            for (const block of JSON.parse(line).message.content) if (block.type === "text") texts.push(block.text);
          } catch { /* a blank or foreign line */ }
        }
        process.stdout.write(texts.join(""));
      });') ;;
  *) prompt=$(cat) ;;
esac
printf 'You asked: %s\n(answered by scripts/demo-claude.sh in %s; install the claude CLI for real answers)\n' \
  "${prompt:-}" "$PWD"

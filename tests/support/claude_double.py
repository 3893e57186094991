#!/usr/bin/env python3
"""A stand-in for the `claude` CLI that tests run in its place (the real one is never run in tests).

What it copies from the real CLI (2.1.x, observed without a login):
  * `-p` prints one answer and exits; the prompt is the argument after `--` (anything after `--`
    is the prompt, never an option); with no prompt argument it is read from stdin, to its end.
  * `--input-format stream-json` (which needs `--output-format stream-json`, else "Error:
    --input-format=stream-json requires output-format=stream-json.", exit 1) reads stdin as JSON
    lines, each {"type": "user", "message": {"role": "user", "content": [{"type": "text",
    "text": …}, …]}}; the text blocks are the prompt.
  * `--session-id UUID` starts a session under that id; an id already in use fails with
    "Error: Session ID UUID is already in use." and exit status 1.
  * `--resume UUID` continues a session; an unknown id fails with
    "No conversation found with session ID: UUID" and exit status 1.
  * Sessions belong to the working folder they were made in: resuming from another folder fails
    as an unknown id.
  * `--output-format stream-json` needs `--verbose` with `-p`, else
    "Error: When using --print, --output-format=stream-json requires --verbose", exit status 1.
    It prints one JSON object per line: a system/init line (session_id, cwd, model), assistant
    lines (text and tool_use blocks), user lines (tool results), and last a result line whose
    "result" is the text plain `-p` prints.
  * Without a login the answer is "Not logged in · Please run /login", is_error true, exit 1.
  * `--add-dir <directories...>` takes the words after it up to the next option (at least one) as
    folders its file tools may read; the log records them (add_dirs).
  * stream-json image blocks {"type": "image", "source": {"type": "base64", "media_type":
    "image/png"|"image/jpeg"|"image/gif"|"image/webp", "data": …}} are taken beside the text; the log
    records each one's media type, size and SHA-256 (images). One of another form fails the run
    with "Error: stream-json input holds an image block that is not a base64 picture", exit 1 (a
    guess at the wording).
  * `--include-partial-messages` (stream-json only) adds `stream_event` lines before the whole
    assistant line of the answer: message_start (with the message's id), content_block_start,
    content_block_delta lines each holding a {"type": "text_delta", "text": …} piece,
    content_block_stop, message_delta, message_stop. The whole assistant line that follows carries
    the same message id and the whole text again.

Where it guesses (the real CLI's behaviour here was not observed):
  * Sessions are kept in $HOME/.claude-double/sessions/<sha256 of cwd, 16 hex>/<uuid>.json, each
    holding the prompts so far. The real CLI keeps transcripts elsewhere under the home folder.
  * The prompt is recorded when the run starts (the real CLI writes its transcript as it goes),
    so a run that fails or is ended later still leaves its session behind.
  * Wording of the other errors: an id that is not a UUID, both --session-id and --resume,
    unknown options, a missing -p, an empty prompt.
  * "subtype" is "success" for every answer, the failed login included; the shape of the user
    lines (tool_result blocks) and the extra fields of every line.
  * stream-json input: the text blocks of every user line are joined, without separators, into
    one prompt (the real CLI takes each line as a turn); a line that is not such a JSON object
    fails with "Error: stream-json input line is not a user message", exit 1; blocks of other
    types (pictures) are counted in the log, not read.
  * `--include-partial-messages` without stream-json fails with "Error: --include-partial-messages
    requires --print and --output-format=stream-json", exit 1.
  * Unlike the real CLI it does not refuse --dangerously-skip-permissions as root (tests run as
    root).

Tool uses asked for by the prompt: every prompt line `use-tool NAME {JSON input}` is one tool use,
made in order after the init line. With --dangerously-skip-permissions (or --permission-mode
bypassPermissions) each one runs. With --permission-prompt-tool mcp__SERVER__TOOL and
--mcp-config (JSON text or a file) the double does what the real CLI does: it starts SERVER from
the config as its child (command, args, env on top of its own) and speaks JSON-RPC 2.0 with it
over stdio, one message a line: `server/discover` (which a server answers with error -32601),
`initialize` (protocolVersion "2025-11-25"), `notifications/initialized`, `tools/list` (TOOL must
be listed), then one `tools/call` of TOOL per use with {"tool_name", "input", "tool_use_id"}; the
answer's text item holds {"behavior": "allow", "updatedInput": …} (the use runs, with that
input) or {"behavior": "deny", "message": …}. Without either, every use is denied. Each use adds
a line "NAME: ran" or "NAME: denied: MESSAGE" to the answer, and a denied one goes to the result
line's permission_denials, as the real CLI lists them. A server that writes anything but a
JSON-RPC message on its stdout fails the run (exit 1), as do a missing tool and a server that ends
during the handshake; a server that ends later denies what was still asked.

Permission modes (--permission-mode), written from the CLI's documented behaviour:
  * default (or none) with a permission prompt tool: every use is asked, as above.
  * acceptEdits: Edit, Write, MultiEdit and NotebookEdit run unasked; every other use is asked.
  * plan: nothing runs before the plan is approved. The plan is the prompt's lines `plan: TEXT`
    (joined with line breaks), else "# Plan\n1. Carry out: FIRST LINE"; it goes to the permission
    prompt tool as a call of ExitPlanMode with {"plan": …}. An allow leaves plan mode for the mode
    of its updatedPermissions' setMode (without one: default) and the uses are made in that mode,
    with a line "ExitPlanMode: approved, then MODE". A deny adds "ExitPlanMode: sent back: MESSAGE",
    revises the plan (adding "Revised: MESSAGE") and asks again, at most CLAUDE_DOUBLE_PLAN_ROUNDS
    times in all (default 2); then "Stayed in plan mode; nothing was changed." and no use is made.
  * A question is a use like any other: `use-tool AskUserQuestion {"questions": […]}`; its answers
    show in the "ran with" line (updatedInput holds them).
`--model NAME` is named in the init line (default "claude-double"); `--effort` takes only low,
medium, high, xhigh or max (another value fails as the CLI's option parser does, exit 1).

Work on files (what the real CLI's tools would do, done by the double itself):
  * every prompt line `change-files [OP, …]` changes files in the working folder when the run
    starts, before any tool use: ["write", PATH, TEXT], ["append", PATH, TEXT], ["delete", PATH],
    ["rename", FROM, TO], ["bytes", PATH, HEX] (a binary file), ["write-many", PREFIX, N] (files
    PREFIX0.txt … PREFIXN-1.txt, one line each), ["lines", PATH, N] (N numbered lines). Folders on
    the way are made.
  * with CLAUDE_DOUBLE_APPLY_EDITS=1 an allowed `use-tool Write {"file_path", "content"}` writes the
    file and `use-tool Edit {"file_path", "old_string", "new_string"}` replaces the first
    old_string (a relative path is taken in the working folder), as the real tools do.

Knobs (environment variables):
  CLAUDE_DOUBLE_LOG=FILE        append one JSON line per run: argv, cwd, prompt (as text, bad
                                bytes as U+FFFD, and prompt_hex: its exact bytes), prompt_source ("argument", "stdin"
                                or "stream-json"), other_blocks (blocks of stream-json input that
                                are not text), images ({media_type, bytes, sha256} per image block),
                                add_dirs (the --add-dir folders), pid, pgid, session_id, grandchild_pid
  CLAUDE_DOUBLE_STEPS=N         N assistant lines before the answer, alternating a text chunk and
                                a tool_use (Bash {"command": "npm test"}, then Edit
                                {"file_path": "src/app.ts"}), each tool_use followed by its result
  CLAUDE_DOUBLE_STEP_MS=MS      pause before each step (default 0)
  CLAUDE_DOUBLE_RESULT=TEXT     the answer; default "Answer to: PROMPT (earlier prompts in this
                                session: N)"
  CLAUDE_DOUBLE_FAIL=not-logged-in   answer as the CLI does without a login
  CLAUDE_DOUBLE_FAIL=overloaded|rate-limited   end with the API's error as the answer, is_error
                                true, exit 1 (a guess at the form: "API Error: 529 {JSON}",
                                as people report it; not observed without a login)
  CLAUDE_DOUBLE_SLEEP_S=S       sleep S seconds before answering (after the init line), so a test
                                can end the run while it works
  CLAUDE_DOUBLE_IGNORE_TERM=1   ignore SIGTERM (by default SIGTERM ends the run at once)
  CLAUDE_DOUBLE_GRANDCHILD=1    start a `sleep 300` in the same process group first (its pid goes
                                to the log), to check that the whole group is ended
  CLAUDE_DOUBLE_PLAN_ROUNDS=N   how often a plan is asked for in all before the double gives up
  CLAUDE_DOUBLE_MCP_LOG=FILE    append every JSON-RPC message exchanged with the approval server, one
                                JSON line each: {"dir": "out"|"in", "message": …}
  CLAUDE_DOUBLE_PARALLEL_TOOLS=1  send every tools/call before reading any answer (the real CLI may
                                ask about tool uses of one turn at once)
  CLAUDE_DOUBLE_RESULT_BYTES=N  the answer is N bytes of made-up text (words, sentences, paragraph
                                breaks, a few letters outside ASCII), the same for the same N
  CLAUDE_DOUBLE_DELTAS=N        with --include-partial-messages, the answer comes in N text_delta
                                pieces of about equal length (default 1), never splitting a character;
                                without it (stream-json), N > 1 gives the pieces as N assistant lines
                                of their own (messages msg_double_piece_K), as a CLI that says an
                                answer in many short messages, and no whole line after them
  CLAUDE_DOUBLE_DELTA_MS=MS     spread those pieces evenly over MS milliseconds (default 0)
  CLAUDE_DOUBLE_DELTA_LOG=FILE  append one JSON line per piece as it is printed: {"at": seconds
                                since the epoch, "end": characters of the answer printed so far}
                                (the answer's characters are all in the Basic Multilingual Plane,
                                so they count the same in UTF-16)

Transcripts as the real CLI keeps them (for the session store; switched on by a knob):
  CLAUDE_DOUBLE_TRANSCRIPT=1    the session store is the real CLI's: <config>/projects/<folder>/<id>.jsonl
                                (<config> is $CLAUDE_CONFIG_DIR or $HOME/.claude; <folder> the cwd with
                                every character but A-Z a-z 0-9 made "-"), one JSON line each for the
                                prompt (a `user` line; a prompt line "attach-image" adds an image block),
                                each CLAUDE_DOUBLE_STEPS tool step (an `assistant` tool_use line, its
                                `user` tool_result line, and a subagent's pair with isSidechain true), an
                                `attachment` line, the answer (an `assistant` text line) and `last-prompt`.
                                `--resume ID` needs that file and appends to it; with `--fork-session` the
                                history is copied into a new id's file first. `-n NAME` writes
                                `custom-title` and `agent-name` lines.
  CLAUDE_DOUBLE_HISTORY_LINES=N a new session's transcript starts with N lines of made-up earlier work
                                at the desk (prompts, answers, tool steps and results, sidechains,
                                pictures, attachments), so long sessions can be made through the double.
"""

import base64
import binascii
import hashlib
import json
import os
import re
import signal
import subprocess
import sys
import time
import uuid

VERSION = "2.1.328 (Claude Code)"
MODEL = "claude-double"
NOT_LOGGED_IN = "Not logged in \u00b7 Please run /login"
API_ERRORS = {
    "overloaded": 'API Error: 529 {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"},'
                  '"request_id":"req_double"}',
    "rate-limited": 'API Error: 429 {"type":"error","error":{"type":"rate_limit_error",'
                    '"message":"This request would exceed the rate limit for your organization."},"request_id":"req_double"}',
}
UUID_RE = re.compile(r"^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$")

# Options that take a value; any other option starting with "-" is a flag.
VALUE_OPTIONS = {"--output-format", "--session-id", "--resume", "-r", "--model", "--input-format",
                 "--append-system-prompt", "--permission-mode", "--max-turns", "--permission-prompt-tool",
                 "--mcp-config", "-n", "--name", "--effort"}
EFFORTS = ("low", "medium", "high", "xhigh", "max")
EDIT_TOOLS = {"Edit", "Write", "MultiEdit", "NotebookEdit"}
PLAN_LINE_RE = re.compile(r"^plan: (.*)$")
FLAGS = {"-p", "--print", "--verbose", "--dangerously-skip-permissions", "--strict-mcp-config",
         "--include-partial-messages", "--fork-session"}
TOOL_LINE_RE = re.compile(r"^use-tool (\S+) (\{.*\})\s*$")
CHANGE_FILES_RE = re.compile(r"^change-files (\[.*\])\s*$")
MCP_VERSION = "2025-11-25"


GRANDCHILD = None  # the `sleep` started for CLAUDE_DOUBLE_GRANDCHILD, ended on every normal exit


def end_grandchild():
    if GRANDCHILD is not None:
        GRANDCHILD.kill()
        GRANDCHILD.wait()


def fail(text, status=1):
    end_grandchild()
    sys.stderr.write(text + "\n")
    sys.stderr.flush()
    sys.exit(status)


def parse_args(argv):
    opts = {"print": False, "verbose": False, "output_format": "text", "session_id": None,
            "resume": None, "prompt": None, "skip_permissions": False, "permission_mode": None,
            "permission_prompt_tool": None, "mcp_config": None, "partial": False, "name": None,
            "fork": False, "input_format": "text", "model": None, "effort": None, "add_dirs": []}
    i = 0
    while i < len(argv):
        a = argv[i]
        if a == "--":
            rest = argv[i + 1:]
            # Guess: several words after "--" are one prompt, joined by spaces.
            opts["prompt"] = " ".join(rest) if rest else None
            break
        if a in ("--version", "-v"):
            print(VERSION)
            sys.exit(0)
        name, eq, inline = a.partition("=")
        if name in VALUE_OPTIONS:
            if eq:
                value = inline
            else:
                if i + 1 >= len(argv):
                    fail("error: option '%s <value>' argument missing" % name)
                i += 1
                value = argv[i]
            if name == "--output-format":
                opts["output_format"] = value
            elif name == "--input-format":
                opts["input_format"] = value
            elif name == "--session-id":
                opts["session_id"] = value
            elif name in ("--resume", "-r"):
                opts["resume"] = value
            elif name == "--permission-mode":
                opts["permission_mode"] = value
            elif name == "--permission-prompt-tool":
                opts["permission_prompt_tool"] = value
            elif name == "--mcp-config":
                opts["mcp_config"] = value
            elif name in ("-n", "--name"):
                opts["name"] = value
            elif name == "--model":
                opts["model"] = value
            elif name == "--effort":
                if value not in EFFORTS:
                    fail("error: option '--effort <level>' argument '%s' is invalid. Allowed choices are %s."
                         % (value, ", ".join(EFFORTS)))
                opts["effort"] = value
        elif a == "--add-dir":
            take_add_dirs(argv, i, opts)
            i += len(opts["add_dirs_taken"])
        elif a in FLAGS:
            if a in ("-p", "--print"):
                opts["print"] = True
            elif a == "--verbose":
                opts["verbose"] = True
            elif a == "--dangerously-skip-permissions":
                opts["skip_permissions"] = True
            elif a == "--include-partial-messages":
                opts["partial"] = True
            elif a == "--fork-session":
                opts["fork"] = True
        elif a.startswith("-"):
            fail("error: unknown option '%s'" % a)
        else:
            opts["prompt"] = a
        i += 1
    return opts


def take_add_dirs(argv, i, opts):
    """`--add-dir <directories...>`: the words after it up to the next option, at least one."""
    taken = []
    for word in argv[i + 1:]:
        if word.startswith("-"):
            break
        taken.append(word)
    if not taken:
        fail("error: option '--add-dir <directories...>' argument missing")
    opts["add_dirs_taken"] = taken
    opts["add_dirs"].extend(taken)


def sessions_folder(cwd):
    home = os.environ.get("HOME") or os.path.expanduser("~")
    digest = hashlib.sha256(os.fsencode(cwd)).hexdigest()[:16]
    return os.path.join(home, ".claude-double", "sessions", digest)


def session_file(cwd, session_id):
    return os.path.join(sessions_folder(cwd), session_id.lower() + ".json")


def load_session(path):
    with open(path, "r", encoding="utf-8") as f:
        return json.load(f)


def save_session(path, record):
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    tmp = "%s.tmp-%d" % (path, os.getpid())
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(record, f)
    os.replace(tmp, path)


def create_session_exclusive(path, record):
    """Creates the session file only when it does not exist yet; False when it does."""
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    except FileExistsError:
        return False
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(record, f)
    return True


def prompt_text(raw):
    # Bytes that are not UTF-8 survive the round trip through the session file and the answer.
    return raw.decode("utf-8", "surrogateescape")


OTHER_BLOCKS = 0  # blocks of stream-json input that are not text
IMAGES = []  # the image blocks of stream-json input: {"media_type", "bytes", "sha256"} each
ADD_DIRS = []  # the folders named by --add-dir


def prompt_of_user_lines(data):
    """The prompt in stream-json input: the text blocks of its user lines, as UTF-8 bytes."""
    global OTHER_BLOCKS
    texts = []
    for line in data.decode("utf-8", "replace").splitlines():
        if not line.strip():
            continue
        try:
            message = json.loads(line)
            content = message["message"]["content"]
            if message.get("type") != "user" or not isinstance(content, list):
                raise ValueError
        except (ValueError, KeyError, TypeError):
            fail("Error: stream-json input line is not a user message")
        for block in content:
            if isinstance(block, dict) and block.get("type") == "text" and isinstance(block.get("text"), str):
                texts.append(block["text"])
            elif isinstance(block, dict) and block.get("type") == "image":
                IMAGES.append(image_of(block))
                OTHER_BLOCKS += 1
            else:
                OTHER_BLOCKS += 1
    return "".join(texts).encode("utf-8", "surrogateescape")


def image_of(block):
    """An image block as the log records it; one that is not {"type": "base64", "media_type": an
    image type, "data": base64} fails the run (a guess at the CLI's wording)."""
    source = block.get("source")
    try:
        if not isinstance(source, dict) or source.get("type") != "base64":
            raise ValueError
        media_type = source["media_type"]
        if media_type not in ("image/png", "image/jpeg", "image/gif", "image/webp"):
            raise ValueError
        data = base64.b64decode(source["data"], validate=True)
    except (ValueError, KeyError, TypeError, binascii.Error):
        fail("Error: stream-json input holds an image block that is not a base64 picture")
    return {"media_type": media_type, "bytes": len(data), "sha256": hashlib.sha256(data).hexdigest()}


def emit(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def main():
    if os.environ.get("CLAUDE_DOUBLE_IGNORE_TERM") == "1":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    # Let the output carry any bytes of the prompt, and never die on a closed pipe with a trace.
    sys.stdout.reconfigure(encoding="utf-8", errors="surrogateescape")
    sys.stderr.reconfigure(encoding="utf-8", errors="surrogateescape")

    argv = sys.argv[1:]
    opts = parse_args(argv)
    ADD_DIRS.extend(opts["add_dirs"])
    cwd = os.getcwd()

    if not opts["print"]:
        fail("claude double: only -p (print mode) is supported", 2)
    stream = opts["output_format"] == "stream-json"
    if opts["output_format"] not in ("text", "json", "stream-json"):
        fail("error: option '--output-format <format>' argument '%s' is invalid. Allowed choices are "
             "text, json, stream-json." % opts["output_format"])
    if stream and not opts["verbose"]:
        fail("Error: When using --print, --output-format=stream-json requires --verbose")
    if opts["partial"] and not stream:
        fail("Error: --include-partial-messages requires --print and --output-format=stream-json")
    if opts["session_id"] is not None and opts["resume"] is not None:
        fail("Error: --session-id can only be used with --continue or --resume if --fork-session is also specified.")

    if opts["input_format"] not in ("text", "stream-json"):
        fail("error: option '--input-format <format>' argument '%s' is invalid. Allowed choices are "
             "text, stream-json." % opts["input_format"])
    if opts["input_format"] == "stream-json" and not stream:
        fail("Error: --input-format=stream-json requires output-format=stream-json.")

    if opts["input_format"] == "stream-json":
        raw_prompt = prompt_of_user_lines(sys.stdin.buffer.read())
        source = "stream-json"
    elif opts["prompt"] is not None:
        raw_prompt = os.fsencode(opts["prompt"])
        source = "argument"
    else:
        raw_prompt = sys.stdin.buffer.read()
        source = "stdin"

    global GRANDCHILD
    if os.environ.get("CLAUDE_DOUBLE_GRANDCHILD") == "1":
        GRANDCHILD = subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    prompt = prompt_text(raw_prompt)
    session_id = None
    if opts["session_id"] is not None:
        session_id = opts["session_id"]
        if not UUID_RE.match(session_id):
            fail("Error: Invalid session ID. Must be a valid UUID.")
    elif opts["resume"] is not None:
        session_id = opts["resume"]
    given_session_id = session_id

    # The run is logged once its prompt is in the session, so a test that sees the run and ends it
    # at once still finds the prompt counted there.
    def refuse(message):
        log_run(argv, cwd, raw_prompt, source, given_session_id, GRANDCHILD)
        fail(message)

    if not raw_prompt.strip():
        refuse("Error: Input must be provided either through stdin or as a prompt argument when using --print")

    # The session: new under the given id, resumed, or new under a fresh id.
    transcript = None
    if os.environ.get("CLAUDE_DOUBLE_TRANSCRIPT") == "1":
        session_id, earlier, transcript = transcript_session(opts, cwd, session_id, refuse)
    elif opts["resume"] is not None:
        path = session_file(cwd, session_id) if UUID_RE.match(session_id) else None
        if path is None or not os.path.isfile(path):
            refuse("No conversation found with session ID: %s" % session_id)
        record = load_session(path)
        earlier = len(record["prompts"])
        record["prompts"].append(prompt)
        if opts["fork"]:
            session_id = str(uuid.uuid4())
            path = session_file(cwd, session_id)
        save_session(path, record)
    else:
        if session_id is None:
            session_id = str(uuid.uuid4())
        path = session_file(cwd, session_id)
        if not create_session_exclusive(path, {"cwd": cwd, "prompts": [prompt]}):
            refuse("Error: Session ID %s is already in use." % session_id)
        earlier = 0
    if transcript is not None:
        transcript.prompt(prompt, opts["name"])
    log_run(argv, cwd, raw_prompt, source, given_session_id, GRANDCHILD)

    started = time.monotonic()
    if stream:
        emit({"type": "system", "subtype": "init", "cwd": cwd, "session_id": session_id,
              "tools": ["Bash", "Edit", "Read"], "model": opts["model"] or MODEL,
              "permissionMode": opts["permission_mode"] or ("bypassPermissions" if opts["skip_permissions"] else "default")})

    sleep_s = float(os.environ.get("CLAUDE_DOUBLE_SLEEP_S", "0") or 0)
    if sleep_s > 0:
        time.sleep(sleep_s)

    answer = failure_answer(os.environ.get("CLAUDE_DOUBLE_FAIL", ""))
    failing = answer is not None
    denials = []
    if not failing:
        answer = os.environ.get("CLAUDE_DOUBLE_RESULT")
        if answer is None and os.environ.get("CLAUDE_DOUBLE_RESULT_BYTES"):
            answer = made_up_text(int(os.environ["CLAUDE_DOUBLE_RESULT_BYTES"]))
        if answer is None:
            answer = "Answer to: %s (earlier prompts in this session: %d)" % (prompt, earlier)
        change_files(prompt, cwd)
        run_steps(stream, session_id)
        if transcript is not None:
            transcript.steps()
        outcomes = use_tools(opts, prompt, stream, session_id, denials)
        if outcomes:
            answer += "\n" + "\n".join(outcomes)

    if transcript is not None:
        transcript.answer(answer, prompt)
    result = {"type": "result", "subtype": "success", "is_error": failing,
              "duration_ms": int((time.monotonic() - started) * 1000), "duration_api_ms": 0,
              "num_turns": 1, "result": answer, "session_id": session_id,
              "permission_denials": denials,
              "total_cost_usd": 0 if failing else 0.0123,
              "usage": {"input_tokens": 0, "output_tokens": 0}}
    if stream:
        if not failing:
            message_id = "msg_double"
            pieces = int(os.environ.get("CLAUDE_DOUBLE_DELTAS", "1") or 1)
            if opts["partial"]:
                message_id = "msg_double_answer"
                stream_answer(session_id, message_id, answer, True)
                emit(assistant(session_id, [{"type": "text", "text": answer}], message_id))
            elif pieces > 1:
                stream_answer(session_id, message_id, answer, False)
            else:
                emit(assistant(session_id, [{"type": "text", "text": answer}], message_id))
        emit(result)
    elif opts["output_format"] == "json":
        emit(result)  # guess: the one object is the stream's result line
    else:
        sys.stdout.write(answer + "\n")
        sys.stdout.flush()

    end_grandchild()
    sys.exit(1 if failing else 0)


def failure_answer(kind):
    """The answer of a run that fails as CLAUDE_DOUBLE_FAIL says, or None for a run that works."""
    if kind == "not-logged-in":
        return NOT_LOGGED_IN
    return API_ERRORS.get(kind)


def store_folder(cwd):
    config = os.environ.get("CLAUDE_CONFIG_DIR") or os.path.join(
        os.environ.get("HOME") or os.path.expanduser("~"), ".claude")
    return os.path.join(config, "projects", re.sub(r"[^A-Za-z0-9]", "-", cwd))


def iso_now():
    """The time as the real CLI writes it in transcripts: UTC, to the millisecond."""
    now = time.time()
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(now)) + ".%03dZ" % int(now * 1000 % 1000)


class Transcript:
    """One session's JSON Lines file, in the shape the real CLI writes."""

    def __init__(self, path, session_id, cwd):
        self.path = path
        self.session_id = session_id
        self.cwd = cwd
        self.parent = None

    def line(self, record):
        with open(self.path, "a", encoding="utf-8", errors="surrogateescape") as f:
            f.write(json.dumps(record, ensure_ascii=False, separators=(",", ":")) + "\n")

    def message(self, kind, content, sidechain=False):
        this = str(uuid.uuid4())
        self.line({"parentUuid": self.parent, "isSidechain": sidechain, "userType": "external", "cwd": self.cwd,
                   "sessionId": self.session_id, "version": VERSION.split()[0], "gitBranch": "main",
                   "type": kind, "message": {"role": kind, "content": content}, "uuid": this,
                   "timestamp": iso_now()})
        if not sidechain:
            self.parent = this

    def prompt(self, prompt, name):
        if name:
            self.line({"type": "custom-title", "customTitle": name, "sessionId": self.session_id})
            self.line({"type": "agent-name", "agentName": name, "sessionId": self.session_id})
        text = "\n".join(l for l in prompt.split("\n") if l.strip() != "attach-image")
        if text != prompt:
            self.message("user", [{"type": "text", "text": text},
                                  {"type": "image", "source": {"type": "base64", "media_type": "image/png",
                                                               "data": "iVBORw0KGgo="}}])
        else:
            self.message("user", prompt)

    def tool_step(self, number):
        tool_id = "toolu_double_%d_%s" % (number, uuid.uuid4().hex[:8])
        name, tool_input = (("Bash", {"command": "npm test", "description": "Run the tests"}) if number % 2 == 0
                            else ("Edit", {"file_path": "src/app.ts", "old_string": "a", "new_string": "b"}))
        self.message("assistant", [{"type": "tool_use", "id": tool_id, "name": name, "input": tool_input}])
        self.message("user", [{"tool_use_id": tool_id, "type": "tool_result", "content": "ok " * 20}])
        self.message("user", "Look into the tests (a subagent's task)", sidechain=True)
        self.message("assistant", [{"type": "text", "text": "The subagent's finding"}], sidechain=True)

    def steps(self):
        for i in range(int(os.environ.get("CLAUDE_DOUBLE_STEPS", "0") or 0)):
            self.tool_step(i)

    def answer(self, answer, prompt):
        self.line({"type": "attachment", "attachment": {"type": "todo", "content": []}, "sessionId": self.session_id,
                   "cwd": self.cwd})
        self.message("assistant", [{"type": "thinking", "thinking": "…"}, {"type": "text", "text": answer}])
        self.line({"type": "last-prompt", "lastPrompt": prompt, "sessionId": self.session_id})

    def made_up_history(self, lines):
        written = 0
        turn = 0
        while written < lines:
            turn += 1
            if turn % 7 == 0:
                self.message("user", [{"type": "text", "text": "Earlier prompt %d with a picture" % turn},
                                      {"type": "image", "source": {"type": "base64", "media_type": "image/png",
                                                                   "data": "iVBORw0KGgo=" * 8}}])
            else:
                self.message("user", "Earlier prompt %d\nwith a second line" % turn)
            self.tool_step(turn)
            self.line({"type": "attachment", "attachment": {"type": "todo"}, "sessionId": self.session_id})
            self.message("assistant", [{"type": "text", "text": "Earlier answer %d" % turn}])
            written += 8


def transcript_session(opts, cwd, session_id, refuse):
    """The session in the real CLI's store: (id, prompts before this one, its Transcript)."""
    folder = store_folder(cwd)
    os.makedirs(folder, mode=0o700, exist_ok=True)
    if opts["resume"] is not None:
        old = os.path.join(folder, session_id.lower() + ".jsonl") if UUID_RE.match(session_id) else None
        if old is None or not os.path.isfile(old):
            refuse("No conversation found with session ID: %s" % session_id)
        with open(old, "r", encoding="utf-8", errors="surrogateescape") as f:
            lines = f.read().splitlines()
        earlier = sum(1 for l in lines if '"type":"user"' in l and '"tool_result"' not in l
                      and '"isSidechain":true' not in l)
        if opts["fork"]:
            session_id = str(uuid.uuid4())
            path = os.path.join(folder, session_id + ".jsonl")
            with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
                for l in lines:
                    f.write(l.replace(opts["resume"], session_id) + "\n")
        else:
            path = old
        return session_id, earlier, Transcript(path, session_id, cwd)
    if session_id is None:
        session_id = str(uuid.uuid4())
    path = os.path.join(folder, session_id.lower() + ".jsonl")
    if os.path.exists(path):
        refuse("Error: Session ID %s is already in use." % session_id)
    t = Transcript(path, session_id, cwd)
    history = int(os.environ.get("CLAUDE_DOUBLE_HISTORY_LINES", "0") or 0)
    if history > 0:
        t.made_up_history(history)
    return session_id, 0, t


def made_up_text(size):
    """`size` bytes of UTF-8 that read like an answer; the same for the same size."""
    words = ["the", "relay", "answer", "grows", "while", "claude", "writes", "it", "caf\u00e9",
             "\u00fcber", "phone", "folder", "and", "a", "test", "runs"]
    out, used, i = [], 0, 0
    while used < size:
        word = words[(i * 7 + i // 5) % len(words)]
        sep = ".\n\n" if i % 97 == 96 else ". " if i % 13 == 12 else " "
        piece = word + sep
        if used + len(piece.encode("utf-8")) > size:
            piece = "x" * (size - used)
        out.append(piece)
        used += len(piece.encode("utf-8"))
        i += 1
    return "".join(out)


def stream_event(session_id, event):
    emit({"type": "stream_event", "event": event, "session_id": session_id, "parent_tool_use_id": None})


def stream_answer(session_id, message_id, answer, partial):
    """The answer in CLAUDE_DOUBLE_DELTAS pieces over CLAUDE_DOUBLE_DELTA_MS: text_delta events of
    one message when `partial`, else whole assistant lines of their own."""
    pieces = max(1, int(os.environ.get("CLAUDE_DOUBLE_DELTAS", "1") or 1))
    spread_s = int(os.environ.get("CLAUDE_DOUBLE_DELTA_MS", "0") or 0) / 1000.0
    log_path = os.environ.get("CLAUDE_DOUBLE_DELTA_LOG")
    log = open(log_path, "a", encoding="utf-8") if log_path else None
    if partial:
        stream_event(session_id, {"type": "message_start",
                                  "message": {"id": message_id, "type": "message", "role": "assistant",
                                              "model": MODEL, "content": []}})
        stream_event(session_id, {"type": "content_block_start", "index": 0,
                                  "content_block": {"type": "text", "text": ""}})
    start = time.monotonic()
    for i in range(pieces):
        # Deadlines from the start, so the pieces keep their pace however long each print takes.
        wait = start + spread_s * i / pieces - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        begin, end = len(answer) * i // pieces, len(answer) * (i + 1) // pieces
        if end > begin:
            if partial:
                stream_event(session_id, {"type": "content_block_delta", "index": 0,
                                          "delta": {"type": "text_delta", "text": answer[begin:end]}})
            else:
                emit(assistant(session_id, [{"type": "text", "text": answer[begin:end]}],
                               "msg_double_piece_%d" % i))
            if log:
                log.write(json.dumps({"at": time.time(), "end": end}) + "\n")
                log.flush()
    if log:
        log.close()
    if not partial:
        return
    stream_event(session_id, {"type": "content_block_stop", "index": 0})
    stream_event(session_id, {"type": "message_delta", "delta": {"stop_reason": "end_turn"}})
    stream_event(session_id, {"type": "message_stop"})


def assistant(session_id, content, message_id="msg_double"):
    return {"type": "assistant",
            "message": {"id": message_id, "type": "message", "role": "assistant", "model": MODEL,
                        "content": content, "stop_reason": None},
            "parent_tool_use_id": None, "session_id": session_id}


def run_steps(stream, session_id):
    steps = int(os.environ.get("CLAUDE_DOUBLE_STEPS", "0") or 0)
    step_ms = int(os.environ.get("CLAUDE_DOUBLE_STEP_MS", "0") or 0)
    tools = [("Bash", {"command": "npm test", "description": "Run the tests"}),
             ("Edit", {"file_path": "src/app.ts", "old_string": "a", "new_string": "b"})]
    uses = 0
    for i in range(steps):
        if step_ms > 0:
            time.sleep(step_ms / 1000.0)
        if not stream:
            continue
        if i % 2 == 0:
            emit(assistant(session_id, [{"type": "text", "text": "Step %d. " % (i + 1)}]))
        else:
            name, tool_input = tools[uses % 2]
            tool_id = "toolu_double_%d" % i
            uses += 1
            emit(assistant(session_id, [{"type": "tool_use", "id": tool_id, "name": name,
                                         "input": tool_input}]))
            emit({"type": "user",
                  "message": {"role": "user", "content": [{"tool_use_id": tool_id, "type": "tool_result",
                                                           "content": "ok"}]},
                  "parent_tool_use_id": None, "session_id": session_id})


def tool_uses(prompt):
    """The (name, input) of every `use-tool NAME {JSON}` line of the prompt."""
    uses = []
    for line in prompt.splitlines():
        m = TOOL_LINE_RE.match(line)
        if m:
            try:
                tool_input = json.loads(m.group(2))
            except ValueError:
                continue
            if isinstance(tool_input, dict):
                uses.append((m.group(1), tool_input))
    return uses


def change_files(prompt, cwd):
    """Carries out every `change-files [OP, …]` line of the prompt in the working folder."""
    def at(path):
        full = os.path.join(cwd, path)
        os.makedirs(os.path.dirname(full) or cwd, exist_ok=True)
        return full
    for line in prompt.splitlines():
        m = CHANGE_FILES_RE.match(line)
        if not m:
            continue
        for op in json.loads(m.group(1)):
            kind = op[0]
            if kind == "write":
                with open(at(op[1]), "w", encoding="utf-8") as f:
                    f.write(op[2])
            elif kind == "append":
                with open(at(op[1]), "a", encoding="utf-8") as f:
                    f.write(op[2])
            elif kind == "delete":
                os.remove(os.path.join(cwd, op[1]))
            elif kind == "rename":
                os.rename(os.path.join(cwd, op[1]), at(op[2]))
            elif kind == "bytes":
                with open(at(op[1]), "wb") as f:
                    f.write(bytes.fromhex(op[2]))
            elif kind == "lines":
                with open(at(op[1]), "w", encoding="utf-8") as f:
                    f.write("".join("line %d of a long file\n" % n for n in range(int(op[2]))))
            elif kind == "write-many":
                for n in range(int(op[2])):
                    with open(at("%s%d.txt" % (op[1], n)), "w", encoding="utf-8") as f:
                        f.write("file %d\n" % n)


def apply_file_tool(name, tool_input, cwd):
    """What an allowed Write or Edit does to its file (with CLAUDE_DOUBLE_APPLY_EDITS=1)."""
    if os.environ.get("CLAUDE_DOUBLE_APPLY_EDITS") != "1" or not isinstance(tool_input.get("file_path"), str):
        return
    path = os.path.join(cwd, tool_input["file_path"])
    if name == "Write":
        os.makedirs(os.path.dirname(path) or cwd, exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(tool_input.get("content", ""))
    elif name == "Edit":
        with open(path, encoding="utf-8") as f:
            text = f.read()
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace(tool_input.get("old_string", ""), tool_input.get("new_string", ""), 1))


def plan_of(prompt):
    lines = [m.group(1) for m in (PLAN_LINE_RE.match(l) for l in prompt.splitlines()) if m]
    if lines:
        return "\n".join(lines)
    first = prompt.splitlines()[0] if prompt.splitlines() else prompt
    return "# Plan\n1. Carry out: %s" % first


def review_plan(client, prompt, lines):
    """Asks for the plan until it is approved or the rounds run out: the mode that follows, or "plan"."""
    rounds = int(os.environ.get("CLAUDE_DOUBLE_PLAN_ROUNDS", "2") or 2)
    plan = plan_of(prompt)
    for n in range(rounds):
        ans = client.ask([("ExitPlanMode", {"plan": plan})], ["toolu_double_plan_%d" % n])[0]
        if ans.get("behavior") == "allow":
            mode = "default"
            for update in ans.get("updatedPermissions") or []:
                if isinstance(update, dict) and update.get("type") == "setMode" and isinstance(update.get("mode"), str):
                    mode = update["mode"]
            lines.append("ExitPlanMode: approved, then %s" % mode)
            return mode
        message = ans.get("message", "")
        lines.append("ExitPlanMode: sent back: %s" % message)
        plan = plan + "\n\nRevised: " + message
    lines.append("Stayed in plan mode; nothing was changed.")
    return "plan"


def use_tools(opts, prompt, stream, session_id, denials):
    """Makes each tool use, asking first where the permission mode says so; one line per use."""
    uses = tool_uses(prompt)
    mode = opts["permission_mode"] or "default"
    if opts["skip_permissions"]:
        mode = "bypassPermissions"
    if not uses and mode != "plan":
        return []
    ids = ["toolu_double_use_%d" % i for i in range(len(uses))]
    lines = []
    if mode == "bypassPermissions":
        answers = [{"behavior": "allow", "updatedInput": u[1]} for u in uses]
    elif opts["permission_prompt_tool"]:
        with McpClient(opts["permission_prompt_tool"], opts["mcp_config"]) as client:
            if mode == "plan":
                mode = review_plan(client, prompt, lines)
                if mode == "plan":
                    return lines
            answers = [None] * len(uses)
            asked = [i for i, u in enumerate(uses) if not (mode == "acceptEdits" and u[0] in EDIT_TOOLS)]
            for i in range(len(uses)):
                if i not in asked:
                    answers[i] = {"behavior": "allow", "updatedInput": uses[i][1]}
            for i, ans in zip(asked, client.ask([uses[i] for i in asked], [ids[i] for i in asked])):
                answers[i] = ans
    else:
        answers = [{"behavior": "deny", "message": "Claude requested permissions to use %s, but you haven't "
                    "granted it yet." % u[0]} for u in uses]
    for (name, tool_input), tool_id, ans in zip(uses, ids, answers):
        if stream:
            emit(assistant(session_id, [{"type": "tool_use", "id": tool_id, "name": name, "input": tool_input}]))
        if ans.get("behavior") == "allow":
            ran_with = ans.get("updatedInput", tool_input)
            apply_file_tool(name, ran_with, os.getcwd())
            text = "ran" if ran_with == tool_input else "ran with %s" % json.dumps(ran_with, sort_keys=True)
            error = False
        else:
            text = "denied: %s" % ans.get("message", "")
            error = True
            denials.append({"tool_name": name, "tool_use_id": tool_id, "tool_input": tool_input})
        lines.append("%s: %s" % (name, text))
        if stream:
            emit({"type": "user",
                  "message": {"role": "user", "content": [{"tool_use_id": tool_id, "type": "tool_result",
                                                           "content": text, "is_error": error}]},
                  "parent_tool_use_id": None, "session_id": session_id})
    return lines


class McpClient:
    """The CLI's side of a permission prompt tool: the server from --mcp-config, over stdio."""

    def __init__(self, prompt_tool, config_text):
        m = re.match(r"^mcp__(.+?)__(.+)$", prompt_tool or "")
        if not m:
            fail("Error: --permission-prompt-tool must name an MCP tool: mcp__<server>__<tool>")
        self.server_name, self.tool = m.group(1), m.group(2)
        if config_text is None:
            fail("Error: MCP server \"%s\" not found (no --mcp-config)" % self.server_name)
        try:
            config = json.loads(config_text)
        except ValueError:
            with open(config_text, "r", encoding="utf-8") as f:
                config = json.load(f)
        server = config.get("mcpServers", {}).get(self.server_name)
        if not isinstance(server, dict) or not isinstance(server.get("command"), str):
            fail("Error: MCP server \"%s\" not found in --mcp-config" % self.server_name)
        env = dict(os.environ)
        env.update(server.get("env") or {})
        self.proc = subprocess.Popen([server["command"]] + list(server.get("args") or []), env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.pending = {}  # answers read while waiting for another
        self.next_id = 2

    def __enter__(self):
        self.handshake()
        return self

    def __exit__(self, *exc):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return False

    def log(self, direction, message):
        path = os.environ.get("CLAUDE_DOUBLE_MCP_LOG")
        if not path:
            return
        line = (json.dumps({"dir": direction, "message": message}) + "\n").encode("utf-8")
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        try:
            os.write(fd, line)
        finally:
            os.close(fd)

    def send(self, message):
        self.log("out", message)
        self.proc.stdin.write((json.dumps(message) + "\n").encode("utf-8"))
        self.proc.stdin.flush()

    def read(self):
        """The next message from the server; None when it has ended."""
        while True:
            raw = self.proc.stdout.readline()
            if not raw:
                return None
            try:
                message = json.loads(raw.decode("utf-8"))
            except ValueError:
                message = None
            if not isinstance(message, dict) or message.get("jsonrpc") != "2.0":
                self.proc.kill()
                fail("Error: MCP server \"%s\" wrote something that is not a protocol message: %r"
                     % (self.server_name, raw[:200]))
            self.log("in", message)
            if "id" in message and "method" not in message:
                return message

    def response(self, request_id):
        if request_id in self.pending:
            return self.pending.pop(request_id)
        while True:
            message = self.read()
            if message is None:
                return None
            if message.get("id") == request_id:
                return message
            self.pending[message.get("id")] = message

    def request(self, request_id, method, params):
        self.send({"jsonrpc": "2.0", "id": request_id, "method": method, "params": params})

    def handshake(self):
        client = {"name": "claude-code", "title": "Claude Code", "version": VERSION.split()[0]}
        self.request("server-discover-probe-1", "server/discover",
                     {"_meta": {"io.modelcontextprotocol/protocolVersion": "2026-07-28",
                                "io.modelcontextprotocol/clientInfo": client}})
        discover = self.response("server-discover-probe-1")
        self.request(0, "initialize", {"protocolVersion": MCP_VERSION, "capabilities": {}, "clientInfo": client})
        init = self.response(0)
        if discover is None or init is None or "result" not in init:
            fail("Error: MCP server \"%s\" failed to start" % self.server_name)
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        self.request(1, "tools/list", {})
        listed = self.response(1)
        names = [t.get("name") for t in ((listed or {}).get("result") or {}).get("tools", [])]
        if self.tool not in names:
            fail("Error: MCP tool %s (passed via --permission-prompt-tool) not found. Available MCP tools: %s"
                 % (self.tool, ", ".join(str(n) for n in names) or "none"))

    def call(self, name, tool_input, tool_id):
        request_id = self.next_id
        self.next_id += 1
        self.request(request_id, "tools/call", {"name": self.tool, "arguments": {
            "tool_name": name, "input": tool_input, "tool_use_id": tool_id}})
        return request_id

    def answer(self, request_id):
        message = self.response(request_id)
        if message is None:
            return {"behavior": "deny", "message": "MCP server \"%s\" closed the connection" % self.server_name}
        try:
            return json.loads(message["result"]["content"][0]["text"])
        except (KeyError, IndexError, TypeError, ValueError):
            return {"behavior": "deny", "message": "Invalid permission prompt answer: %s" % json.dumps(message)}

    def ask(self, uses, ids):
        if os.environ.get("CLAUDE_DOUBLE_PARALLEL_TOOLS") == "1":
            requests = [self.call(name, tool_input, tool_id) for (name, tool_input), tool_id in zip(uses, ids)]
            return [self.answer(r) for r in requests]
        return [self.answer(self.call(name, tool_input, tool_id)) for (name, tool_input), tool_id in zip(uses, ids)]


def log_run(argv, cwd, raw_prompt, source, session_id, grandchild):
    log = os.environ.get("CLAUDE_DOUBLE_LOG")
    if not log:
        return
    # The log is strict JSON: bytes that are not UTF-8 show as U+FFFD, prompt_hex has them exactly.
    def text(raw):
        return raw.decode("utf-8", "replace")
    entry = {"argv": [text(os.fsencode(a)) for a in argv], "cwd": text(os.fsencode(cwd)),
             "prompt": text(raw_prompt), "prompt_hex": raw_prompt.hex(),
             "prompt_source": source, "other_blocks": OTHER_BLOCKS, "images": IMAGES,
             "add_dirs": ADD_DIRS, "pid": os.getpid(), "pgid": os.getpgid(0),
             "session_id": session_id, "grandchild_pid": grandchild.pid if grandchild else None}
    line = (json.dumps(entry, ensure_ascii=True) + "\n").encode("utf-8", "surrogateescape")
    # One write on an O_APPEND descriptor: lines of concurrent runs never mix.
    fd = os.open(log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    try:
        os.write(fd, line)
    finally:
        os.close(fd)


if __name__ == "__main__":
    try:
        main()
    except BrokenPipeError:
        os._exit(1)

/*
 * Turns the argument list into a RemoteArgs or an error that names what is wrong, and holds the
 * usage text. parse_remote_args works in two passes: the loop sorts arguments into options, the
 * verb and plain words, checking each option's value on its own; after it, options are checked
 * against the verb and the words are given their meaning. Since the verb may follow its options,
 * no check that depends on it can rely on the loop. Callers rely on the result: where a verb needs
 * a key or an ID, a successful parse has it.
 */
#include "remote/remote_args.hpp"

#include <algorithm>

#include "state/run_mode.hpp"

#include <charconv>
#include <map>

namespace farwick::remote {
namespace {

// The words a user types for each command. Built on first use and looked up by exact match, so
// there are no abbreviations. A new verb needs an entry here, and also a case in run_signed_in
// unless dispatch handles it.
const std::map<std::string, Verb>& verbs() {
  static const std::map<std::string, Verb> table = {
      {"login", Verb::Login},     {"logout", Verb::Logout},       {"conversations", Verb::Conversations},
      {"send", Verb::Send},       {"heartbeat", Verb::Heartbeat}, {"help", Verb::Help},
      {"cancel", Verb::Cancel},   {"approvals", Verb::Approvals}, {"approve", Verb::Approve},
      {"deny", Verb::Deny},       {"pair", Verb::Pair},           {"answer", Verb::Answer},
      {"notify-test", Verb::NotifyTest}, {"sessions", Verb::Sessions}, {"open", Verb::Open},
      {"changes", Verb::Changes},
  };
  return table;
}

// A bound of one day keeps the arithmetic far from overflow and still covers any real wait.
std::optional<std::chrono::seconds> parse_timeout(const std::string& text) {
  long long n = 0;
  // from_chars takes no leading blank or plus sign and reports overflow through `ec`; comparing
  // `end` refuses trailing text. So "90" gives 90 seconds, while "90s", " 90", "0" and "86401"
  // give nothing.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n <= 0 || n > 86400) return std::nullopt;
  return std::chrono::seconds(n);
}

}  // namespace

// An option given twice keeps its last value, except --attach, which collects every file in order.
// The first problem met ends the parse.
Result<RemoteArgs> parse_remote_args(const std::vector<std::string>& args) {
  RemoteArgs out;
  bool have_verb = false;
  bool options_done = false;
  // Set by the option alone, not by a KEY given as a plain word, which is how `changes` tells its
  // two forms apart.
  bool conversation_given = false;
  bool timeout_given = false;
  // Kept apart from the text, so that even an empty --message is noticed and refused with a verb
  // other than deny.
  bool message_given = false;
  std::vector<std::string> words;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is a plain word, because `send -` and `pair -` use it for standard input. After
    // "--" every argument is a plain word or the verb, whatever it starts with.
    if (!options_done && a.size() > 1 && a[0] == '-') {
      if (a == "--") {
        options_done = true;
        continue;
      }
      if (a == "-h" || a == "--help") {
        // Returns at once and skips the checks below, so `send --help` works without a prompt. An
        // error further left is still reported first, and a --help standing where an option's
        // value belongs is taken as that value.
        out.verb = Verb::Help;
        return out;
      }
      std::string name = a;
      std::optional<std::string> value;
      // Only long names are split, at the first "=": --message=a=b gives the value "a=b".
      // --message= gives an empty value, which is still a value, so the next argument is not
      // consumed. A short -c=KEY is not split and does not match -c.
      if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
        name = a.substr(0, eq);
        value = a.substr(eq + 1);
      }
      const bool known = name == "--api-key" || name == "--db-url" || name == "--conversation" || name == "-c" ||
                         name == "--timeout" || name == "-t" || name == "--project" || name == "-p" ||
                         name == "--message" || name == "-m" || name == "--then" || name == "--other" ||
                         name == "--mode" || name == "--computer" || name == "--model" || name == "--effort" ||
                         name == "--attach";
      // Conversation keys begin with "-": after `changes` such a word is its KEY (or FILE).
      if (!known && have_verb && out.verb == Verb::Changes) {
        // The whole argument is kept, not the part before "=". Known options and -h are still read
        // as options here, so a word spelled like one needs "--" before it.
        words.push_back(a);
        continue;
      }
      if (!known) return Error{"unknown option " + a};
      if (!value) {
        if (i + 1 >= args.size()) return Error{name + " needs a value"};
        // The next argument is taken whatever it looks like, because a conversation key may itself
        // begin with "-": in `-c -Nab` the key is "-Nab".
        value = args[++i];
      }
      if (name == "--api-key") {
        out.api_key = *value;
      } else if (name == "--db-url") {
        out.db_url = *value;
      } else if (name == "--conversation" || name == "-c") {
        if (value->empty()) return Error{"--conversation needs a key"};
        out.conversation = *value;
        conversation_given = true;
      } else if (name == "--project" || name == "-p") {
        if (value->empty()) return Error{"--project needs a name"};
        out.project = *value;
      } else if (name == "--computer") {
        if (value->empty()) return Error{"--computer needs a host name or id"};
        out.computer = *value;
      } else if (name == "--then") {
        // An empty value is refused here as well, so an empty out.then later means that the option
        // was not given. The same holds for --other below.
        if (*value != "accept-edits" && *value != "ask") return Error{"--then takes accept-edits or ask"};
        out.then = *value;
      } else if (name == "--other") {
        if (value->empty()) return Error{"--other needs the answer's words"};
        out.other = *value;
      } else if (name == "--mode") {
        // The word is only checked here; it is stored as typed.
        if (!parse_mode_word(*value)) return Error{"--mode takes ask, accept-edits, plan or skip, not \"" + *value + "\""};
        out.mode = *value;
      } else if (name == "--model") {
        if (value->empty()) return Error{"--model needs a name"};
        out.model = *value;
      } else if (name == "--effort") {
        const auto& levels = effort_levels();
        if (std::find(levels.begin(), levels.end(), *value) == levels.end()) {
          return Error{"--effort takes low, medium, high, xhigh or max"};
        }
        out.effort = *value;
      } else if (name == "--attach") {
        if (value->empty()) return Error{"--attach needs a file"};
        out.attach.push_back(*value);
      } else if (name == "--message" || name == "-m") {
        // The one text option that may be empty.
        out.message = *value;
        message_given = true;
      } else {
        // Reached by elimination: only --timeout and -t are left. A name added to `known` without
        // a branch of its own above would be parsed as a number of seconds.
        auto t = parse_timeout(*value);
        if (!t) return Error{"--timeout takes whole seconds from 1 to 86400, not \"" + *value + "\""};
        out.timeout = *t;
        timeout_given = true;
      }
      continue;
    }
    if (!have_verb) {
      // The first plain word is the verb, even when options came before it; those after it are
      // collected for the verb to interpret.
      auto it = verbs().find(a);
      if (it == verbs().end()) return Error{"unknown command \"" + a + "\""};
      out.verb = it->second;
      have_verb = true;
      continue;
    }
    words.push_back(a);
  }

  // From here on the verb is settled, so `--timeout 5 send hi` and `send hi --timeout 5` come out
  // the same.
  if (!have_verb) return Error{"no command given"};
  if (timeout_given && out.verb != Verb::Send) return Error{"--timeout only applies to send"};
  if (!out.attach.empty() && out.verb != Verb::Send) return Error{"--attach only applies to send"};
  if (conversation_given && out.verb != Verb::Send && out.verb != Verb::Cancel && out.verb != Verb::Changes) {
    return Error{"--conversation only applies to send, cancel and changes"};
  }
  const bool about_sessions = out.verb == Verb::Sessions || out.verb == Verb::Open;
  if (out.project && out.verb != Verb::Send && !about_sessions) return Error{"--project only applies to send, sessions and open"};
  if (out.mode && out.verb != Verb::Send) return Error{"--mode only applies to send"};
  if (out.computer && out.verb != Verb::Send && !about_sessions) return Error{"--computer only applies to send, sessions and open"};
  // Refused for send only; sessions and open accept both options together.
  if (out.computer && out.project && out.verb == Verb::Send) return Error{"--project names its computer already; leave out --computer"};
  // Runs before a KEY word of `changes` is stored, so it sees only a conversation given with the
  // option.
  if (out.project && out.conversation) {
    return Error{"--project starts a new conversation; a conversation keeps the project it began in"};
  }
  // run_signed_in dereferences the conversation for cancel without testing it, and relies on this
  // check.
  if (out.verb == Verb::Cancel && !out.conversation) return Error{"cancel needs --conversation KEY"};
  if (message_given && out.verb != Verb::Deny) return Error{"--message only applies to deny"};
  if (!out.then.empty() && out.verb != Verb::Approve) return Error{"--then only applies to approve"};
  if (!out.other.empty() && out.verb != Verb::Answer) return Error{"--other only applies to answer"};
  if ((out.mode || out.model || out.effort) && out.verb != Verb::Send) {
    return Error{"--mode, --model and --effort only apply to send"};
  }
  if (out.verb == Verb::Answer) {
    if (words.empty() || words[0].empty()) return Error{"answer needs a request ID"};
    out.request = words[0];
    // All words after the ID are labels, so a label with blanks must be quoted in the shell.
    // Labels and --other may be given together; at least one of them is needed.
    out.labels.assign(words.begin() + 1, words.end());
    if (out.labels.empty() && out.other.empty()) return Error{"answer needs the labels chosen, or --other TEXT"};
    return out;
  }
  if (out.verb == Verb::Approve || out.verb == Verb::Deny) {
    // Exactly one word: a second ID is refused, not skipped, so nobody believes that both requests
    // were decided.
    if (words.size() != 1 || words[0].empty()) {
      return Error{std::string(out.verb == Verb::Approve ? "approve" : "deny") + " needs one request ID"};
    }
    out.request = words[0];
    return out;
  }
  if (out.verb == Verb::Open) {
    if (words.size() != 1 || words[0].empty()) return Error{"open needs one session ID"};
    out.session = words[0];
    return out;
  }
  if (out.verb == Verb::Changes) {
    // changes KEY [FILE], or changes --conversation KEY [FILE]
    if (!conversation_given && !words.empty()) {
      // Without the option the first word is the KEY and is removed, so in both forms `words` then
      // holds at most the FILE. `changes -Nab a.cpp` and `changes -c -Nab a.cpp` both give the key
      // "-Nab" and the file "a.cpp".
      out.conversation = words.front();
      words.erase(words.begin());
    }
    // Also covers an empty KEY word, which the option's own check does not see. run_signed_in
    // dereferences the conversation on the strength of this.
    if (!out.conversation || out.conversation->empty() || words.size() > 1) {
      return Error{"changes needs a conversation KEY and at most one FILE"};
    }
    if (!words.empty()) out.file = words.front();
    return out;
  }
  if (out.verb == Verb::Pair) {
    // On the command line the code could be read by every user of this computer while pairing
    // runs (/proc/<pid>/cmdline), and the shell would keep it in its history.
    if (words.size() > 1 || (words.size() == 1 && words[0] != "-")) {
      // The message does not repeat the argument, so a code typed by mistake is not printed again.
      return Error{"a pairing code is not taken on the command line, where every user of this computer can read it "
                   "and the shell keeps it in its history: run `farwick-remote pair` and type it, or pipe it to "
                   "`farwick-remote pair -`"};
    }
    // Only a mark, not a code: dispatch replaces it with what is typed or piped in.
    out.code = words.empty() ? "" : "-";
    return out;
  }
  if (out.verb == Verb::Send) {
    if (words.empty()) return Error{"send needs a prompt"};
    // Words are joined with one blank each, so `send fix the bug` needs no quotes; blanks inside a
    // quoted word stay as they are. An empty result passes here, because dispatch tests the prompt
    // after it has read standard input.
    for (std::size_t i = 0; i < words.size(); ++i) out.prompt += (i ? " " : "") + words[i];
  } else if (!words.empty()) {
    // The verbs that get this far besides send take no plain words, so a stray one is an error,
    // not ignored.
    return Error{"unexpected argument \"" + words.front() + "\""};
  }
  return out;
}

// Printed to stdout for help and to stderr after a parse error. The option names, the mode and
// effort words and the exit codes are written out by hand here, so a change to the parser or to
// ExitCode has to be repeated in this text.
std::string remote_usage() {
  return "Usage: farwick-remote [--api-key KEY] [--db-url URL] COMMAND\n"
         "\n"
         "Talks to the farwick on your computer through the database, as the remote client does.\n"
         "\n"
         "Commands:\n"
         "  login                 sign in (e-mail and password) and keep the session\n"
         "  logout                forget the kept session\n"
         "  conversations         list conversations with their message counts, last activity and\n"
         "                        the computer that answers them\n"
         "  send [--conversation KEY | --project NAME | --computer HOST] [--timeout SECONDS]\n"
         "       [--mode ask|accept-edits|plan|skip] [--model NAME] [--effort LEVEL] [--attach FILE]...\n"
         "       PROMPT...\n"
         "                        (--attach: a file sent with the prompt, as it is; at most 10\n"
         "                        files and 8 MiB in all)\n"
         "                        (--mode, --model, --effort: how the conversation runs from this\n"
         "                        prompt on, within what the computer allows)\n"
         "                        send a prompt (\"-\" reads it from standard input), wait for the\n"
         "                        answer (300 s at most unless told) and print it; without\n"
         "                        --conversation a new conversation is started, in the project\n"
         "                        NAME (a name or id a computer offers; `farwick projects` there\n"
         "                        lists them) when given, on computer HOST (a host name or id;\n"
         "                        needed when several computers report). --mode is ask (tool\n"
         "                        uses wait for approval), accept-edits, plan or skip (the\n"
         "                        default for a new conversation); with encryption on it is sealed\n"
         "                        with the conversation, and a conversation whose sealed settings\n"
         "                        are gone must be given --mode again. Progress (steps,\n"
         "                        the text so far) goes to stderr, the answer alone to stdout.\n"
         "                        Ctrl-C asks whether to cancel the prompt (y: cancel it and wait\n"
         "                        for the \"cancelled\" answer; Ctrl-C again: leave it running);\n"
         "                        with stdin not a terminal the first Ctrl-C cancels, a second one\n"
         "                        leaves at once\n"
         "  approvals             list the tool uses, plans and questions waiting for a decision\n"
         "                        (ID, conversation, computer, tool or kind, details)\n"
         "  approve ID [--then accept-edits|ask]\n"
         "                        let the tool use run, or a plan be carried out (in Ask mode\n"
         "                        unless --then says Accept edits)\n"
         "  answer ID LABEL... | answer ID --other TEXT\n"
         "                        answer Claude's question with the options' labels (one per\n"
         "                        question; several for a question that takes more), or your own words\n"
         "  deny ID [--message TEXT]\n"
         "                        refuse it; the message is told to Claude (for a plan: keep\n"
         "                        planning with it)\n"
         "  cancel --conversation KEY\n"
         "                        cancel the conversation's running and pending prompts\n"
         "  sessions [--computer HOST] [--project NAME]\n"
         "                        the computer's claude sessions, made at the desk or here (ID,\n"
         "                        project, last activity, prompts, title, and \"in use\" when a\n"
         "                        terminal there has it open)\n"
         "  open ID [--computer HOST] [--project NAME]\n"
         "                        continue session ID here: prints its last turns and the KEY of a\n"
         "                        new conversation that resumes it (send --conversation KEY)\n"
         "  changes KEY [FILE]    the diff of what the last run of conversation KEY changed (every\n"
         "                        file, or FILE: a path as the changes list names it), printed as\n"
         "                        it comes from the computer; only for a project in a git work tree\n"
         "  heartbeat             the relay's status, host name and the age of its last heartbeat\n"
         "  notify-test           send a test notification to every device that takes\n"
         "                        notifications, and say what each push service answered\n"
         "  pair [-]              pair with the end-to-end encryption key of the account, offered\n"
         "                        under a code by `farwick pair` on a device that has it: the code\n"
         "                        is typed when asked (\"-\": read from standard input), never\n"
         "                        given as an argument; the key is kept in e2e-key.json\n"
         "\n"
         "Settings: --api-key/--db-url, else FARWICK_REMOTE_API_KEY/FARWICK_REMOTE_DB_URL, else\n"
         "firebase_api_key/firebase_db_url in farwick's config.json. FARWICK_REMOTE_EMAIL and\n"
         "FARWICK_REMOTE_PASSWORD sign in without questions. FIREBASE_AUTH_EMULATOR_HOST points at a\n"
         "local Authentication emulator. While scripts/run-local.sh runs, its remote.env (in\n"
         "$FARWICK_DEMO_DIR, default ~/.local/state/farwick-demo) is read first and wins over the\n"
         "environment; FARWICK_REMOTE_ENV=FILE names another file, FARWICK_REMOTE_ENV= none.\n"
         "\n"
         "Exit codes: 0 done; 1 the answer is an error (a cancelled prompt's too), or the pairing code was refused; 2 bad usage or\n"
         "settings; 3 sign-in failed or the token was refused; 4 unknown conversation; 5 no answer in\n"
         "time or no fresh heartbeat; 6 a service could not be reached; 7 nothing to cancel, or the request is no longer open; 130 send\n"
         "was left with Ctrl-C.\n";
}

}  // namespace farwick::remote

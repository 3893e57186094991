// The answers the relay writes itself, when a claimed prompt got no answer from the CLI.
#pragma once

namespace farwick {

// The relay was stopped while the CLI ran.
inline constexpr const char* kStoppedAnswer =
    "Farwick was stopped while this prompt ran; send it again to run it anew.";

// The remote client cancelled it (status "error").
inline constexpr const char* kCancelledAnswer = "cancelled from the remote client";

// A run that never ended: Farwick or the machine stopped while the CLI ran, and this process
// did not see it end.
inline constexpr const char* kInterruptedAnswer =
    "This prompt's run was interrupted (Farwick or the computer stopped while it ran); send it again to run it anew.";

// The line before an answer that had to start a new session because the CLI no longer knew the
// conversation's one.
inline constexpr const char* kAnsweredAfreshNote =
    "(Claude no longer had this conversation's earlier context; it was answered afresh.)";

// A computer that holds the account key (or a key file it cannot use) refuses a prompt that does
// not open at its own place: plain, moved, forged or sealed under another key.
inline constexpr const char* kStrictRefusal =
    "This computer runs only end-to-end encrypted prompts from paired devices.";

// A prompt that ran here before, set back to "pending" (or too old to tell).
inline constexpr const char* kReplayRefusal =
    "This prompt already ran on this computer; send it again as a new message.";

// A computer without the account key was sent a sealed prompt: it cannot read it, and running
// the sealed form would only spend a run on noise.
inline constexpr const char* kNoKeyRefusal =
    "This computer has no end-to-end key, so it cannot read this prompt; pair it with `farwick pair CODE` "
    "from a device that has the key.";

// A diff of a run asked for by a remote client that cannot be given.
inline constexpr const char* kDiffNotRemembered =
    "This computer has no record of that run: it ran on another computer, or too long ago (each computer keeps "
    "its last 500 runs).";
inline constexpr const char* kDiffOutsideGit =
    "That run was not in a git work tree, so there is no diff: the list of the files it wrote is all there is.";
inline constexpr const char* kDiffFileUnchanged = "That run did not change this file.";
inline constexpr const char* kDiffUnreadableFile =
    "The file this request names cannot be read on this computer; pair the device again.";
inline constexpr const char* kDiffNoAnswer = "This request names no answer of a conversation.";
// What failed goes to the computer's log only: git's words name the project's folder.
inline constexpr const char* kDiffFailed = "Could not make the diff on this computer; its log says why.";

}  // namespace farwick

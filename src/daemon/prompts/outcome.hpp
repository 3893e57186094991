// What became of one prompt the relay looked at.
#pragma once

namespace farwick {

// Answered: claimed here, and answered. LeftAlone: another computer or the remote client changed
// or removed it first. RetryLater: the claim could not be written (network, 5xx, 401 after
// renewal), so nothing ran and it still reads "pending".
enum class PromptOutcome { Answered, LeftAlone, RetryLater };

}  // namespace farwick

/*
 * Publishes a pairing offer, waits in the background until it ends, and reports its state
 * meanwhile. start() spawns a coroutine on the run's strand and shares the Run with it, so
 * replacing the current run does not destroy one still winding down. The coroutine writes the
 * outcome under the run's mutex, where status() and cancel() read it. A finished run stays
 * current, so its outcome can be read until a later start() replaces it.
 */
#include "lib/page_pairing.hpp"

#include <chrono>

#include "account/encryption_setup.hpp"
#include "account/pairing_link.hpp"
#include "lib/account_branch.hpp"
#include "platform/qr_code.hpp"
#include "state/paths.hpp"

namespace farwick {

struct PagePairing::Run {
  Run(Executor ex, std::unique_ptr<AccountBranch> a, MadeOffer o)
      : strand(asio::make_strand(std::move(ex))), account(std::move(a)), offer(std::move(o)) {}

  asio::strand<Executor> strand;  // the wait and its cancellation meet here
  asio::cancellation_signal cancel;
  std::unique_ptr<AccountBranch> account;
  MadeOffer offer;
  mutable std::mutex mutex;  // guards the two below
  std::string state = "waiting";
  std::string error;
};

namespace {

using ojson = nlohmann::ordered_json;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const char* end_name(OfferEnd end) {
  switch (end) {
    case OfferEnd::Taken:
      return "paired";
    case OfferEnd::Expired:
      return "expired";
    case OfferEnd::Removed:
      return "failed";
    case OfferEnd::Cancelled:
      return "cancelled";
  }
  return "failed";
}

// A cancellation signal is not thread-safe, so the emit is posted to the strand on which the wait
// runs. The captured pointer keeps the signal alive until then.
void withdraw(const std::shared_ptr<PagePairing::Run>& run) {
  asio::post(run->strand, [run] { run->cancel.emit(asio::cancellation_type::terminal); });
}

}  // namespace

Task<Result<ojson>> PagePairing::start(SharedState state, Executor ex, PairingTiming timing) {
  const auto folder = settings_folder();
  if (!folder) co_return Error{"No home folder is known, so this computer has no key", ErrorKind::Io};
  auto opened = co_await open_account_branch(state, ex);
  if (!opened) co_return opened.failure();
  auto keys = co_await key_to_offer(opened.value()->branch(), *folder);
  if (!keys) co_return keys.failure();
  // Comes after the account and keys are at hand, so a failure above leaves the old offer open,
  // while a failure to publish below finds it already withdrawn. The call does not wait for the
  // old run to end.
  cancel();  // one offer at a time
  auto made = co_await publish_pairing_offer(opened.value()->branch(), keys.value(), timing);
  if (!made) co_return made.failure();

  ojson out;
  out["code"] = made->code;
  auto link = phone_link_for(co_await state->config.get());
  out["link"] = link ? pairing_link_url(link.value(), made->code) : std::string();
  auto qr = make_qr_code(out["link"].get<std::string>().empty() ? made->code : out["link"].get<std::string>());
  out["qrSvg"] = qr ? qr_svg(qr.value()) : std::string();
  out["expires"] = made->expires_ms;
  out["expiresIn"] = made->expires_ms - now_ms();

  auto run = std::make_shared<Run>(ex, std::move(opened.value()), std::move(made.value()));
  asio::co_spawn(
      run->strand,
      [run, timing]() -> Task<> {
        auto end = co_await see_offer_through(run->account->branch(), run->offer, timing);
        std::lock_guard lock(run->mutex);
        // An error and OfferEnd::Removed both read "failed"; the error text set below tells them
        // apart.
        run->state = end ? end_name(end.value()) : "failed";
        if (!end) run->error = end.error();
        if (end && end.value() == OfferEnd::Removed) run->error = kOfferRemovedText;
      },
      asio::bind_cancellation_slot(run->cancel.slot(), asio::detached));
  // Seen by cancel() only once the wait is under way, so that no withdrawal comes before it.
  std::lock_guard lock(mutex_);
  current_ = std::move(run);
  co_return out;
}

std::shared_ptr<PagePairing::Run> PagePairing::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

ojson PagePairing::status() const {
  ojson out;
  const auto run = current();
  if (!run) {
    out["state"] = "none";
    out["expires"] = nullptr;
    out["error"] = nullptr;
    return out;
  }
  // current() has released mutex_ by now, so the two locks are not held together here.
  std::lock_guard lock(run->mutex);
  out["state"] = run->state;
  out["expires"] = run->offer.expires_ms;
  out["error"] = run->error.empty() ? ojson(nullptr) : ojson(run->error);
  return out;
}

void PagePairing::cancel() {
  const auto run = current();
  if (!run) return;
  {
    std::lock_guard lock(run->mutex);
    // An ended run keeps its outcome and gets no signal.
    if (run->state != "waiting") return;
  }
  withdraw(run);
}

}  // namespace farwick

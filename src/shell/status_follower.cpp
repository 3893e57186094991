#include "shell/status_follower.hpp"

#include <glib.h>

#include <memory>

#include "shell/gtk_thread.hpp"

namespace farwick {
namespace {

struct Follower {
  CommandTable& commands;
  std::function<void(const std::string&)> on_word;
  bool asking = false;  // GTK thread only
};

void ask(const std::shared_ptr<Follower>& f) {
  if (f->asking) return;
  f->asking = true;
  f->commands.call("get_status", Json::object(), [f](CommandOutcome outcome) {
    on_gtk_thread([f, outcome = std::move(outcome)] {
      f->asking = false;
      if (outcome && outcome.value().is_string()) f->on_word(outcome.value().get<std::string>());
    });
  });
}

}  // namespace

void follow_status(CommandTable& commands, unsigned interval_ms, std::function<void(const std::string&)> on_word) {
  auto follower = std::make_shared<Follower>(Follower{commands, std::move(on_word)});
  ask(follower);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, interval_ms,
      [](gpointer data) -> gboolean {
        ask(*static_cast<std::shared_ptr<Follower>*>(data));
        return G_SOURCE_CONTINUE;
      },
      new std::shared_ptr<Follower>(follower), [](gpointer data) { delete static_cast<std::shared_ptr<Follower>*>(data); });
}

}  // namespace farwick

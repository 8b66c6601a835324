#pragma once
// The account link task's lifetime: at most one per process, its handle kept
// in the Account state so a sign-out, a consent change or a new start can
// stop it.

#include "app/shell/app_handle.hpp"

namespace kestrune::app::account {

// Spawns the link task, keeps its handle and aborts the one that was there.
// Does not fail.
void start_link(const shell::AppHandle& app);

// Takes the link task's handle out and aborts it, then marks the link
// offline. Does not fail.
void stop_link(const shell::AppHandle& app);

// Fills the start-up's link hook with start_link.
void install_link(const shell::AppHandle& app);

}  // namespace kestrune::app::account

// app-window/backup/Backup.h
#pragma once
// "Back Up This Tavrin…": copies TavrinOS's OS folder into a folder the user picks.
#include <QWidget>
#include <filesystem>
#include <functional>
#include <string>

namespace tavrin::backup {

struct Context {
  std::filesystem::path supportDir;  // the data home the app uses
  std::function<bool(const std::string& word)>
      post;  // posts a command word; false if the host did not take it
};

// Runs the whole flow (folder picker, stop, copy with progress, check, start, result message) with
// dialogs parented to `parent`; returns at once.
void run(QWidget* parent, Context context);

}  // namespace tavrin::backup

#pragma once
// "Back Up This Tavrin…" of the app's TavrinOS menu: the user picks a folder, TavrinOS is
// stopped, its OS folder copied there into a new dated folder and checked, and TavrinOS
// started again.
// Qt's main thread; the copy runs on a thread of its own, joined before its result is read.
#include <filesystem>
#include <functional>
#include <string>

class QWidget;

namespace tavrin::backup {

struct Context {
  std::filesystem::path supportDir;  // the data home the app uses
  // Posts a command word; done hears, on the event loop, whether the host acknowledged it.
  std::function<void(const std::string& word, std::function<void(bool acknowledged)> done)> post;
};

// Runs the whole flow with dialogs parented to `parent`; returns at once. While one runs, a
// second call brings its window forward.
void run(QWidget* parent, Context context);

}  // namespace tavrin::backup

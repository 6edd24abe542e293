#pragma once
// tavrinctl's menu in the terminal: the status line, the items to choose, and the
// host's alerts with their buttons and fields.
// tavrinctl's one thread.
namespace tavrin {
int interactive();
}

#pragma once
// tavrinctl's menu in the terminal: the status line, the items to choose, and the
// host's alerts with their buttons and fields.
namespace tavrin {
int interactive();
}

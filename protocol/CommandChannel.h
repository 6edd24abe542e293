#pragma once
// The host's command socket as its clients (the app, tavrinctl, tavrin-tray) and the host
// speak it: a Unix stream socket in the per-user runtime folder, one UTF-8 message per
// line ending in "\n" (a "\r" before it is dropped). A line longer than its reader's limit
// is discarded whole; unknown or malformed lines are ignored; the host never answers an
// error. A connection that has not sent a complete line within a few seconds is closed,
// unless it has attached with "watch"; so is the longest silent one when too many are open.
//
// Client to host:
//   post <word>                the app's command notification; the word is the rest of
//                              the line, compared exactly (case matters). The host says
//                              "posted" once it has read it
//   menu                       asks for one "menu" line
//   watch                      attaches: the host sends "menu" and one "alert" line per
//                              open alert now, then again on every change, and "closed"
//                              when an alert goes away. Alerts are answered by attached
//                              clients; with none attached they get their Cancel button
//   run <action>               chooses the enabled menu item with that action name
//   check <id> 0|1             sets the checkbox of open alert <id>
//   field <id> <text>          sets the text field of open alert <id> (text: rest of line)
//   answer <id> <code>         presses a button of open alert <id>: 1000 first, 1001 second…
//
// Host to client:
//   menu {"disabled":b,"image":{…} or null,"items":[{"action":…,"enabled":b,"key":…,
//         "separator":b,"title":…},…],"status":…,"toolTip":…,"visible":b}
//         "status" is the first item's title (the status line); no item yet: {"items":[]}
//   alert {"buttons":[{"code":1000,"destructive":b,"enabled":b,"key":…,"title":…},…],
//          "checkbox":{"on":b,"title":…} or null,"field":{"placeholder":…,"text":…} or null,
//          "id":n,"message":…,"style":"warning|informational|critical","text":…}
//   closed <id>
//   notice {"message":…,"text":…}
//         what could not be shown for an item this client chose with "run" (a folder
//         or page that could not be opened on this machine); only to that client
//   posted <word>
//         the host has read this client's "post <word>" (whether it then acts on the word
//         is its own affair: the notification has no reply); only to that client
// Object keys go out sorted, so each message has one byte form.
// Any thread; a LineReader or a Client is used from one thread at a time.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/Status.h"
#include "base/UniqueFd.h"

namespace tavrin::CommandChannel {

// Longest client line the host reads.
constexpr size_t maxClientLine = 4096;
// Longest host line a client reads: far above any real menu or alert.
constexpr size_t maxHostLine = 4 << 20;

// <runtime folder>/org.quorvantheon.tavrin.mvp.host.command; failed when the runtime folder
// is not safe to use.
Result<std::filesystem::path> socketPath();
// The socket in a given runtime folder.
std::filesystem::path socketPathIn(const std::filesystem::path& runtime);

// Bytes cut into lines: "\n" ends one and a "\r" before it is dropped; a line longer than
// maxLine bytes is discarded whole, up to its "\n".
class LineReader {
 public:
  explicit LineReader(size_t maxLine) : maxLine_(maxLine) {}
  // The lines these bytes complete, in order.
  std::vector<std::string> feed(const char* data, size_t size);
  // How many lines were discarded for their length so far.
  size_t discarded() const { return discarded_; }
  // True while a line has begun and not ended.
  bool midLine() const { return discarding_ || !in_.empty(); }

 private:
  size_t maxLine_;
  std::string in_;
  bool discarding_ = false;
  size_t discarded_ = 0;
};

// One client line as the host reads it; anything malformed is `ignored`.
struct Request {
  enum class Verb { ignored, post, menu, watch, run, check, field, answer };
  Verb verb = Verb::ignored;
  std::string text;           // post: the word; run: the action; field: the text
  std::string alert;          // check, field, answer: the alert id as written
  std::optional<bool> on;     // check: absent unless "0" or "1"
  std::optional<int> button;  // answer: absent unless a code below 100000

  static Request parse(const std::string& line);
  // The alert id as a number, absent when it is not one.
  std::optional<uint64_t> alertId() const;
};

// Client lines, without their "\n". Texts with a line break cannot be sent: failed (EINVAL).
Result<std::string> postLine(const std::string& word);
// Seconds a client waits for "posted <word>" before it tells its user the host did not take
// the word.
constexpr double ackWithin = 10;
Result<std::string> runLine(const std::string& action);
std::string checkLine(uint64_t alert, bool on);
Result<std::string> fieldLine(uint64_t alert, const std::string& text);
std::string answerLine(uint64_t alert, int code);
inline const std::string menuLine = "menu";
inline const std::string watchLine = "watch";

struct MenuImage {
  std::string path;  // a PNG file of the host's bundle
  bool isTemplate = false;
  double width = 0, height = 0;  // points
  bool operator==(const MenuImage&) const = default;
};

struct MenuEntry {
  std::string title;
  std::string action;
  std::string key;
  bool enabled = false;
  bool separator = false;
  bool operator==(const MenuEntry&) const = default;
};

struct Menu {
  bool hasItem = false;  // false: the host has no menu-bar item yet
  std::string status;
  std::string toolTip;
  bool disabled = false;
  bool visible = true;
  std::optional<MenuImage> image;
  std::vector<MenuEntry> items;
  bool operator==(const Menu&) const = default;
};

struct AlertButton {
  int code = 1000;
  std::string title;
  std::string key;  // "\r" Return, "\x1b" Escape, a letter, or empty
  bool destructive = false;
  bool enabled = true;
  bool operator==(const AlertButton&) const = default;
};

struct AlertCheckbox {
  std::string title;
  bool on = false;
  bool operator==(const AlertCheckbox&) const = default;
};

struct AlertField {
  std::string placeholder;
  std::string text;
  bool operator==(const AlertField&) const = default;
};

struct Alert {
  uint64_t id = 0;
  std::string style = "warning";  // warning, informational or critical
  std::string message;
  std::string text;
  std::vector<AlertButton> buttons;
  std::optional<AlertCheckbox> checkbox;
  std::optional<AlertField> field;
  bool operator==(const Alert&) const = default;
};

// The button Return presses: the one whose key is Return, else the first. -1 without buttons.
int returnButton(const Alert& alert);
// The button Escape (or closing the alert's window) presses: the one whose key is Escape,
// else the one titled "Cancel", else the only one, else the first that is not destructive;
// -1 when there is none, so Escape never confirms a destructive choice.
int escapeButton(const Alert& alert);

struct Closed {
  uint64_t id = 0;
  bool operator==(const Closed&) const = default;
};

struct Notice {
  std::string message;
  std::string text;
  bool operator==(const Notice&) const = default;
};

struct Posted {
  std::string word;
  bool operator==(const Posted&) const = default;
};

using HostMessage = std::variant<Menu, Alert, Closed, Notice, Posted>;

// Host lines, without their "\n". Invalid UTF-8 in a text is replaced, never thrown.
std::string encode(const HostMessage& message);

// A host line as a client reads it: the message, or why it is not one (one sentence).
Result<HostMessage> parseHostLine(const std::string& line);

// The client end of the socket.
class Client {
 public:
  // Failed with "<path>: <reason>" and the errno when no host listens there.
  static Result<Client> connect(const std::filesystem::path& path);
  // A connection already made to the host's socket.
  explicit Client(UniqueFd fd) : fd_(std::move(fd)) {}
  Client(Client&&) = default;
  Client& operator=(Client&&) = default;
  int fd() const { return fd_.get(); }
  // False when the host has gone.
  bool sendLine(const std::string& line);
  // The next line without its "\n"; absent on timeout (seconds, < 0 waits for ever)
  // or when the host closed the connection (then closed() is true).
  std::optional<std::string> readLine(double timeout);
  // A line that is already buffered, without waiting.
  std::optional<std::string> bufferedLine();
  // Reads what is there without waiting; false when nothing could be read.
  bool readAvailable();
  bool closed() const { return closed_; }
  // The host's process id, from the socket's peer credentials; 0 when unknown.
  int peerPid() const;
  // How many over-long host lines were discarded.
  size_t discardedLines() const { return reader_.discarded(); }

 private:
  UniqueFd fd_;
  LineReader reader_{maxHostLine};
  std::deque<std::string> lines_;
  bool closed_ = false;
};

}  // namespace tavrin::CommandChannel

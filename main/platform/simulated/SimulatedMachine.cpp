/*
 * Runs a virtual machine as an ordinary child process: the configuration becomes a command line,
 * and changes of run state become signals. Each machine makes one Boot, which holds the child, the
 * vsock folder and the port listeners behind a mutex; the machine, its socket device and the
 * reaper thread share it. Listeners may come before start(), since whichever is first creates the
 * folder. When the child ends, the reaper marks it exited, reaps it, closes the Boot and posts
 * childExited() to the run loop, which settles the state and runs the callbacks. A closed Boot
 * refuses another start, so a machine boots at most once.
 */
#include "platform/simulated/SimulatedMachine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/Bundle.h"
#include "platform/HybridVsockConnector.h"
#include "platform/LogSink.h"
#include "platform/Process.h"
#include "platform/Xdg.h"
#include "protocol/HybridVsock.h"

namespace tavrin {

namespace fs = std::filesystem;

// What the child's reaper thread, the listener threads and the socket device share.
struct SimulatedMachine::Boot {
  // One listening port with its own accept thread. The thread works on copies of the descriptors
  // and never touches this object, so ownership can pass from the vector to finish() while it
  // runs.
  struct Listener {
    uint32_t port = 0;
    int fd = -1;
    // A pipe: finish() writes one byte to wake[1], which ends the poll on wake[0] in acceptLoop().
    int wake[2] = {-1, -1};
    std::thread thread;
  };

  std::shared_ptr<RunLoop> loop;
  std::mutex mutex;
  fs::path folder;
  // Written by start() under the mutex. The reaper then waits on it without the lock, so it must
  // not be replaced while that thread runs.
  Process::Child child;
  pid_t pid = -1;
  // Set before the child is reaped, so that signal() and pid() stop using the pid while it is
  // still reserved.
  bool exited = false;
  // Stays true once a SIGTERM has been asked for; childExited() needs it to tell a requested end
  // from one caused elsewhere.
  bool termSent = false;
  bool closed = false;
  std::vector<std::unique_ptr<Listener>> listeners;

  // Absent on success. Lock held.
  std::optional<std::string> ensureFolderLocked() {
    // Checked before the folder, because close() leaves the path set after deleting the folder.
    if (closed) return "The virtual machine has stopped.";
    if (!folder.empty()) return std::nullopt;
    try {
      fs::path runtime = Xdg::runtimeDir();
      removeStaleFolders(runtime);
      std::string tmpl = (runtime / "tavrin-vm-XXXXXX").string();
      // mkdtemp replaces the six X characters in place, so tmpl holds the real path afterwards.
      if (!::mkdtemp(tmpl.data()))
        return std::string("Cannot create the vsock folder: ") + std::strerror(errno);
      folder = tmpl;
      // Whose boot this is, so a later host can clear it away after a crash.
      std::ofstream(folder / "owner") << ::getpid() << "\n";
    } catch (const std::exception& e) {
      return std::string("Cannot create the vsock folder: ") + e.what();
    }
    // The largest 32-bit port has ten digits, the most a port can take, so a folder that passes
    // here leaves room for the other ports too.
    if (HybridVsock::hostSocket(folder, 4294967295u).native().size() > HybridVsock::maxSocketPath) {
      std::error_code ec;
      fs::remove_all(folder, ec);
      folder.clear();
      return "The runtime folder's path is too long for vsock sockets.";
    }
    return std::nullopt;
  }

  // Folders of boots whose host process has ended (a crash leaves them behind).
  static void removeStaleFolders(const fs::path& runtime) {
    // With an error code, a runtime folder that cannot be opened gives an empty walk instead of
    // failing the boot.
    std::error_code ec;
    for (auto& entry : fs::directory_iterator(runtime, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("tavrin-vm-", 0) != 0 || !entry.is_directory(ec) || entry.is_symlink(ec)) continue;
      std::ifstream in(entry.path() / "owner");
      long owner = 0;
      // A folder without a readable owner is kept: another host may have just made it and not
      // written the file yet.
      if (!(in >> owner) || owner <= 0) continue;
      // Signal 0 only tests whether the process exists. ESRCH alone proves it gone; EPERM, for
      // example, means it lives under another user, so the folder stays. A pid since taken by
      // another process keeps the folder too.
      if (::kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH) continue;
      fs::remove_all(entry.path(), ec);
    }
  }

  bool alive() {
    std::lock_guard<std::mutex> lock(mutex);
    return pid > 0 && !exited;
  }

  // Only while the child is ours: a reaped pid may already belong to another process.
  bool signal(int sig) {
    std::lock_guard<std::mutex> lock(mutex);
    if (pid <= 0 || exited) return false;
    if (sig == SIGTERM) termSent = true;
    return child.signal(sig);
  }

  std::optional<std::string> addListener(uint32_t port,
                                         std::weak_ptr<VirtioSocketListenerDelegate> delegate) {
    std::unique_lock<std::mutex> lock(mutex);
    if (auto error = ensureFolderLocked()) return error;
    auto previous = takeListenerLocked(port);
    auto l = std::make_unique<Listener>();
    l->port = port;
    l->fd = HybridVsock::listenUnix(HybridVsock::hostSocket(folder, port));
    if (l->fd < 0) return std::string(std::strerror(errno));
    if (::pipe2(l->wake, O_CLOEXEC) != 0) {
      // Kept first, because close() may overwrite errno.
      int e = errno;
      ::close(l->fd);
      return std::string(std::strerror(e));
    }
    int fd = l->fd, wake = l->wake[0];
    auto loopPtr = loop;
    l->thread =
        std::thread([fd, wake, port, delegate, loopPtr] { acceptLoop(fd, wake, port, delegate, loopPtr); });
    listeners.push_back(std::move(l));
    lock.unlock();
    // Done without the mutex, since finish() waits for the old thread. It leaves the socket file
    // alone, as the path now belongs to the new listener.
    finish(std::move(previous));
    return std::nullopt;
  }

  void removeListener(uint32_t port) {
    std::unique_ptr<Listener> l;
    {
      std::lock_guard<std::mutex> lock(mutex);
      l = takeListenerLocked(port);
      // Unlinked under the mutex, so a listener added for the same port at that moment cannot lose
      // its new file.
      if (l && !folder.empty()) ::unlink(HybridVsock::hostSocket(folder, port).c_str());
    }
    finish(std::move(l));
  }

  // Ends the listeners and removes the folder. Once; later listeners are refused.
  void close() {
    // The listeners are taken out under the mutex and ended after it is released, so joining their
    // threads holds up no other caller. The first caller does the work; a later one returns at
    // once, perhaps before the folder is gone.
    std::vector<std::unique_ptr<Listener>> all;
    fs::path dir;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closed) return;
      closed = true;
      all = std::move(listeners);
      dir = folder;
    }
    for (auto& l : all) finish(std::move(l));
    if (!dir.empty()) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  }

 private:
  std::unique_ptr<Listener> takeListenerLocked(uint32_t port) {
    for (auto it = listeners.begin(); it != listeners.end(); ++it) {
      if ((*it)->port == port) {
        auto l = std::move(*it);
        listeners.erase(it);
        return l;
      }
    }
    return nullptr;
  }

  // Wakes the thread, joins it and only then closes the descriptors. If they were closed earlier,
  // their numbers could be reused while the thread still polls them. Null is accepted, for a port
  // that had no listener.
  static void finish(std::unique_ptr<Listener> l) {
    if (!l) return;
    char b = 1;
    ssize_t ignored = ::write(l->wake[1], &b, 1);
    (void)ignored;
    if (l->thread.joinable()) l->thread.join();
    ::close(l->fd);
    ::close(l->wake[0]);
    ::close(l->wake[1]);
  }

  // Runs on the listener's own thread and takes no lock, so joining it cannot deadlock on the
  // mutex.
  static void acceptLoop(int fd, int wake, uint32_t port,
                         std::weak_ptr<VirtioSocketListenerDelegate> delegate,
                         std::shared_ptr<RunLoop> loop) {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the listening socket, so a stop wins over connections still waiting.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      auto connection = std::make_shared<VirtioSocketConnection>(conn, port, 0);
      // The delegate is held weakly and asked on the loop; if it has gone or declines, the
      // connection is closed.
      loop->post([delegate, connection] {
        auto d = delegate.lock();
        if (!d || !d->shouldAcceptNewConnection(connection)) connection->close();
      });
    }
  }
};

namespace {

// The guest answers a CONNECT at once when it serves the port; a silent one is refused after this.
constexpr double kConnectTimeout = 10;

// Holds the Boot rather than the machine, so it can outlive the machine; once the child has
// exited, its connects are refused.
class SimulatedSocketDevice : public VirtioSocketDevice {
 public:
  explicit SimulatedSocketDevice(std::shared_ptr<SimulatedMachine::Boot> boot) : boot_(std::move(boot)) {}

  void connect(uint32_t port, ConnectCompletion completion) override {
    auto boot = boot_;
    fs::path folder;
    bool alive = false;
    {
      // One lock covers both reads. The handshake then runs without the mutex, so a slow guest
      // does not block signals or listeners.
      std::lock_guard<std::mutex> lock(boot->mutex);
      alive = boot->pid > 0 && !boot->exited;
      folder = boot->folder;
    }
    if (!alive) {
      boot->loop->post([completion] { completion(nullptr, "The virtual machine is not running."); });
      return;
    }
    HybridVsockConnector::connect(
        folder, port, kConnectTimeout,
        [boot, port, completion](int fd, uint32_t assigned, const std::string& error) {
          std::shared_ptr<VirtioSocketConnection> connection;
          // A negative fd marks failure. The result is posted, so completion runs on the loop
          // whichever thread the handshake reports on.
          if (fd >= 0) connection = std::make_shared<VirtioSocketConnection>(fd, port, assigned);
          boot->loop->post([completion, connection, error] {
            if (connection)
              completion(connection, std::nullopt);
            else
              completion(nullptr, error);
          });
        });
  }

  void setSocketListener(std::weak_ptr<VirtioSocketListenerDelegate> delegate, uint32_t port) override {
    if (auto error = boot_->addListener(port, std::move(delegate)))
      LogSink::write("vsock listener for host port " + std::to_string(port) + " unavailable: " + *error);
  }

  void removeSocketListener(uint32_t port) override { boot_->removeListener(port); }

 private:
  std::shared_ptr<SimulatedMachine::Boot> boot_;
};

// A code of zero or more is a normal exit; otherwise a signal ended the child. SIGKILL, for
// instance, gives "signal 9 (Killed)", and the part in brackets is dropped when strsignal has no
// text.
std::string describeExit(const Process::ExitStatus& status) {
  if (!status.known()) return "The guest process ended and its status could not be read.";
  if (status.code >= 0) return "The guest exited with status " + std::to_string(status.code) + ".";
  const char* name = ::strsignal(status.signal);
  return "The guest was ended by signal " + std::to_string(status.signal) +
         (name ? std::string(" (") + name + ")" : "") + ".";
}

}  // namespace

SimulatedMachine::SimulatedMachine(const VirtualMachineConfiguration& configuration,
                                   std::shared_ptr<RunLoop> loop)
    : configuration_(configuration), loop_(std::move(loop)), boot_(std::make_shared<Boot>()) {
  boot_->loop = loop_;
  // Without a configured socket device, socketDevices() returns an empty list and guestArguments()
  // passes no --vsock.
  if (!configuration_.socketDevices.empty()) socketDevice_ = std::make_shared<SimulatedSocketDevice>(boot_);
}

SimulatedMachine::~SimulatedMachine() {
  // A machine let go while its guest runs takes the guest with it; the reaper cleans up.
  if (boot_->signal(SIGKILL)) return;
  // A started child has a reaper, which closes the Boot. Without one, the folder that an early
  // listener or a failed start made is removed here.
  if (!started_) boot_->close();
}

// A non-empty environment variable wins, then the helper inside the application bundle, then the
// bare name.
fs::path SimulatedMachine::guestBinary() {
  if (const char* env = std::getenv("TAVRIN_GUEST_BINARY"); env && *env) return fs::path(env);
  if (auto bundle = Bundle::mainBundlePath()) return *bundle / "Contents" / "Helpers" / "tavrin-guest";
  return fs::path("tavrin-guest");
}

std::vector<std::string> SimulatedMachine::guestArguments(const VirtualMachineConfiguration& c,
                                                          const fs::path& vsockDir) {
  // These follow the program name, which start() puts in front. Memory is given in whole MiB:
  // 4294967296 becomes 4096, and a remainder is dropped.
  std::vector<std::string> args = {"boot",
                                   "--kernel",
                                   c.bootLoader.kernelURL.string(),
                                   "--initrd",
                                   c.bootLoader.initialRamdiskURL.string(),
                                   "--cmdline",
                                   c.bootLoader.commandLine,
                                   "--cpus",
                                   std::to_string(c.cpuCount),
                                   "--memory-mib",
                                   std::to_string(c.memorySize / 1048576)};
  if (!c.storageDevices.empty()) {
    const auto& disk = c.storageDevices.front().attachment;
    // Only the first disk is passed. Descriptor 3 must match the number to which start() maps the
    // disk's handle.
    args.insert(args.end(), {"--disk", disk.url.string(), "--disk-fd", "3"});
    if (disk.readOnly) args.push_back("--disk-read-only");
  }
  for (auto& net : c.networkDevices) args.insert(args.end(), {"--mac", net.macAddress.string()});
  // A read-only share with tag "home" and directory "/srv/home" becomes "--share-ro" and
  // "home=/srv/home", one pair for each share.
  for (auto& share : c.directorySharingDevices)
    args.insert(args.end(),
                {share.readOnly ? "--share-ro" : "--share", share.tag + "=" + share.directory.string()});
  if (!c.socketDevices.empty()) args.insert(args.end(), {"--vsock", vsockDir.string()});
  args.insert(args.end(), {"--host-pid", std::to_string(::getpid())});
  return args;
}

// Gives -1 before a launch and again once the child has ended, as the number may then be reused.
pid_t SimulatedMachine::pid() const {
  std::lock_guard<std::mutex> lock(boot_->mutex);
  return boot_->exited ? -1 : boot_->pid;
}

fs::path SimulatedMachine::vsockFolder() const {
  std::lock_guard<std::mutex> lock(boot_->mutex);
  return boot_->folder;
}

// Posts the result even for an immediate refusal, so the completion runs from the loop rather than
// inside the call that was given it.
void SimulatedMachine::complete(Completion completion, std::optional<std::string> error) {
  if (!completion) return;
  loop_->post([completion, error] { completion(error); });
}

void SimulatedMachine::start(Completion completion) {
  if (!canStart()) return complete(completion, "The virtual machine cannot start in its current state.");
  fs::path binary = guestBinary();
  if (::access(binary.c_str(), X_OK) != 0)
    return complete(completion, "The guest program " + binary.string() + " cannot be run.");
  fs::path folder;
  {
    // A folder made earlier, by a listener or a failed start, is reused. After close() this step
    // fails, which is what keeps a stopped machine from booting again.
    std::lock_guard<std::mutex> lock(boot_->mutex);
    if (auto error = boot_->ensureFolderLocked()) return complete(completion, *error);
    folder = boot_->folder;
  }

  Process::Options options;
  options.argv = guestArguments(configuration_, folder);
  options.argv.insert(options.argv.begin(), binary.string());
  const VirtualMachineConfiguration::SerialPort* serial =
      configuration_.serialPorts.empty() ? nullptr : &configuration_.serialPorts.front();
  // Without a usable reading end, input keeps the default of Process::Options. Output and errors
  // share the writing end, or both get the null stream.
  if (serial && serial->reading && serial->reading->fileDescriptor() >= 0)
    options.input = Process::Stream::descriptor(serial->reading->fileDescriptor());
  if (serial && serial->writing && serial->writing->fileDescriptor() >= 0)
    options.output = options.error = Process::Stream::descriptor(serial->writing->fileDescriptor());
  else
    options.output = options.error = Process::Stream::null();
  if (!configuration_.storageDevices.empty() && configuration_.storageDevices.front().attachment.handle)
    options.descriptors.emplace_back(
        configuration_.storageDevices.front().attachment.handle->fileDescriptor(), 3);
  // Our direct child, forked by this thread: the guest ends with us through its
  // parent-death signal. The reaper thread below reaps it.

  std::string failure;
  {
    // Held over launch and assignment, so signal() and pid() never see a child that is only half
    // recorded.
    std::lock_guard<std::mutex> lock(boot_->mutex);
    auto launched = Process::launch(options);
    if (launched) {
      boot_->child = std::move(launched.child);
      boot_->pid = boot_->child.pid();
    } else {
      failure = std::strerror(launched.error);
    }
  }
  if (!failure.empty()) return complete(completion, "The guest could not be started: " + failure + ".");

  started_ = true;
  state_ = State::running;
  // The machine must be owned by a shared_ptr, or this stays empty and childExited() never runs.
  // Being weak, it lets the machine be destroyed while the guest still runs.
  std::weak_ptr<SimulatedMachine> weak = weak_from_this();
  auto boot = boot_;
  // Detached, because the destructor does not wait for it; it keeps the Boot alive by itself. The
  // Boot is closed before the loop hears of the end, so by childExited() the listeners have ended.
  std::thread([boot, weak] {
    // Wait without reaping first, so no signal can reach a recycled pid.
    bool ended = boot->child.awaitEnd();
    Process::ExitStatus status;
    {
      std::lock_guard<std::mutex> lock(boot->mutex);
      boot->exited = true;
      // If the wait above failed, nothing is reaped here and status keeps its default value.
      if (ended) status = boot->child.wait();
    }
    boot->close();
    boot->loop->post([weak, status] {
      if (auto machine = weak.lock()) machine->childExited(status);
    });
  }).detach();
  complete(completion, std::nullopt);
}

// A pending stop() takes precedence: its completions report success however the child ended, and
// the delegate is not called.
void SimulatedMachine::childExited(const Process::ExitStatus& status) {
  // Taken out first, so a completion that calls stop() again does not change the list being
  // walked.
  auto completions = std::move(stopCompletions_);
  stopCompletions_.clear();
  bool termSent;
  {
    std::lock_guard<std::mutex> lock(boot_->mutex);
    termSent = boot_->termSent;
  }
  // After requestStop(), death by SIGTERM is clean; the same signal sent from elsewhere without it
  // leads to State::error. An exit with status 1 is an error in both cases.
  bool clean = status.success() || (status.signal == SIGTERM && termSent);
  if (!completions.empty()) {
    state_ = State::stopped;
    for (auto& c : completions)
      if (c) c(std::nullopt);
    return;
  }
  auto delegate = delegate_.lock();
  if (clean) {
    state_ = State::stopped;
    if (delegate) delegate->guestDidStop(this);
  } else {
    state_ = State::error;
    if (delegate) delegate->didStopWithError(this, describeExit(status));
  }
}

// Kills the guest without asking it. Further calls while stopping add their completion to the same
// list, and childExited() answers them together.
void SimulatedMachine::stop(Completion completion) {
  if (!canStop() && state_ != State::stopping)
    return complete(completion, "The virtual machine is not running.");
  state_ = State::stopping;
  // Queued even when null, because a non-empty list is what tells childExited() that the end was
  // asked for.
  stopCompletions_.push_back(std::move(completion));
  // A child that already ended is reaped all the same, and the completions run then.
  boot_->signal(SIGKILL);
}

// Only sends SIGTERM and returns. state_ changes later, in childExited(), and a guest that ignores
// the signal keeps running.
std::optional<std::string> SimulatedMachine::requestStop() {
  if (!canRequestStop()) return "The virtual machine cannot be asked to stop in its current state.";
  if (!boot_->signal(SIGTERM)) return "The guest is not running.";
  return std::nullopt;
}

// The state is checked first, so no signal is sent when pausing is not allowed. SIGSTOP cannot be
// caught or ignored, so the guest needs no support for it.
void SimulatedMachine::pause(Completion completion) {
  if (!canPause() || !boot_->signal(SIGSTOP))
    return complete(completion, "The virtual machine cannot be paused now.");
  state_ = State::paused;
  complete(completion, std::nullopt);
}

// SIGCONT lets the stopped process go on where it was; state_ changes only if the signal was sent.
void SimulatedMachine::resume(Completion completion) {
  if (!canResume() || !boot_->signal(SIGCONT))
    return complete(completion, "The virtual machine cannot be resumed now.");
  state_ = State::running;
  complete(completion, std::nullopt);
}

std::vector<std::shared_ptr<VirtioSocketDevice>> SimulatedMachine::socketDevices() {
  if (!socketDevice_) return {};
  return {socketDevice_};
}

}  // namespace tavrin

#pragma once
// The one bring job that the guest drives with "bring-…" requests: scan at once,
// pack in the background, report progress, clear what it made.
// Any thread: a lock guards the job; packing runs on a general worker.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bring/TavrinBringFromMac.h"
#include "platform/dispatch/WorkQueue.h"

namespace tavrin {

// What the job reaches outside itself; an empty member means the real service.
struct BringJobServices {
  TavrinBringFromMac::ToolRunner run;
  TavrinBringFromMac::ChatCount chatCount;
  std::function<std::optional<int64_t>(const std::filesystem::path&)> freeBytes;  // the volume's free space
  std::function<void(const std::string&)> systemLog;
  std::function<void(std::function<void()>)> background;  // the queues' general pool
};

class TavrinBringJob : public std::enable_shared_from_this<TavrinBringJob> {
 public:
  using Inbox = std::function<std::optional<std::filesystem::path>()>;

  using Services = BringJobServices;

  static std::shared_ptr<TavrinBringJob> make(std::filesystem::path home, std::filesystem::path work,
                                              Inbox inbox, std::shared_ptr<WorkQueues> queues,
                                              Services services = {});

  // The answer (compact JSON, keys sorted, no line feed) to one trimmed request line.
  // Any thread, several at once.
  std::string reply(const std::string& request);
  // Packs ids one after the other into inbox, publishing progress; runs on the caller's thread.
  void pack(const std::vector<std::string>& ids, const std::filesystem::path& inbox);

  nlohmann::json state() const;
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& work() const { return work_; }

 private:
  TavrinBringJob(std::filesystem::path home, std::filesystem::path work, Inbox inbox, Services services);
  nlohmann::json answer(const std::string& request);

  mutable std::mutex lock_;
  nlohmann::json state_ = {{"state", "idle"}};
  std::vector<std::filesystem::path> made_;
  const std::filesystem::path home_;
  const std::filesystem::path work_;
  const Inbox inbox_;
  const Services services_;
};

}  // namespace tavrin

#pragma once
// A real systemd user manager of the test's own, for the tests of the user unit: in the test's
// HOME and XDG_RUNTIME_DIR, reached with systemctl --user, gone with its processes at the end.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "packaging/PackagingSupport.h"
#include "support/HostProcess.h"

namespace tavrin::test {

class UserManager {
 public:
  // A manager that also loads the units of unitFolder, as it loads those of the system's
  // folders (so their enablement links start them when it starts, as at a login). Null, with
  // the reason in whyNot, where this machine cannot run one.
  static std::unique_ptr<UserManager> start(const std::filesystem::path& unitFolder,
                                            const std::filesystem::path& scratch, std::string& whyNot);
  ~UserManager();

  Ran systemctl(const std::vector<std::string>& args, double timeoutSeconds = 60);
  // systemctl --user show's value of one property.
  std::string property(const std::string& unit, const std::string& name);
  std::string log();  // the manager's own output

 private:
  UserManager(std::filesystem::path cgroup, std::filesystem::path scratch);
  std::filesystem::path cgroup_, scratch_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace tavrin::test

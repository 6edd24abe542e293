#pragma once
// What one host remembers of the guest update files while it runs. Copies share it, and
// everything of the host that reads or writes the files holds a copy of the host's one, so
// two hosts in a process share nothing.
// Any thread: the memo and the folder list lock themselves.
#include <memory>

#include "basics/UpdateFiles.h"
#include "guestupdate/GuestPayload.h"

namespace tavrin {

struct GuestUpdateMemory {
  std::shared_ptr<TavrinShared::GuestPayloadMemo> payloads =
      std::make_shared<TavrinShared::GuestPayloadMemo>();
  std::shared_ptr<UpdateFiles::ReportedFolders> reportedFolders =
      std::make_shared<UpdateFiles::ReportedFolders>();
};

}  // namespace tavrin

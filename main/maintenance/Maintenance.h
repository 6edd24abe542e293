#pragma once
// The guest's maintenance lease: one request that takes or releases it, how its answer
// is read, and the journal that keeps the token while a lease may be held, so that a
// lease left behind by a crash can still be released by a later run.
// Requests go out from the main loop and answer there; the rest from any thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Status.h"
#include "basics/UpdateFiles.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/HttpClient.h"

namespace tavrin::TavrinUpdate {

inline const std::string leaseUnretainedText = "Cannot retain local maintenance recovery token";
inline const std::string leaseDeferredPrefix = "Local maintenance deferred: ";
inline const std::string leaseUnverifiedText = "cannot verify all local runtimes";
inline constexpr double leaseTimeout = 90;

// updates/maintenance-lease.json: {"token": text} while a lease may be held.
std::filesystem::path maintenanceJournal();
// The text "token" recorded there, if any.
std::optional<std::string> recordedMaintenanceToken();
// The guest's lease endpoint behind the user-interface bridge.
std::string maintenanceURL();

enum class LeaseAnswer { granted, missing, refused };
// One answer of the lease endpoint. A release the guest cannot hold a lease for (401 with
// "shell_token_required") counts as granted.
LeaseAnswer classifyLease(bool release, const HttpResponse& response);
// The completion's failure text for an answer that is neither granted nor handed to onMissing.
std::string leaseRefusal(const HttpResponse& response);

// Ok when granted, else failed with the refusal's text.
using LeaseCompletion = std::function<void(Status granted)>;
// Takes (release false) or releases the lease named by token, or by the token still
// recorded in the journal. Exactly one of onMissing and completion runs, once, on loop;
// completion runs before this returns when the journal cannot be written. reported: the
// host's updates folders already said to be readable by others.
void maintenance(HttpClient& http, const std::shared_ptr<RunLoop>& loop,
                 std::shared_ptr<UpdateFiles::ReportedFolders> reported, const std::string& token,
                 bool release, std::function<void()> onMissing, LeaseCompletion completion);
// Releases the lease and ignores the outcome.
void releaseMaintenance(HttpClient& http, const std::shared_ptr<RunLoop>& loop,
                        std::shared_ptr<UpdateFiles::ReportedFolders> reported, const std::string& token);

}  // namespace tavrin::TavrinUpdate

#pragma once
// The shell script that applies a guest update inside the running guest, and the reading
// of the receipt line it prints when the update checks out.
// Any thread.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tavrin::TavrinGuestPatchCommand {

inline const std::string receiptPrefix = "TAVRIN_PATCH_OK ";
inline constexpr double defaultDeadline = 90;
inline constexpr double connectRetryDelay = 1;
inline constexpr double watchdog = 900;

extern const std::string baseScript;
// baseScript, in its cold form while a cold transaction waits for its boot.
std::string script(bool cold);
// The receipt in everything the guest sent back: the JSON object on the first receipt
// line, or absent (also when the output is not UTF-8).
std::optional<nlohmann::json> receipt(const std::string& output);

}  // namespace tavrin::TavrinGuestPatchCommand

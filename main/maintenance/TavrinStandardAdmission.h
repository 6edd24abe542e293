#pragma once
// For a guest without maintenance leases: whether an update may proceed now, decided from
// its agents' work list, its update status and its chat queue, worded for the user.
// Any thread: a pure rule.
#include <string>
#include <vector>

#include "base/Status.h"

namespace tavrin::TavrinStandardAdmission {

inline const std::string unknownText =
    "Tavrin couldn't check what is running on this Mac \u2014 it updates when it can";

// Ok when nothing is running (proceed), else failed with the text to show. Each input is the
// raw answer of the guest, or the failure to get one.
Status admit(const Result<std::string>& work, const Result<std::string>& status,
             const Result<std::string>& health);
// "Tavrin is working on … — updates when it finishes" for a non-empty list of names.
std::string busyText(const std::vector<std::string>& names);
std::string spoken(const std::string& name);

}  // namespace tavrin::TavrinStandardAdmission

#pragma once
// The words of the two-step reset confirmation: what is erased and kept, then the typed word.
// One builder for every program that asks: the host's own menu reset and the main app's.
// Any thread.
#include <optional>
#include <string>

namespace tavrin::ResetConfirmationText {

inline const std::string word = "RESET";
inline const std::string cancelButton = "Cancel";
inline const std::string continueButton = "Continue…";
inline const std::string backUpButton = "Back Up First…";
inline const std::string eraseButton = "Erase and reset";

// True only for the exact word.
bool confirms(const std::string& text);

// What a reset erases and what it leaves. filesFolder: the active shared folder as the user
// reads it (~/…), or none.
std::string warning(bool localTavrin, const std::optional<std::string>& filesFolder, const std::string& name);

// Step 1: the question, its text (the warning, and the back-up sentence when a back-up is
// offered) and the checkbox.
std::string firstMessage(const std::string& name);
std::string firstText(bool localTavrin, const std::optional<std::string>& filesFolder, bool offerBackUp,
                      const std::optional<std::string>& backUpNote, const std::string& name);
std::string trashCheckbox(const std::string& name);

// Step 2: the word to type and what erasing then does.
std::string secondMessage(const std::string& name);
std::string secondText(bool localTavrin, bool trash, const std::string& name);

}  // namespace tavrin::ResetConfirmationText

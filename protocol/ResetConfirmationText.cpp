/*
 * Builds each dialog text by joining strings, from its arguments and the header's constants alone.
 * firstText extends warning, while secondMessage and confirms both use word, so the prompt and the
 * check stay in step.
 */
#include "protocol/ResetConfirmationText.h"

namespace tavrin::ResetConfirmationText {

bool confirms(const std::string& text) {
  // No trimming or case folding: "reset" and "RESET " are both refused.
  return text == word;
}

std::string warning(bool localTavrin, const std::optional<std::string>& filesFolder,
                    const std::string& name) {
  std::string t = "Erased:\n";
  t += "• this Mac's " + name + " app data, settings, sign-ins and caches";
  // The newline leads because this bullet is optional and the one before it ends without a
  // newline.
  if (localTavrin) t += "\n• the Tavrin on this Mac: its whole disk, with its chats, apps and memory";
  t += "\n\nNot touched:\n";
  if (!localTavrin) t += "• (there is no Tavrin on this Mac to erase)\n";
  t += "• any Tavrin on another computer or server you connect to\n";
  // With "~/Work" this reads "your files folder (~/Work)"; with no folder it reads "your files
  // folder, such as ~/Tavrin".
  t += "• your files folder" + (filesFolder ? " (" + *filesFolder + ")" : std::string(", such as ~/Tavrin")) +
       "\n";
  t += "• your backups, and the backup key saved in Keychain\n";
  t += "• anything in your Documents folder";
  t += "\n\n" + name + " then quits and opens next time like on a new Mac. This can't be undone.";
  return t;
}

std::string firstMessage(const std::string& name) {
  return "Reset " + name + " on this Mac?";
}

std::string firstText(bool localTavrin, const std::optional<std::string>& filesFolder, bool offerBackUp,
                      const std::optional<std::string>& backUpNote, const std::string& name) {
  std::string t = warning(localTavrin, filesFolder, name);
  // backUpNote counts only inside this branch: without an offer it is dropped, and the text equals
  // the warning.
  if (offerBackUp) {
    t += "\n\nBack up first if you may want this Tavrin again.";
    if (backUpNote) t += " " + *backUpNote;
  }
  return t;
}

std::string trashCheckbox(const std::string& name) {
  return "Also move " + name + " to the Trash";
}

std::string secondMessage(const std::string& name) {
  return "Type " + word + " to erase " + name;
}

std::string secondText(bool localTavrin, bool trash, const std::string& name) {
  std::string t = localTavrin
                      ? "This erases the Tavrin on this Mac and all of " + name + "'s data on this Mac."
                      : "This erases all of " + name + "'s data on this Mac.";
  // Both endings start with a space, since the sentence before has none.
  t += trash ? " " + name + " then moves to the Trash." : " " + name + " then quits.";
  return t;
}

}  // namespace tavrin::ResetConfirmationText

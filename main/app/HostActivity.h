#pragma once
// What the host is busy with, shared by its parts: quitting decides, commands and the OS
// updater wait on it, and the guest-update and reset parts set their own part of it.
// Main loop only: plain flags.
namespace tavrin {

class HostActivity {
 public:
  bool quitting() const { return quitting_; }
  bool resetting() const { return resetting_; }
  bool preparingUpdate() const { return preparingUpdate_; }
  bool patchingGuest() const { return patchingGuest_; }
  // A guest update is prepared or applied.
  bool guestUpdateBusy() const { return preparingUpdate_ || patchingGuest_; }

  // Once begun, a quit is not taken back, except by a reset the guest refused to end for.
  void setQuitting(bool on) { quitting_ = on; }
  void setResetting(bool on) { resetting_ = on; }
  void setPreparingUpdate(bool on) { preparingUpdate_ = on; }
  void setPatchingGuest(bool on) { patchingGuest_ = on; }

 private:
  bool quitting_ = false;
  bool resetting_ = false;
  bool preparingUpdate_ = false;
  bool patchingGuest_ = false;
};

}  // namespace tavrin

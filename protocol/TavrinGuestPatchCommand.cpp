/*
 * Builds the update script for the guest and reads its answer back. The script's last Python step
 * prints one receipt line, which receipt() finds in the output by its prefix and parses.
 */
#include "protocol/TavrinGuestPatchCommand.h"

namespace tavrin::TavrinGuestPatchCommand {

// set -e stops the shell at the first failing command, and a failed assert makes python3 fail, so
// the receipt is printed after the updater and the checks have passed.
const std::string baseScript = R"SCRIPT(set -e
mkdir -p /run/tavrin-update /var/lib/tavrin/patches/mac-stack-v1
mountpoint -q /run/tavrin-update || mount -t virtiofs -o ro tavrin-update /run/tavrin-update
python3 /run/tavrin-update/source/next/guest/upgrade-mvp-stack.py /run/tavrin-update --apply >/var/lib/tavrin/patches/mac-stack-v1/updater.log 2>&1
python3 - <<'PY'
import json
d=json.load(open('/var/lib/tavrin/patches/mac-stack-v1/applied.json'))
assert d['patch']=='mac-stack-v1' and d['permanent_identity_credentials_preserved'] is True and d['service_image'].startswith('sha256:')
assert d['auth']['stable_identity_credentials_preserved'] is True and not d['auth']['unexpected_field_changes']
assert d['env']['stable_credentials_preserved'] is True and d['env']['other_bytes_unchanged'] is True
for p,v in d['protected_after_sha256'].items():
    if p.endswith('/auth.json'): continue
    if p.endswith('/.env') and d['env']['managed_terminal_key_path_migrated'] is True: continue
    assert d['protected_before_sha256'][p] == v
print('TAVRIN_PATCH_OK '+json.dumps(d,sort_keys=True))
PY
exit)SCRIPT";

std::string script(bool cold) {
  if (!cold) return baseScript;
  std::string text = baseScript;
  const std::string plain = "--apply >", coldForm = "--apply --cold-bootstrap >";
  // The " >" in the match puts the flag ahead of the redirect: "--apply >/var" becomes "--apply
  // --cold-bootstrap >/var".
  for (size_t at = text.find(plain); at != std::string::npos; at = text.find(plain, at + coldForm.size()))
    text.replace(at, plain.size(), coldForm);
  return text;
}

std::optional<nlohmann::json> receipt(const std::string& output) {
  try {
    // Serialising a text checks its UTF-8; any invalid byte voids the whole output.
    (void)nlohmann::json(output).dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  size_t start = 0;
  // A last line without a line feed is read too; start then becomes size + 1 and ends the loop.
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    start = end + 1;
    if (line.compare(0, receiptPrefix.size(), receiptPrefix) != 0) continue;
    // With exceptions off, bad JSON gives a discarded value, which is no object, so the first
    // receipt line decides alone.
    auto parsed = nlohmann::json::parse(line.substr(receiptPrefix.size()), nullptr, false);
    if (parsed.is_object()) return parsed;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tavrin::TavrinGuestPatchCommand

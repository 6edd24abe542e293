/*
 * Finds programs through the shell, escapes text for a regular expression, and flattens a nested
 * D-Bus menu layout into one list, parents before their children.
 */
#include "DesktopFixture.h"

namespace tavrin::tray::test {

bool onPath(const std::string& program) {
  return ::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string regexQuoted(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::strchr("\\^$.|?*+()[]{}", c)) out += '\\';
    out += c;
  }
  return out;
}

void walk(const QDBusArgument& arg, std::vector<MenuEntry>& out, bool root) {
  int id = 0;
  QVariantMap props;
  arg.beginStructure();
  arg >> id >> props;
  // The root is a container, not an entry, so it is skipped. An entry without "enabled" counts as
  // enabled.
  if (!root)
    out.push_back({id, props.value(QStringLiteral("label")).toString(),
                   props.value(QStringLiteral("enabled"), true).toBool(),
                   props.value(QStringLiteral("type")).toString() == QStringLiteral("separator")});
  arg.beginArray();
  while (!arg.atEnd()) {
    // Children arrive wrapped in variants and are unwrapped before the recursion.
    QDBusVariant child;
    arg >> child;
    walk(child.variant().value<QDBusArgument>(), out, false);
  }
  arg.endArray();
  arg.endStructure();
}

}  // namespace tavrin::tray::test

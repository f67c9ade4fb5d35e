/*
 * Turns skin images from the resource pack into Qt pixmaps and supplies the program's title and
 * icon, with fixed fallbacks when the pack or settings give nothing.
 */
#include "gui/skin.h"

#include "base/config.h"
#include "base/texts.h"
#include "gui/gui_text.h"

namespace salvor::gui {

QPixmap SkinPixmap(std::u16string_view name) {
  QPixmap pixmap;
  if (const auto bytes = SkinImage(name))
    pixmap.loadFromData(bytes->data(), static_cast<uint>(bytes->size()));
  return pixmap;
}

QString ProgramTitle() {
  const QString title = ToQString(SettingValue(u"ProName"));
  return title.isEmpty() ? QStringLiteral("Salvor") : title;
}

QIcon ProgramIcon() {
  return QIcon::fromTheme(QStringLiteral("salvor-gui"), QIcon(SkinPixmap(u"Dev/DiskIco.png")));
}

}  // namespace salvor::gui

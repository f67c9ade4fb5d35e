// The skin images of the resource pack as Qt pixmaps, and the program's title.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>
#include <string_view>

namespace salvor::gui {

// The pack's image `name` ("Dev/DiskIco.png"); a null pixmap when the pack has none.
QPixmap SkinPixmap(std::u16string_view name);
// The program's name as the edition calls it (setting ProName).
QString ProgramTitle();
// The program's icon: the installed one when the desktop knows it, else the skin's disk.
QIcon ProgramIcon();

}  // namespace salvor::gui

/*
 * Shows the six recovery modes as an exclusive column of checkable buttons beside a panel that
 * describes the chosen mode, with a Start button that emits startRequested for that mode. Every
 * visible text comes from the text table, under keys formatted from the mode number. ChooseMode is
 * the one place that sets mode_, checks the matching button and rewrites the title and the lines;
 * clicks on mode buttons go through it, and the constructor calls it with mode 1.
 */
#include "gui/mode_page.h"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/strings.h"
#include "gui/gui_text.h"
#include "gui/skin.h"

namespace salvor::gui {

namespace {
// How many description lines each mode has (Mode<m>Line1..n).
constexpr std::array<int, 6> kLineCounts = {5, 3, 6, 6, 3, 5};

// b defaults to 0 for formats with a single %u; FormatA is given both values either way.
std::u16string Key(const char* format, uint32_t a, uint32_t b = 0) {
  return Utf8ToUtf16(FormatA(format, a, b));
}
}  // namespace

ModePage::ModePage(QWidget* parent) : QWidget(parent) {
  setObjectName("modePage");
  group_ = new QButtonGroup(this);
  group_->setExclusive(true);
  auto* column = new QVBoxLayout;
  column->setSpacing(6);
  for (uint32_t mode = 1; mode <= 6; ++mode) {
    auto* button = new QPushButton(Text(Key("ModeButton%u", mode)), this);
    button->setObjectName(QStringLiteral("modeButton%1").arg(mode));
    button->setCheckable(true);
    button->setMinimumHeight(40);
    button->setMinimumWidth(220);
    // Each button's group id is its mode number, which idClicked passes to ChooseMode.
    group_->addButton(button, static_cast<int>(mode));
    column->addWidget(button);
    buttons_[mode - 1] = button;
  }
  column->addStretch();
  connect(group_, &QButtonGroup::idClicked, this,
          [this](int id) { ChooseMode(static_cast<uint32_t>(id)); });

  auto* panel = new QFrame(this);
  panel->setObjectName("modeDescription");
  panel->setFrameShape(QFrame::StyledPanel);
  title_ = new QLabel(panel);
  title_->setObjectName("modeTitle");
  QFont big = title_->font();
  // The title is drawn at 1.3 times the label's default point size, in bold.
  big.setPointSizeF(big.pointSizeF() * 1.3);
  big.setBold(true);
  title_->setFont(big);
  title_->setWordWrap(true);
  heading_ = new QLabel(Text(u"ModeFeatures"), panel);
  lines_ = new QLabel(panel);
  lines_->setObjectName("modeLines");
  lines_->setWordWrap(true);
  lines_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  start_ = new QPushButton(Text(u"StartRecovery"), panel);
  start_->setObjectName("startButton");
  start_->setMinimumHeight(40);
  const QPixmap start_image = SkinPixmap(u"MainBtn/Start.png");
  if (!start_image.isNull()) {
    start_->setIcon(QIcon(start_image));
    // The icon is drawn at half the pixmap's size; when the image is missing, the button has no
    // icon.
    start_->setIconSize(start_image.size() / 2);
  }
  connect(start_, &QPushButton::clicked, this, [this] { emit startRequested(mode_); });
  auto* described = new QVBoxLayout(panel);
  described->addWidget(title_);
  described->addSpacing(8);
  described->addWidget(heading_);
  described->addWidget(lines_, 1);
  auto* start_row = new QHBoxLayout;
  start_row->addStretch();
  start_row->addWidget(start_);
  described->addLayout(start_row);

  auto* body = new QHBoxLayout;
  body->addLayout(column);
  body->addWidget(panel, 1);
  auto* page = new QVBoxLayout(this);
  const QPixmap banner = SkinPixmap(u"Banner/Banner.bmp");
  if (!banner.isNull()) {
    auto* top = new QLabel(this);
    top->setObjectName("banner");
    top->setPixmap(banner);
    page->addWidget(top);
  }
  page->addLayout(body, 1);
  ChooseMode(1);
}

void ModePage::ChooseMode(uint32_t mode) {
  // A mode outside 1..6 is ignored, and the current mode and texts stay as they were.
  if (mode < 1 || mode > 6) return;
  mode_ = mode;
  buttons_[mode - 1]->setChecked(true);
  title_->setText(Text(Key("ModeTitle%u", mode)));
  QStringList lines;
  for (int line = 1; line <= kLineCounts[mode - 1]; ++line)
    lines << QStringLiteral("• ") + Text(Key("Mode%uLine%u", mode, static_cast<uint32_t>(line)));
  // Each description line becomes its own bullet line in the label.
  lines_->setText(lines.join('\n'));
}

QString ModePage::Description() const {
  // The lines part already holds newlines of its own, so the result is the title, the heading and
  // then one line per bullet.
  return title_->text() + '\n' + heading_->text() + '\n' + lines_->text();
}

}  // namespace salvor::gui

/*
 * Edits a copy of ScanSettings on two tabs: four text fields for the scan and priority ranges with
 * eleven option check boxes, and a tree of file categories and types whose check states come from
 * a FileTypePage. Each field edit refreshes that field's size label and the shared warning line.
 * Each tree click is handed to the page, and the whole tree is then redrawn from the page's flags.
 * The filling_ flag is raised around each programmatic tree change so that itemChanged does not
 * feed those changes back into the page. accept validates the fields and fills accepted_ only when
 * both checks pass; otherwise the dialog stays open.
 */
#include "gui/scan_settings_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "carving/catalogue.h"
#include "gui/gui_text.h"
#include "gui/message_dialog.h"

namespace salvor::gui {

namespace {
// Roles that tell a category item from a type item: only top-level items carry kCategoryRole, and
// TypeItemChanged tests for it to decide which click to forward.
constexpr int kCategoryRole = Qt::UserRole + 1;
constexpr int kTypeRole = Qt::UserRole + 2;

// The option check boxes in record order, as ChecksOf lists them.
constexpr std::array<const char16_t*, 11> kOptionKeys = {
    u"OptClusterAligned", u"OptShowAllFiles",     u"OptAnalyzeFat",       u"OptAnalyzeNtfs",
    u"OptAnalyzeExfat",   u"OptAnalyzeGpt",       u"OptRereadOnError",    u"OptPreciseOffice",
    u"OptRepairNames",    u"OptRemoveDuplicates", u"OptShowWhileScanning"};

// The raw option values, in the same order as kOptionKeys; a value of 2 or more disables the
// matching check box.
std::array<uint8_t, 11> OptionValues(const ScanSettings& s) {
  return {s.cluster_aligned, s.show_all_files,    s.analyze_fat,        s.analyze_ntfs,
          s.analyze_exfat,   s.analyze_gpt,       s.reread_on_error,    s.precise_office,
          s.repair_names,    s.remove_duplicates, s.show_while_scanning};
}

// Maps a tri-state flag: 1 is checked, 2 is partly checked and any other value is unchecked.
Qt::CheckState StateOf(uint32_t flag) {
  return flag == 1 ? Qt::Checked : flag == 2 ? Qt::PartiallyChecked : Qt::Unchecked;
}
}  // namespace

ScanSettingsDialog::ScanSettingsDialog(const ScanSettings& settings, QWidget* parent)
    : QDialog(parent), settings_(settings) {
  setObjectName("scanSettingsDialog");
  setWindowTitle(Text(u"GuiScanSettings"));
  auto* tabs = new QTabWidget(this);

  auto* general = new QWidget(tabs);
  auto* form = new QFormLayout;
  const SettingsFieldTexts texts = FieldTextsOf(settings);
  const std::array<std::u16string, 4> values = {texts.scan_start, texts.scan_size,
                                                texts.priority_start, texts.priority_size};
  const std::array<const char16_t*, 4> labels = {u"GuiScanStart", u"GuiScanSize",
                                                 u"GuiPriorityStart", u"GuiPrioritySize"};
  // Field i, its label, its size label and SettingsField value i share one index, so values and
  // labels must follow the SettingsField order.
  for (size_t i = 0; i < 4; ++i) {
    fields_[i] = new QLineEdit(ToQString(values[i]), general);
    fields_[i]->setObjectName(QStringLiteral("settingsField%1").arg(i));
    sizes_[i] = new QLabel(ToQString(FieldGibText(values[i])), general);
    auto* row = new QHBoxLayout;
    row->addWidget(fields_[i], 1);
    row->addWidget(sizes_[i]);
    form->addRow(Text(labels[i]), row);
    const auto field = static_cast<SettingsField>(i);
    // textEdited fires only for user typing, not for the initial text given to the constructor, so
    // the warning starts empty.
    connect(fields_[i], &QLineEdit::textEdited, this, [this, field] { FieldEdited(field); });
  }
  warning_ = new QLabel(general);
  warning_->setObjectName("settingsWarning");
  warning_->setStyleSheet(QStringLiteral("color: #b00020"));
  auto* hint = new QLabel(Text(u"NormalDontFixAdvSet"), general);
  hint->setWordWrap(true);
  auto* options = new QVBoxLayout;
  const auto option_values = OptionValues(settings);
  const OptionChecks checks = ChecksOf(settings);
  for (size_t i = 0; i < options_.size(); ++i) {
    options_[i] = new QCheckBox(Text(kOptionKeys[i]), general);
    options_[i]->setChecked(checks.checked[i]);
    // An option whose stored value is 2 or more stays visible but cannot be toggled; its checked
    // state still comes from ChecksOf.
    options_[i]->setEnabled(option_values[i] < 2);
    options->addWidget(options_[i]);
  }
  auto* general_layout = new QVBoxLayout(general);
  general_layout->addWidget(hint);
  general_layout->addLayout(form);
  general_layout->addWidget(warning_);
  general_layout->addLayout(options);
  general_layout->addStretch();
  tabs->addTab(general, Text(u"GeneralSet"));

  types_ = new QTreeWidget(tabs);
  types_->setObjectName("fileTypes");
  types_->setHeaderHidden(true);
  // Without a current catalogue, the file tab is an empty tree and type_page_ stays null, which
  // ShowTypeFlags, TypeItemChanged and accept all test.
  if (const Catalogue* catalogue = CurrentCatalogue()) {
    type_page_ = std::make_unique<FileTypePage>(*catalogue, settings_.types);
    filling_ = true;
    for (const auto& category : type_page_->Items()) {
      auto* item = new QTreeWidgetItem(types_, {ToQString(category.label)});
      item->setData(0, kCategoryRole, category.id);
      item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
      for (const auto& type : category.types) {
        auto* child = new QTreeWidgetItem(item, {ToQString(type.label)});
        child->setData(0, kTypeRole, type.code);
        child->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
      }
    }
    filling_ = false;
    ShowTypeFlags();
    // The tree is built and its check states are shown before itemChanged is connected, so
    // construction sends no clicks to the page.
    connect(types_, &QTreeWidget::itemChanged, this, &ScanSettingsDialog::TypeItemChanged);
  }
  tabs->addTab(types_, Text(u"GuiFileTypes"));

  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton(Text(u"GuiOk"), QDialogButtonBox::AcceptRole)->setObjectName("okButton");
  buttons->addButton(Text(u"Cancel"), QDialogButtonBox::RejectRole)->setObjectName("cancelButton");
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs, 1);
  layout->addWidget(buttons);
  resize(560, 520);
}

ScanSettingsDialog::~ScanSettingsDialog() = default;

// Each edit replaces the warning line with the result for the field just edited, so a warning
// about an earlier field is overwritten.
void ScanSettingsDialog::FieldEdited(SettingsField field) {
  const size_t i = static_cast<size_t>(field);
  const std::u16string text = FromQString(fields_[i]->text());
  sizes_[i]->setText(ToQString(FieldGibText(text)));
  warning_->setText(ToQString(TypingError(field, text)));
}

void ScanSettingsDialog::ShowTypeFlags() {
  if (!type_page_) return;
  filling_ = true;
  // Every category and type is redrawn from the page, so any flag the page changed in answer to a
  // click is shown, not only the clicked item.
  for (int c = 0; c < types_->topLevelItemCount(); ++c) {
    QTreeWidgetItem* category = types_->topLevelItem(c);
    category->setCheckState(
        0, StateOf(type_page_->CategoryFlag(category->data(0, kCategoryRole).toUInt())));
    for (int t = 0; t < category->childCount(); ++t) {
      QTreeWidgetItem* type = category->child(t);
      type->setCheckState(0, StateOf(type_page_->TypeFlag(type->data(0, kTypeRole).toUInt())));
    }
  }
  filling_ = false;
}

void ScanSettingsDialog::TypeItemChanged(QTreeWidgetItem* item) {
  if (filling_ || !type_page_) return;
  // A category item forwards its id to ClickCategory; any other item is taken as a type and
  // forwards its code to ClickType.
  if (item->data(0, kCategoryRole).isValid())
    type_page_->ClickCategory(item->data(0, kCategoryRole).toUInt());
  else
    type_page_->ClickType(item->data(0, kTypeRole).toUInt());
  ShowTypeFlags();
}

void ScanSettingsDialog::accept() {
  SettingsFieldTexts texts;
  texts.scan_start = FromQString(fields_[0]->text());
  texts.scan_size = FromQString(fields_[1]->text());
  texts.priority_start = FromQString(fields_[2]->text());
  texts.priority_size = FromQString(fields_[3]->text());
  // A field problem shows a message and returns without closing, so the user can correct the text.
  if (const auto failure = CheckFieldsOnOk(texts)) {
    MessageDialog::Tell(this, ToQString(*failure));
    return;
  }
  OptionChecks checks;
  for (size_t i = 0; i < options_.size(); ++i) checks.checked[i] = options_[i]->isChecked();
  // AcceptSettingsDialog may also refuse, leaving accepted_ empty and the dialog open. On success,
  // the tree's selection replaces the types only when a file tab was built; otherwise the types
  // AcceptSettingsDialog returned are kept.
  accepted_ = AcceptSettingsDialog(settings_, texts, checks);
  if (!accepted_) return;
  if (type_page_) accepted_->types = type_page_->Selection();
  QDialog::accept();
}

}  // namespace salvor::gui

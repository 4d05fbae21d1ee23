// The item editor's object-storage page: endpoint, region, bucket, where the
// keys come from, and "Test connection".
#include <QApplication>
#include <QFormLayout>
#include <QGroupBox>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/MirrorItemDialogPrivate.h"
#include "devices/s3/S3ConnectionCheck.h"
#include "devices/s3/S3Settings.h"

namespace tarnwall::app {

namespace {

QString FromStd(const std::string& Text) { return QString::fromStdString(Text); }

// Sets the object name and returns the widget, so each control can be created, named and assigned
// in one line. The names let other code and tests find the controls.
template <class T> T* WithName(T* Widget, const char* Name) {
  Widget->setObjectName(QString::fromLatin1(Name));
  return Widget;
}

} // namespace

// Builds three parts: server and bucket, keys, and the test row with its result label. The page is
// returned without a parent, and ConnectS3 wires the handlers afterwards.
QWidget* TMirrorItemDialog::TPrivate::BuildS3Page() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  auto* server = new QGroupBox(QStringLiteral("Server and bucket"));
  auto* form = new QFormLayout(server);
  S3EndpointEdit = WithName(new QLineEdit, "S3EndpointEdit");
  S3EndpointEdit->setPlaceholderText(QStringLiteral("https://s3.example.org"));
  S3RegionEdit = WithName(new QLineEdit, "S3RegionEdit");
  S3RegionEdit->setPlaceholderText(QStringLiteral("us-east-1"));
  S3BucketEdit = WithName(new QLineEdit, "S3BucketEdit");
  form->addRow(QStringLiteral("Endpoint:"), S3EndpointEdit);
  form->addRow(QStringLiteral("Region:"), S3RegionEdit);
  form->addRow(QStringLiteral("Bucket:"), S3BucketEdit);
  layout->addWidget(server);

  auto* keys = new QGroupBox(QStringLiteral("Keys"));
  auto* k = new QFormLayout(keys);
  // The combo's item order is KeySource itself: LoadS3 selects the index equal to KeySource, and
  // the handler stores the chosen index. The order must therefore match s3kItem and
  // s3kCredentialsFile, which RefreshS3 tests.
  S3KeySourceCombo = WithName(new QComboBox, "S3KeySourceCombo");
  S3KeySourceCombo->addItem(QStringLiteral("Kept with this item"));
  S3KeySourceCombo->addItem(QStringLiteral("From the environment (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY)"));
  S3KeySourceCombo->addItem(QStringLiteral("From the shared credentials file"));
  S3AccessKeyEdit = WithName(new QLineEdit, "S3AccessKeyEdit");
  S3SecretKeyEdit = WithName(new QLineEdit, "S3SecretKeyEdit");
  // The secret key is masked as it is typed.
  S3SecretKeyEdit->setEchoMode(QLineEdit::Password);
  S3ProfileEdit = WithName(new QLineEdit, "S3ProfileEdit");
  S3ProfileEdit->setPlaceholderText(QStringLiteral("default"));
  k->addRow(QStringLiteral("Keys:"), S3KeySourceCombo);
  k->addRow(QStringLiteral("Access key:"), S3AccessKeyEdit);
  k->addRow(QStringLiteral("Secret key:"), S3SecretKeyEdit);
  k->addRow(QStringLiteral("Profile:"), S3ProfileEdit);
  layout->addWidget(keys);

  S3TestButton = WithName(new QPushButton(QStringLiteral("Test connection")), "S3TestButton");
  S3TestResultLabel = WithName(new QLabel, "S3TestResultLabel");
  S3TestResultLabel->setWordWrap(true);
  // The result text can be selected with the mouse, so an error message can be copied.
  S3TestResultLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* test = new QHBoxLayout;
  test->addWidget(S3TestButton);
  test->addStretch();
  layout->addLayout(test);
  layout->addWidget(S3TestResultLabel);
  layout->addStretch();
  return page;
}

void TMirrorItemDialog::TPrivate::ConnectS3() {
  // Wraps each handler so it does nothing while Loading is set or while the session holds no item.
  // This way the signals that LoadS3's fills emit never write back.
  auto guard = [this](auto Fn) {
    return [this, Fn](auto... Args) {
      if (!Loading && Session.HasItem()) Fn(Args...);
    };
  };
  // Turning S3 on clears both FTP and SFTP, so the item has only one kind of remote destination.
  // SftpPage->Load then shows the cleared SFTP state.
  QObject::connect(ToS3CheckBox, &QCheckBox::toggled, &q, guard([this](bool On) {
                     Work().IsS3Item = On;
                     if (On) {
                       Work().IsFTPItem = false;
                       Work().FTPOptions().UseSFTP = false;
                       SftpPage->Load();
                     }
                     {
                       // The FTP box is set under a signal blocker, so its own toggled handler
                       // does not run again on top of this one.
                       const QSignalBlocker quiet(ToFTPSiteCheckBox);
                       ToFTPSiteCheckBox->setChecked(Work().IsFTPItem);
                     }
                     // The same text means a folder in the bucket now, or a local one.
                     Work().SetDestinationPath(TypedDestination(Work(), DestinationFolderEdit->text().toStdString()));
                     RefreshEnables();
                     RefreshS3();
                   }));
  // Each field stores its trimmed text in one member of the S3 options. For example, typing "
  // backups " stores "backups", while the field still shows the spaces.
  auto edit = [&](QLineEdit* Edit, auto Write) {
    QObject::connect(Edit, &QLineEdit::textChanged, &q, guard([this, Write](const QString& t) {
                       Write(Work().S3Options(), t.trimmed().toStdString());
                       RefreshS3();
                     }));
  };
  edit(S3EndpointEdit, [](TS3Options& o, const std::string& t) { o.Endpoint = t; });
  edit(S3RegionEdit, [](TS3Options& o, const std::string& t) { o.Region = t; });
  edit(S3BucketEdit, [](TS3Options& o, const std::string& t) { o.Bucket = t; });
  edit(S3AccessKeyEdit, [](TS3Options& o, const std::string& t) { o.AccessKey = t; });
  edit(S3SecretKeyEdit, [](TS3Options& o, const std::string& t) { o.SecretKey = t; });
  edit(S3ProfileEdit, [](TS3Options& o, const std::string& t) { o.Profile = t; });
  // activated fires only when the user chooses an item, not when LoadS3 calls setCurrentIndex.
  QObject::connect(S3KeySourceCombo, &QComboBox::activated, &q, guard([this](int Index) {
                     Work().S3Options().KeySource = Index;
                     RefreshS3();
                   }));
  // The test runs on the GUI thread and blocks the window until TestS3Connection returns. The wait
  // cursor is shown for that time, and the label shows a first line chosen by report.Ok followed
  // by the report's trimmed text.
  QObject::connect(S3TestButton, &QPushButton::clicked, &q, guard([this](bool) {
                     S3TestResultLabel->setText(QStringLiteral("Testing ..."));
                     QApplication::setOverrideCursor(Qt::WaitCursor);
                     const TS3ConnectionReport report = TestS3Connection(Work());
                     QApplication::restoreOverrideCursor();
                     S3TestResultLabel->setText(
                         (report.Ok ? QStringLiteral("Connection works.\n") : QStringLiteral("Connection failed.\n")) +
                         FromStd(report.Text).trimmed());
                   }));
}

void TMirrorItemDialog::TPrivate::LoadS3() {
  const TMirrorItem& w = Work();
  const TS3Options& s3 = w.S3Options();
  ToS3CheckBox->setChecked(w.IsS3Item);
  S3EndpointEdit->setText(FromStd(s3.Endpoint));
  S3RegionEdit->setText(FromStd(s3.Region));
  S3BucketEdit->setText(FromStd(s3.Bucket));
  S3KeySourceCombo->setCurrentIndex(s3.KeySource);
  S3AccessKeyEdit->setText(FromStd(s3.AccessKey));
  S3SecretKeyEdit->setText(FromStd(s3.SecretKey));
  S3ProfileEdit->setText(FromStd(s3.Profile));
  // Clears the result of a test on a previously loaded item.
  S3TestResultLabel->clear();
  RefreshS3();
}

void TMirrorItemDialog::TPrivate::RefreshS3() {
  const TS3Options& s3 = Work().S3Options();
  // The key fields are usable only when the keys are kept with the item, and the profile only when
  // the shared credentials file is used.
  S3AccessKeyEdit->setEnabled(s3.KeySource == s3kItem);
  S3SecretKeyEdit->setEnabled(s3.KeySource == s3kItem);
  S3ProfileEdit->setEnabled(s3.KeySource == s3kCredentialsFile);
  std::string warning;
  // A blank endpoint is not checked, so no message appears while the field is empty.
  const std::string refused = s3.Endpoint.empty() ? std::string() : CheckS3Endpoint(s3.Endpoint, warning);
  // For example, an accepted endpoint with an empty bucket keeps the button disabled.
  S3TestButton->setEnabled(!s3.Endpoint.empty() && !s3.Bucket.empty() && refused.empty());
  // A refusal is shown in place of a warning. When neither exists, the label keeps what it had,
  // such as the last test result.
  if (!refused.empty() || !warning.empty()) S3TestResultLabel->setText(FromStd(refused.empty() ? warning : refused));
}

} // namespace tarnwall::app

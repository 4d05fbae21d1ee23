/*
 * Implements the item editor's SFTP page, which edits the item reached through work_ instead of
 * holding a copy. Each user edit writes one field of the item's FTP options and then calls
 * changed_. Load copies the item back into the controls with loading_ set, so the checkbox handler
 * does not write during loading. Enable ties the address, key, passphrase and test controls to the
 * checkbox. TestConnection probes the server on the GUI thread and may probe a second time after
 * the user accepts an unknown host key.
 */
#include "app/SftpPage.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "devices/sftp/SftpItem.h"
#include "devices/sftp/SftpProbe.h"
#include "model/MirrorItem.h"
#include "platform/MessageBox.h"

namespace tarnwall::app {

namespace {
// Converts between std::string and QString through Qt's UTF-8 conversions.
QString Q(const std::string& Text) { return QString::fromStdString(Text); }
std::string S(const QString& Text) { return Text.toStdString(); }
} // namespace

TSftpPage::TSftpPage(std::function<TMirrorItem&()> Work, std::function<void()> Changed, QWidget* Parent)
    : QWidget(Parent), work_(std::move(Work)), changed_(std::move(Changed)) {
  auto* layout = new QVBoxLayout(this);
  UseSftp = new QCheckBox(QStringLiteral("Back up to an SSH server (SFTP)"));
  UseSftp->setObjectName(QStringLiteral("cbUseSFTP"));
  auto* form = new QFormLayout;
  Address = new QLineEdit;
  Address->setObjectName(QStringLiteral("SFTPAddressEdit"));
  Address->setPlaceholderText(QStringLiteral("sftp://user@host:port/folder"));
  AddressProblem = new QLabel;
  AddressProblem->setObjectName(QStringLiteral("SFTPAddressProblem"));
  IdentityFile = new QLineEdit;
  IdentityFile->setObjectName(QStringLiteral("SFTPIdentityFileEdit"));
  IdentityFile->setPlaceholderText(QStringLiteral("empty: the SSH agent, else the password of the FTP page"));
  PassphraseFile = new QLineEdit;
  PassphraseFile->setObjectName(QStringLiteral("SFTPPassphraseFileEdit"));
  PassphraseFile->setPlaceholderText(
      QStringLiteral("a file holding the key's passphrase, for runs without the desktop"));
  form->addRow(QStringLiteral("Address:"), Address);
  form->addRow(QString(), AddressProblem);
  form->addRow(QStringLiteral("Key file:"), IdentityFile);
  form->addRow(QStringLiteral("Passphrase file:"), PassphraseFile);
  TestButton = new QPushButton(QStringLiteral("Test connection"));
  TestButton->setObjectName(QStringLiteral("SFTPTestButton"));
  Result = new QLabel;
  Result->setObjectName(QStringLiteral("SFTPTestResult"));
  Result->setWordWrap(true);
  Result->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(UseSftp);
  layout->addLayout(form);
  layout->addWidget(TestButton, 0, Qt::AlignLeft);
  layout->addWidget(Result);
  layout->addStretch();

  // Ignores toggles caused by Load's setChecked.
  connect(UseSftp, &QCheckBox::toggled, this, [this](bool On) {
    if (loading_) return;
    TMirrorItem& w = work_();
    w.FTPOptions().UseSFTP = On;
    // Switching on marks the item as a server item; switching off clears only UseSFTP and leaves
    // IsFTPItem as it was.
    w.IsFTPItem = On || w.IsFTPItem;
    if (On) w.IsS3Item = false; // one kind of server at a time
    // Only the FTP default port 21 is moved to 22; any other port the user set is kept.
    if (On && w.FTPOptions().Port == 21) w.FTPOptions().Port = 22;
    Enable();
    if (changed_) changed_();
  });
  // textEdited fires only for the user's typing, not for Load's setText, so loading never writes
  // back. An address that fails to parse shows the parser's error and leaves the item unchanged.
  connect(Address, &QLineEdit::textEdited, this, [this](const QString& Text) {
    TSftpAddress address;
    std::string error;
    if (!ParseSftpAddress(S(Text), address, error)) {
      AddressProblem->setText(Q("Not an address: " + error));
      return;
    }
    AddressProblem->clear();
    ApplySftpAddress(work_(), address);
    if (changed_) changed_();
  });
  connect(IdentityFile, &QLineEdit::textEdited, this, [this](const QString& Text) {
    work_().FTPOptions().SshIdentityFile = S(Text);
    if (changed_) changed_();
  });
  connect(PassphraseFile, &QLineEdit::textEdited, this, [this](const QString& Text) {
    work_().FTPOptions().SshPassphraseFile = S(Text);
    if (changed_) changed_();
  });
  connect(TestButton, &QPushButton::clicked, this, [this] { TestConnection(); });
}

// loading_ is cleared again before Enable, so later toggles by the user are written to the item.
void TSftpPage::Load() {
  loading_ = true;
  const TMirrorItem& w = work_();
  const bool sftp = w.IsFTPItem && w.FTPOptions().UseSFTP;
  UseSftp->setChecked(sftp);
  // The address is not rewritten while the user is typing in it. A non-SFTP item shows an empty
  // address.
  if (!Address->hasFocus()) Address->setText(sftp ? Q(ItemSftpAddress(w)) : QString());
  IdentityFile->setText(Q(w.FTPOptions().SshIdentityFile));
  PassphraseFile->setText(Q(w.FTPOptions().SshPassphraseFile));
  loading_ = false;
  Enable();
}

void TSftpPage::Enable() {
  const bool on = UseSftp->isChecked();
  for (QWidget* w : {static_cast<QWidget*>(Address), static_cast<QWidget*>(IdentityFile),
                     static_cast<QWidget*>(PassphraseFile), static_cast<QWidget*>(TestButton)})
    w->setEnabled(on);
}

void TSftpPage::TestConnection() {
  Result->setText(QStringLiteral("Connecting..."));
  // Repaints at once so that "Connecting..." is visible before the blocking probe.
  Result->repaint();
  TSftpProbeResult result = ProbeSftpItem(work_());
  // A non-empty fingerprint means the probe stopped at an unknown host key, and the second probe
  // is given that fingerprint to accept. If the user declines, the first result is shown.
  if (!result.UnknownFingerprint.empty()) {
    const std::string question = "The server's host key is not known:\n\n" + result.UnknownFingerprint +
                                 "\n\nCompare it with the fingerprint the server's administrator gives you. "
                                 "Accept this key for " +
                                 work_().FTPOptions().ServerAddr + "?";
    if (platform::ShowMessageBox(question, "Unknown host key", platform::mbYesNo, platform::miQuestion) ==
        platform::mrYes)
      result = ProbeSftpItem(work_(), result.UnknownFingerprint);
  }
  // The label starts with OK or Failed, followed by the probe's own text.
  Result->setText(Q((result.Ok ? "OK: " : "Failed: ") + result.Text));
}

} // namespace tarnwall::app

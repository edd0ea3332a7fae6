/*
 * Builds the surroundings that dialog tests run in. Settings are redirected into a temporary
 * folder, a small download XML is assembled and stamped with its checksum last, and scripted
 * answers replace the modal windows. A test writes a valid file, may damage it in place without
 * restamping, queues file choices in the host, and afterwards reads what the host recorded.
 */
#include "ui_fixture.h"

#include "config/download_config.h"
#include "config/settings_store.h"

#include <QDir>
#include <QFile>
#include <QSettings>

#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace uitest {
namespace {

constexpr char kPlaceholder[] = "@@@@@@@@@@";  // the width of "0x" and 8 hex digits

void WriteBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size()) {
        throw std::runtime_error("cannot write " + path.toStdString());
    }
}

// The checksum rule of the download file: every byte but the value's own, summed, XOR the
// length of the whole file.
QByteArray Stamp(QByteArray bytes) {
    // The ten placeholder characters are skipped in the sum and later replaced by ten others, so
    // neither the sum nor the length changes when the value goes in.
    const qsizetype at = bytes.indexOf(kPlaceholder);
    std::uint32_t sum = 0;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (i >= at && i < at + 10)
            continue;
        sum += static_cast<unsigned char>(bytes[i]);
    }
    char value[11];
    // A byte sum of 0x1234 over a file of 0x200 bytes gives 0x1234 ^ 0x200 = 0x1034, written as
    // "0x00001034".
    std::snprintf(value, sizeof(value), "0x%08x", sum ^ static_cast<std::uint32_t>(bytes.size()));
    bytes.replace(at, 10, value);
    return bytes;
}

}  // namespace

ScratchSettings::ScratchSettings() {
    // setPath acts on the whole process but not on QSettings objects that already exist, so this
    // object must be made before the tested code opens its settings.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir_.path());
}

void ScratchSettings::Write(const char* value, const std::string& text) {
    store_.Write(config::kSettingKey, value, text);
}

std::string ScratchSettings::Read(const char* value) const {
    return store_.Read(value);
}

QString WriteDownloadFile(const QString& folder, const QString& name, LoadOptions options) {
    QByteArray xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "<download checksum=\"" +
        QByteArray(kPlaceholder) +
        "\">\r\n"
        "  <configuration ap_platform=\"msm8916\" product_id=\"V7\" version=\"1.2\">\r\n"
        "    "
        "<update_solution_version><solution_ver>1.0</solution_ver></update_solution_version>\r\n"
        "    <bootloaderimage/>\r\n"
        "    <fastbootimage><image "
        "identifier=\"boot\">images\\boot.img</image></fastbootimage>\r\n";
    if (options.withModemImage)
        xml += "    <modemimage/>\r\n";
    xml += "  </configuration>\r\n</download>\r\n";
    const QString path = folder + "/" + name;
    // Stamping waits until the optional modem line is in or out, because both the sum and the
    // length cover it.
    WriteBytes(path, Stamp(xml));
    if (options.createFastbootImage) {
        QDir(folder).mkpath("images");
        WriteBytes(folder + "/images/boot.img", QByteArray(4096, '\x5a'));
    }
    return path;
}

void TamperWith(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        throw std::runtime_error("cannot open " + path.toStdString());
    QByteArray bytes = file.readAll();
    const qsizetype at = bytes.indexOf("V7");
    // Turning "V7" into "V8" raises the byte sum by one and keeps the length, so the stored value
    // no longer matches.
    bytes[at + 1] = '8';
    file.seek(0);
    file.write(bytes);
}

int FakeHost::RunModal(QDialog& dialog) {
    // Recorded before the callback runs, so a dialog opened from within onModal is listed after
    // its parent.
    modalClasses << dialog.metaObject()->className();
    if (onModal)
        onModal(dialog);
    return dialog.result();
}

QString FakeHost::GetOpenFileName(QWidget*, const QString& filter, const QString&) {
    fileFilters << filter;
    return filesToChoose.isEmpty() ? QString() : filesToChoose.takeFirst();
}

void FakeHost::ShowMessage(QWidget*, const QString& text, ui::MessageIcon icon) {
    messages.push_back({text, icon});
}

QStringList FakeHost::MessageTexts() const {
    QStringList texts;
    for (const Message& m : messages)
        texts << m.text;
    return texts;
}

}  // namespace uitest

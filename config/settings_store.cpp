#include "config/settings_store.h"

#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <utility>

#include <unistd.h>

namespace config {

std::string ExecutableApplicationName() {
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return "VARNEK01";
    std::string path(buffer, static_cast<std::size_t>(n));
    auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A copy on a Windows share may still carry its extension; a name that is all extension
    // (".hidden") is kept whole.
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0)
        name.erase(dot);
    return name.empty() ? std::string("VARNEK01") : name;
}

namespace {

QString ToQt(const std::string& text) {
    return QString::fromStdString(text);
}

// Whatever the value holds is taken as text, up to its first zero character.
std::string AsText(const QVariant& value) {
    QString text;
    if (value.typeId() == QMetaType::QStringList) {
        // A hand-edited INI value with a comma reads back as a list.
        text = value.toStringList().join(QStringLiteral(", "));
    } else if (value.canConvert<QString>()) {
        text = value.toString();
    }
    if (auto zero = text.indexOf(QChar(0)); zero >= 0)
        text.truncate(zero);
    return text.toStdString();
}

std::string ReadFrom(QSettings& settings, const std::string& valueName) {
    if (settings.status() != QSettings::NoError)
        return {};
    settings.beginGroup(QString::fromLatin1(kSettingKey));
    return AsText(settings.value(ToQt(valueName)));
}

}  // namespace

SettingsStore::SettingsStore() : name_(ExecutableApplicationName()) {}

SettingsStore::SettingsStore(std::string applicationName) : name_(std::move(applicationName)) {}

std::string SettingsStore::File() const {
    return SettingsFile(name_);
}

std::string SettingsStore::Read(const std::string& valueName) const {
    QSettings settings(QString::fromLatin1(kSettingOrganization), ToQt(name_));
    return ReadFrom(settings, valueName);
}

std::string SettingsFile(const std::string& applicationName) {
    return QSettings(QString::fromLatin1(kSettingOrganization), ToQt(applicationName))
        .fileName()
        .toStdString();
}

std::string ReadSettingIn(const std::string& file, const std::string& valueName) {
    QSettings settings(ToQt(file), QSettings::IniFormat);
    return ReadFrom(settings, valueName);
}

bool SettingsStore::Write(const std::string& keyName, const std::string& valueName,
                          const std::string& text) const {
    QSettings settings(QString::fromLatin1(kSettingOrganization), ToQt(name_));
    // The file holds the password's stored form (or a plain one an older version left): its
    // folder is the owner's alone before the file is first written into it.
    const QString file = settings.fileName();
    const QByteArray folder = QFileInfo(file).absolutePath().toLocal8Bit();
    if (!QDir().mkpath(QFileInfo(file).absolutePath()) || ::chmod(folder.constData(), 0700) != 0)
        return false;
    if (!settings.isWritable())
        return false;
    settings.beginGroup(ToQt(keyName));
    settings.setValue(ToQt(valueName), ToQt(text));
    settings.endGroup();
    settings.sync();
    if (settings.status() != QSettings::NoError)
        return false;
    return ::chmod(file.toLocal8Bit().constData(), 0600) == 0;
}

}  // namespace config

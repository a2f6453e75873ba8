// The console's image lists and tool bar faces: the icon theme's pictures,
// the image strips where the theme has none.
#include "admin/helmdesk/images.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>

#include <QBitmap>
#include <QDir>
#include <QImage>
#include <QPainter>

#include "admin/helmdesk/command_ids.h"

extern const unsigned char kBitmap131[], kBitmap154[];
extern const std::size_t kBitmap131Size, kBitmap154Size;

namespace helmdesk {

namespace {

// The theme's picture for each cell of the image lists (null: the strip's
// own). Every store and list plug-in has its own, so their rows, nodes and
// "new" buttons tell them apart.
const char* const kCellIcons[44] = {
    "x-office-address-book", // 0-5: mailbox stores (hive accounts, system
    "avatar-default",        // accounts, database, RADIUS, others)
    "x-office-spreadsheet",
    "network-wired",
    "user-info",
    "user-available",
    "mail-send",    // 6-11: mail-list plug-ins (system group, text
    "system-users", // file, database, mailbox masks)
    "text-x-generic",
    "x-office-spreadsheet-template",
    "edit-find",
    "mail-send-receive",
    "media-playback-start", // 12-15: service running, stopped, changing, unknown
    "media-playback-stop",
    "media-playback-pause",
    "dialog-question",
    "web-browser",     // 16
    "folder",          // 17
    "network-server",  // 18: connected server
    "network-offline", // 19: server not connected
    "mail-forward",    // 20: aliases
    "go-jump",         // 21: routes
    nullptr,           // 22
    "folder",          // 23, 24: folders, closed and open
    "folder-open",
    "x-office-document",       // 25: database log
    "accessories-text-editor", // 26: file log
    "emblem-important",        // 27: log flags
    "x-office-calendar",       // 28: time-of-day schedule
    "appointment-soon",        // 29: elapsed-time schedule
    "appointment-new",         // 30: schedule management
    "security-high",           // 31: security
    "drive-harddisk",          // 32: quotas
    "inode-directory",         // 33: directories
    "user-home",               // 34, 35: the default domain
    "user-home",
    "task-due",            // 36: expiry
    "preferences-other",   // 37: miscellaneous
    "dialog-password",     // 38: access keys
    nullptr,               // 39
    nullptr,               // 40
    "system-run",          // 41: agents
    "document-properties", // 42: domain properties
    "mail-message-new",    // 43: quick mailbox
};

QVector<QPixmap> loadImageList(const unsigned char* png, std::size_t size, int cellWidth,
                               int cellHeight, int cells) {
    QVector<QPixmap> list;
    QImage strip = QImage::fromData(png, static_cast<int>(size), "PNG");
    if (strip.isNull())
        return list;
    for (int n = 0; n < cells; ++n) {
        QPixmap cell = QPixmap::fromImage(strip.copy(n * cellWidth, 0, cellWidth, cellHeight));
        cell.setMask(cell.createMaskFromColor(QColor(0, 0, 255)));
        if (const QPixmap themed = ThemePicture(kCellIcons[n], cellWidth, cellHeight);
            !themed.isNull())
            cell = themed;
        list.push_back(cell);
    }
    return list;
}

// The theme's picture of a name, or null.
QPixmap themed(const char* name, int side) {
    QIcon icon = name != nullptr ? QIcon::fromTheme(QString::fromLatin1(name)) : QIcon();
    return icon.isNull() ? QPixmap() : icon.pixmap(side, side);
}

// The view styles have no picture in the themes' colour sets: drawn here.
QPixmap viewFace(unsigned command) {
    QPixmap face(16, 16);
    face.fill(Qt::transparent);
    QPainter painter(&face);
    const QColor ink(70, 80, 95);
    switch (command) {
    case cmd::kLargeIcons: // four large tiles
        for (int i = 0; i < 4; ++i)
            painter.fillRect(1 + (i % 2) * 8, 1 + (i / 2) * 8, 6, 6, ink);
        break;
    case cmd::kSmallIcons: // nine small tiles
        for (int i = 0; i < 9; ++i)
            painter.fillRect(1 + (i % 3) * 5, 1 + (i / 3) * 5, 4, 4, ink);
        break;
    case cmd::kList: // a tile and a line per row
        for (int i = 0; i < 4; ++i) {
            painter.fillRect(1, 1 + i * 4, 3, 3, ink);
            painter.fillRect(5, 2 + i * 4, 9, 1, ink);
        }
        break;
    default: // details: rows of columns under a header
        painter.fillRect(1, 1, 14, 3, ink);
        for (int i = 0; i < 3; ++i) {
            painter.fillRect(1, 6 + i * 3, 6, 1, ink);
            painter.fillRect(9, 6 + i * 3, 6, 1, ink);
        }
        break;
    }
    return face;
}

// The picture of the object a command acts on, drawn small in a corner of
// the action's picture, so that "Delete" of a domain, a mailbox and a list
// differ; the "new" of a store or list plug-in is that plug-in's picture
// with the plus.
struct Face {
    const char* picture;
    const char* badge;
};

Face faceOf(unsigned command) {
    using namespace cmd;
    const char* mailbox = "mail-unread";
    const char* list = "system-users";
    const char* domain = "web-browser";
    if (command >= kNewMailboxFirst && command < kNewMailboxFirst + 6)
        return {kCellIcons[command - kNewMailboxFirst], "list-add"};
    if (command >= kNewListFirst && command < kNewListFirst + 6)
        return {kCellIcons[6 + command - kNewListFirst], "list-add"};
    switch (command) {
    case kRefresh:
        return {"view-refresh", nullptr};
    case kAbout:
        return {"help-about", nullptr};
    case kRegisterServer:
        return {"network-server", "list-add"};
    case kDeregisterServer:
        return {"network-server", "list-remove"};
    case kDisconnect:
        return {"network-offline", nullptr};
    case kNewDomain:
        return {domain, "list-add"};
    case kRenameDomain:
        return {"insert-text", domain};
    case kDeleteDomain:
        return {"edit-delete", domain};
    case 32798:
        return {"insert-text", mailbox};
    case 32807:
        return {"edit-copy", mailbox};
    case 32808:
        return {"go-jump", mailbox};
    case 32800:
        return {"edit-delete", mailbox};
    case 32799:
        return {"document-properties", mailbox};
    case 32855:
        return {"dialog-password", mailbox};
    case 32826:
        return {"insert-text", list};
    case 32827:
        return {"edit-copy", list};
    case 32828:
        return {"go-jump", list};
    case 32829:
        return {"edit-delete", list};
    case 32830:
        return {"document-properties", list};
    case 32845:
        return {"media-playback-start", nullptr};
    case 32846:
        return {"media-playback-stop", nullptr};
    default:
        return {nullptr, nullptr};
    }
}

// The last resort when the theme lacks a picture: the command's first
// letter on a rounded tile.
QPixmap letterFace(const QString& text) {
    QPixmap face(16, 16);
    face.fill(Qt::transparent);
    QPainter painter(&face);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(90, 90, 200));
    painter.setPen(QColor(60, 60, 140));
    painter.drawRoundedRect(QRectF(0.5, 0.5, 15, 15), 3, 3);
    QFont font = painter.font();
    font.setPixelSize(11);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(0, 0, 16, 16), Qt::AlignCenter, QString(text).remove('&').left(1));
    return face;
}

} // namespace

void UseIconTheme() {
    // The offscreen and minimal platforms name no theme and search only the
    // resources: the system's icon folders and a theme Debian ships.
    QStringList paths = QIcon::themeSearchPaths();
    const char* data = std::getenv("XDG_DATA_DIRS");
    const QString dirs = data != nullptr && data[0] != '\0'
                             ? QString::fromLocal8Bit(data)
                             : QStringLiteral("/usr/local/share:/usr/share");
    for (const QString& dir : dirs.split(':', Qt::SkipEmptyParts))
        if (!paths.contains(dir + "/icons"))
            paths << dir + "/icons";
    QIcon::setThemeSearchPaths(paths);
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == QLatin1String("hicolor"))
        QIcon::setThemeName(QStringLiteral("Adwaita"));
    QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
}

QPixmap ThemePicture(const char* name, int width, int height) {
    const QPixmap picture = themed(name, std::min(width, height));
    if (picture.isNull())
        return {};
    QPixmap cell(width, height);
    cell.fill(Qt::transparent);
    QPainter painter(&cell);
    painter.drawPixmap((width - picture.width()) / 2, (height - picture.height()) / 2, picture);
    return cell;
}

QVector<QPixmap> LoadSmallImages() {
    return loadImageList(kBitmap131, kBitmap131Size, 16, 18, 44);
}

QVector<QPixmap> LoadLargeImages() {
    return loadImageList(kBitmap154, kBitmap154Size, 48, 48, 41);
}

QIcon NodeIcon(const QVector<QPixmap>& images, int image, int selectedImage) {
    QIcon icon;
    if (image >= 0 && image < images.size())
        icon.addPixmap(images[image], QIcon::Normal);
    if (selectedImage >= 0 && selectedImage < images.size())
        icon.addPixmap(images[selectedImage], QIcon::Selected);
    return icon;
}

QIcon ToolbarIcon(unsigned command, const QString& text) {
    QPixmap face(16, 17);
    face.fill(Qt::transparent);
    QPainter painter(&face);
    using namespace cmd;
    if (command == kLargeIcons || command == kSmallIcons || command == kList ||
        command == kDetails) {
        painter.drawPixmap(0, 0, viewFace(command));
        return QIcon(face);
    }
    const Face f = faceOf(command);
    QPixmap picture = themed(f.picture, 16);
    if (picture.isNull())
        picture = letterFace(text);
    painter.drawPixmap(0, 0, picture);
    if (const QPixmap badge = themed(f.badge, 10); !badge.isNull()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(QRect(6, 7, 10, 10), badge);
    }
    return QIcon(face);
}

} // namespace helmdesk

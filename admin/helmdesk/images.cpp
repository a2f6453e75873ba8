// The console's image lists and tool bar faces.
#include "admin/helmdesk/images.h"

#include <cstddef>

#include <QBitmap>
#include <QImage>
#include <QPainter>

extern const unsigned char kBitmap131[], kBitmap154[];
extern const std::size_t kBitmap131Size, kBitmap154Size;

namespace helmdesk {

namespace {

QVector<QPixmap> loadImageList(const unsigned char* png, std::size_t size, int cellWidth,
                               int cellHeight, int cells) {
    QVector<QPixmap> list;
    QImage strip = QImage::fromData(png, static_cast<int>(size), "PNG");
    if (strip.isNull())
        return list;
    for (int n = 0; n < cells; ++n) {
        QPixmap cell = QPixmap::fromImage(strip.copy(n * cellWidth, 0, cellWidth, cellHeight));
        cell.setMask(cell.createMaskFromColor(QColor(0, 0, 255)));
        list.push_back(cell);
    }
    return list;
}

} // namespace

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
    // One colour per group of commands, with the command's first letter.
    QColor colour = command >= 32820 && command <= 32830   ? QColor(60, 140, 200)
                    : command >= 32798 && command <= 32808 ? QColor(200, 140, 60)
                    : command >= 32777 && command <= 32783 ? QColor(40, 160, 60)
                    : command >= 32845 && command <= 32856 ? QColor(120, 120, 120)
                    : command >= 32788 && command <= 32792 ? QColor(110, 90, 170)
                                                           : QColor(90, 90, 200);
    QPixmap face(16, 17);
    face.fill(Qt::transparent);
    QPainter painter(&face);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(colour);
    painter.setPen(colour.darker());
    painter.drawRoundedRect(QRectF(0.5, 0.5, 15, 16), 3, 3);
    QString letter = QString(text).remove('&').left(1);
    QFont font = painter.font();
    font.setPixelSize(11);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(0, 0, 16, 17), Qt::AlignCenter, letter);
    return QIcon(face);
}

} // namespace helmdesk

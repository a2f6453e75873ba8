/*
 * images.h - the console's pictures: the small (16 by 18) and large (48 by
 * 48) image lists cut from the strips 131 and 154 with blue transparent,
 * and the tool bar's button faces.
 *
 * The GUI thread only (Qt pixmaps).
 */
#ifndef MERVANE_ADMIN_HELMDESK_IMAGES_H
#define MERVANE_ADMIN_HELMDESK_IMAGES_H

#include <QIcon>
#include <QPixmap>
#include <QVector>

namespace helmdesk {

// The cells of bitmap 131 (small) or 154 (large); empty when it cannot be read.
QVector<QPixmap> LoadSmallImages();
QVector<QPixmap> LoadLargeImages();
// A node's icon: image, and selected image when the item is selected.
QIcon NodeIcon(const QVector<QPixmap>& images, int image, int selectedImage);
// A tool bar button's face (16 by 17) for a command.
QIcon ToolbarIcon(unsigned command, const QString& text);

} // namespace helmdesk

#endif

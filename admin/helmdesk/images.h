/*
 * images.h - the console's pictures: the small (16 by 18) and large (48 by
 * 48) image lists, each cell the icon theme's picture for what it shows or,
 * where the theme has none, the cell of the strips 131 and 154 (blue
 * transparent), and the tool bar's button faces (the theme's pictures, the
 * object acted on in a corner; the view styles drawn here).
 *
 * The GUI thread only (Qt pixmaps).
 */
#ifndef MERVANE_ADMIN_HELMDESK_IMAGES_H
#define MERVANE_ADMIN_HELMDESK_IMAGES_H

#include <QIcon>
#include <QPixmap>
#include <QVector>

namespace helmdesk {

// Makes the icon theme reachable on any platform: the system's icon folders
// searched, the platform's theme or else Adwaita. Before any picture is made.
void UseIconTheme();
// The theme's picture of name centred in a width by height cell; null when
// the theme has none.
QPixmap ThemePicture(const char* name, int width, int height);
// The cells of bitmap 131 (small) or 154 (large); empty when it cannot be read.
QVector<QPixmap> LoadSmallImages();
QVector<QPixmap> LoadLargeImages();
// A node's icon: image, and selected image when the item is selected.
QIcon NodeIcon(const QVector<QPixmap>& images, int image, int selectedImage);
// A tool bar button's face (16 by 17) for a command; no two commands alike.
QIcon ToolbarIcon(unsigned command, const QString& text);

} // namespace helmdesk

#endif
